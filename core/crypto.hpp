#pragma once
// SHA-256 over bytes in memory, and incrementally for streams; strict Ed25519 verification.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "platform/error.hpp"

struct evp_md_st;  // OpenSSL's EVP_MD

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

// Sets up the hashing libraries (OpenSSL, libsodium) and fetches OpenSSL's SHA-256 once for the
// process. A program calls it at its start, before any thread hashes: OpenSSL's own set-up on
// first use is not safe when it runs out of memory while other threads use the library (it
// leaves a lock unmade that they then take), so no thread serving requests may be the first.
// Fails naming the step that failed; after a success, calls do nothing.
ostrem_platform::Result<void> init();

// The SHA-256 method fetched by init(), which it calls first when no one did (a program that
// hashes on one thread, a test); null when that fails. Every digest made here uses it.
const evp_md_st* sha256_method();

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

// SHA-256 of a stream, on a context lent from the pool made at start-up, so that a digest on a
// request path takes no context of its own while the pool lasts. A failure (OpenSSL found no
// memory) is kept: later updates do nothing and the digests report it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of the bytes so far; the stream goes on (its state is copied, which takes a
  // little memory from OpenSSL).
  DigestResult so_far() const;
  // The digest of the bytes so far; the stream must not be updated afterwards.
  DigestResult finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool failed_ = false;
};

// A digest of a set of byte strings that does not depend on the order they are added in, so
// that a set read in any order (a directory as it is listed) is digested as it is read, with no
// copy of it: the sum, modulo 2^256, of one SHA-256 per element over a key drawn at random for
// the process (by init()) and the element, then a SHA-256 of that sum and the count.
//
// Why a sum is enough to tell sets apart: without the key no one can compute an element's term,
// so a change of the set (elements added, removed or replaced) leaves the sum as it was only when
// the terms it adds and takes away happen to cancel, a chance of 2^-256 per comparison, which no
// one can raise by choosing names or contents. Equal elements add equal terms twice (the sum
// counts them; it does not cancel them as an exclusive or would). Digests are only meaningful
// within one process.
class SetDigest {
 public:
  SetDigest();
  ~SetDigest();
  SetDigest(const SetDigest&) = delete;
  SetDigest& operator=(const SetDigest&) = delete;

  // Adds one element. A failure (OpenSSL found no memory) is kept, and finish() reports it.
  void add(std::span<const uint8_t> element);
  void add(std::string_view element);
  uint64_t count() const { return count_; }
  // The digest of the elements added, or why it could not be made.
  DigestResult finish() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::array<uint64_t, 4> sum_{};  // little-endian limbs
  uint64_t count_ = 0;
  bool failed_ = false;
};

// Whether 32 bytes are the standard encoding of a point of the Edwards25519 curve: y below
// the field prime, x recoverable from y, and no sign bit on x = 0. Small-order points decode.
// None when OpenSSL has no memory for the arithmetic.
std::optional<bool> point_decodes(std::span<const uint8_t, 32> encoded);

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
