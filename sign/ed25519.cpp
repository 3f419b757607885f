/*
 * Wraps libsodium for wiping, key derivation and signing, and draws random bytes from the kernel.
 * Constructing a SigningKey readies the library first, so sign can rely on that.
 */
#include "sign/ed25519.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ostrem_sign {

void wipe(void* p, size_t n) {
  if (n != 0) sodium_memzero(p, n);
}

ostrem_platform::Result<void> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // A 600-byte buffer is asked for as 256, 256 and 88; a short read just moves `done` less far.
    size_t want = std::min<size_t>(256, out.size() - done);
    ssize_t n = ::getrandom(out.data() + done, want, 0);
    if (n < 0) {
      // Interrupted before any byte arrived, so the same request is repeated.
      if (errno == EINTR) continue;
      char buf[256];
      return ostrem_platform::fail("CSPRNG failure: {}", strerror_r(errno, buf, sizeof buf));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {
void sodium_ready() {
  // sodium_init is idempotent and thread-safe; a failure means no usable library at all.
  if (sodium_init() < 0) std::abort();
}
}  // namespace

SigningKey::SigningKey(std::span<const uint8_t, 32> seed) {
  sodium_ready();
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

std::array<uint8_t, 64> SigningKey::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> sig{};
  // The length output is not needed: a detached signature has a fixed size.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace ostrem_sign
