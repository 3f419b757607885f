/*
 * Builds the inputs that tests of signed documents need: signatures from a known key, raw CBOR
 * bytes, filled-in documents and scratch files. A Signer derives its key pair and key id once from
 * a seed byte, and seal then signs the message made from a tag and a payload. The CBOR helpers
 * build on each other: cbor_head writes the type and length, and the others append content to it.
 * TempDir owns a directory for one scope, while run starts a command through the shell and
 * captures its output. Setup failures in Signer and TempDir abort the process instead of reporting
 * an error.
 */
#pragma once
// Test helpers for signed documents: a libsodium signer, hand-written CBOR items, sample
// documents, temporary directories and running outside programs.

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/signed.hpp"
#include "platform/hex.hpp"

namespace ostrem_core::signed_doc::test_util {

using trust::TrustAnchors;

inline std::string hex(std::span<const uint8_t> b) { return ostrem_platform::hex_encode(b); }

// A key pair made from a fixed seed, sealing payloads as the signing tool does.
struct Signer {
  crypto::PublicKey key{};
  std::array<uint8_t, 64> secret{};
  crypto::KeyId id{};

  // The same seed byte gives the same key pair on each run, and different bytes give different
  // signers. sodium_init returns 1 when the library is already initialised, so only a negative
  // result is a failure.
  explicit Signer(uint8_t seed_byte) {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, 32> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(key.data(), secret.data(), seed.data());
    id = trust::key_id_of(key);
  }

  Bytes sign(std::span<const uint8_t> message) const {
    Bytes sig(64);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
    return sig;
  }

  SignedDocument seal(std::string_view tag, Bytes payload, uint8_t algo = 1) const {
    SignedDocument d;
    d.key_id = id;
    d.algo = algo;
    // Must run before the payload is moved on the next line, because the signature covers the tag
    // together with the payload bytes.
    d.signature = sign(signing_message(tag, payload));
    d.payload = std::move(payload);
    return d;
  }
};

// ---- hand-written CBOR items

inline Bytes cbor_head(uint8_t major, uint64_t v) {
  // Picks the shortest form that holds v, with the major type in the top three bits. For example,
  // major 0 with v = 500 (0x1f4) gives 19 01 f4.
  Bytes out;
  const uint8_t m = static_cast<uint8_t>(major << 5);
  // Values up to 23 fit in the low five bits of the head byte; 24 to 27 there announce 1, 2, 4 or
  // 8 following bytes.
  if (v < 24) {
    out.push_back(m | static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out = {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(v)};
  } else if (v <= 0xffff) {
    out = {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  } else if (v <= 0xffffffff) {
    out.push_back(m | 26);
    // CBOR integers are big-endian, so the highest byte goes out first.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes cbor_uint(uint64_t v) { return cbor_head(0, v); }
inline Bytes cbor_text(std::string_view s) {
  return cat({cbor_head(3, s.size()), Bytes(s.begin(), s.end())});
}
inline Bytes cbor_bytes(const Bytes& b) { return cat({cbor_head(2, b.size()), b}); }
// Each byte of values becomes an integer item of its own, unlike cbor_bytes, which keeps them as
// one string. {5, 200} gives 82 05 18 c8.
inline Bytes cbor_array_of(const Bytes& values) {
  Bytes out = cbor_head(4, values.size());
  for (uint8_t v : values) {
    Bytes item = cbor_uint(v);
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}
// Entries are written in the order given, without sorting or a check for repeated keys, so the
// caller decides whether the map is canonical.
inline Bytes cbor_map(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes out = cbor_head(5, entries.size());
  for (const auto& [k, v] : entries) {
    Bytes key = cbor_text(k);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// ---- sample documents

inline policy::PolicyDoc sample_policy(policy::Mode mode) {
  using namespace policy;
  PolicyDoc p;
  p.schema = 1;
  p.policy_id = "corp-baseline";
  p.version = 42;
  p.issued_at = 1700000000;
  p.not_after = 1800000000;
  p.mode = mode;
  p.default_decision = Decision::Deny;
  std::array<uint8_t, 32> h{};
  h.fill(0x5a);
  p.rules = {
      Rule{"allow-tool", Decision::Allow, Match::of_hash(h), Surface::Exec, 10},
      Rule{"vendor", Decision::Allow, Match::of_publisher("Example Corp"), Surface::Exec, 0},
      Rule{"no-tmp", Decision::Deny, Match::of_path("/tmp/**"), Surface::Both, -3},
  };
  return p;
}

inline package::PackageDoc sample_package() {
  package::PackageDoc d;
  d.package_id = "ostrem-agent";
  d.version = 9;
  d.agent_version = "0.0.2";
  d.platform = {"macos", "x86_64"};
  // The cast wraps modulo 256: i = 28 gives 252 and i = 29 gives 261 - 256 = 5.
  for (size_t i = 0; i < 32; ++i) d.artifact_sha256[i] = static_cast<uint8_t>(i * 9);
  d.artifact_bytes = 123456;
  d.min_installed_version = 3;
  d.not_before = -5;
  d.not_after = 1900000000;
  return d;
}

inline release::ReleaseDoc sample_release() {
  release::ReleaseDoc d;
  d.sums = std::string(64, 'a') + "  ostrem-0.0.2.tar.gz\n";
  d.version = "0.0.2";
  d.issued_at = 1700000123;
  return d;
}

// ---- files and programs

// A fresh directory removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/ostrem-signed-XXXXXX";
    // mkdtemp replaces the X characters inside t itself, so the path is stored only after the
    // call.
    if (mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}
inline void write_file(const std::string& path, std::string_view text) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; returns its standard output, or nothing when it exits non-zero.
inline std::optional<std::string> run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Called only after the output has been read to its end. The wait status is non-zero for a
  // failing exit code, for death by a signal and for an error of pclose itself.
  const int status = pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

inline std::string python_script(const std::string& name) {
  return std::string(OSTREM_SOURCE_DIR) + "/core/testdata/" + name;
}

}  // namespace ostrem_core::signed_doc::test_util
