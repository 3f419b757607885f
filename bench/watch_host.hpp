/*
 * Derives a key pair from a fixed seed, stores the public half as the anchor, signs the caller's
 * policy with the secret half and drops the bundle in the inbox. Callers make a Scratch first, lay
 * both directories under it and provision them before the daemon bootstraps. The tree goes when
 * the Scratch is destroyed.
 */
#pragma once
// A daemon's surroundings for the watch benchmarks: a scratch directory and a data directory
// with one trust anchor whose inbox offers a sealed policy.

#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/policy.hpp"
#include "core/signed.hpp"
#include "core/trust.hpp"

namespace ostrem_bench {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "ostrem-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable string, and the path is final
    // only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    // With an error code, a failed removal is not thrown out of the destructor, which would end
    // the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A copy's destructor would delete the directory while the other still uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

inline void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A data directory with one anchor and an inbox offering `p` sealed by it.
inline void provision(const fs::path& data, const fs::path& inbox,
                      const ostrem_core::policy::PolicyDoc& p) {
  namespace sd = ostrem_core::signed_doc;
  // The directories must exist before the writes below, since an ofstream creates none.
  fs::create_directories(data / "trust");
  fs::create_directories(inbox);
  ::chmod(data.c_str(), 0700);
  ::chmod((data / "trust").c_str(), 0700);
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, 32> seed;
  seed.fill(9);
  std::array<uint8_t, 32> pub;
  std::array<uint8_t, 64> secret;
  crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  write(data / "trust" / "bench.pub",
        std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
  auto payload = sd::encode_payload(p);
  sd::SignedDocument env;
  env.key_id = ostrem_core::trust::key_id_of(pub);
  env.payload = *payload;
  auto message = sd::signing_message(sd::kPolicyTag, *payload);
  env.signature.resize(64);
  crypto_sign_detached(env.signature.data(), nullptr, message.data(), message.size(),
                       secret.data());
  auto bytes = sd::encode_payload(env);
  write(inbox / "policy.ozb",
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace ostrem_bench
