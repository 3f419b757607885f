#pragma once
// SHA-256 over bytes in memory, and incrementally for streams; strict Ed25519 verification.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace ostrem_core::crypto {

using Digest32 = std::array<uint8_t, 32>;
// An Ed25519 public key in its 32-byte compressed encoding.
using PublicKey = std::array<uint8_t, 32>;
// The key id of a public key: the first 8 bytes of its SHA-256.
using KeyId = std::array<uint8_t, 8>;

// Why a digest could not be made: the hashing library could not get the memory it works in.
// A fault of the environment, never of the input.
struct DigestError {
  std::string_view display() const { return "out of memory for a SHA-256 digest"; }
  bool operator==(const DigestError&) const = default;
};
using DigestResult = std::expected<Digest32, DigestError>;

DigestResult sha256(std::span<const uint8_t> bytes);
DigestResult sha256(std::string_view bytes);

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

// Whether 32 bytes are the standard encoding of a point of the Edwards25519 curve: y below
// the field prime, x recoverable from y, and no sign bit on x = 0. Small-order points decode.
bool point_decodes(std::span<const uint8_t, 32> encoded);

// Strict Ed25519 verification: S canonical, R and the key not of small order, the cofactorless
// equation [S]B - [k]A == R compared with R's bytes as given. Fails with UnknownKey when the key
// bytes are no curve point, BadSignature otherwise.
CoreResult<void> verify_ed25519(std::span<const uint8_t, 32> key, std::span<const uint8_t> message,
                                std::span<const uint8_t, 64> signature);

// The same check as verify_ed25519 without telling why it failed.
bool ed25519_verifies(std::span<const uint8_t, 32> key, std::span<const uint8_t> message,
                      std::span<const uint8_t, 64> signature);

}  // namespace ostrem_core::crypto

namespace ostrem_core {
using crypto::sha256;
using crypto::verify_ed25519;
}  // namespace ostrem_core
