#pragma once
// Ed25519 signing for the offline tool: the seed and everything derived from it live in
// buffers that are overwritten with zeros when they go out of scope.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace ostrem_sign {

// Overwrites `n` bytes at `p` with zeros in a way the compiler does not drop.
void wipe(void* p, size_t n);

// Bytes that are zeroed on destruction. Not copyable, so no stray copy outlives its use.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { ostrem_sign::wipe(bytes_.data(), N); }

  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, N> bytes_{};
};

// A text buffer holding secret bytes (such as a key file read whole), zeroed on destruction.
class SecretString {
 public:
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(s_.data(), s_.size()); }
  const std::string& get() const { return s_; }

 private:
  std::string s_;
};

// Fills `out` from the operating system's entropy source in requests of at most 256 bytes.
// Error: "CSPRNG failure: {system text}".
ostrem_platform::Result<void> fill_random(std::span<uint8_t> out);

// A key pair derived from a 32-byte seed (RFC 8032). Holds its own copies of the secret,
// zeroed when it goes away.
class SigningKey {
 public:
  explicit SigningKey(std::span<const uint8_t, 32> seed);
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::array<uint8_t, 32>& public_key() const { return public_; }
  // The deterministic 64-byte signature of `message`.
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;

 private:
  std::array<uint8_t, 32> public_{};
  SecretBytes<64> secret_;  // libsodium's form: the seed followed by the public key
};

}  // namespace ostrem_sign
