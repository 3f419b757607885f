#pragma once
// SHA-256 over bytes in memory, and incrementally for streams.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ostrem_core::crypto {

using Digest32 = std::array<uint8_t, 32>;

Digest32 sha256(std::span<const uint8_t> bytes);
Digest32 sha256(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // Returns the digest; the object must not be updated afterwards.
  Digest32 finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrem_core::crypto

namespace ostrem_core {
using crypto::sha256;
}
