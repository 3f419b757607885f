#pragma once
// Small helpers for the signing tool's unit tests: scratch directories and whole-file I/O.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace ostrem_sign::test {

// A fresh directory (mode 0700) under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrem-sign-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Entries may have been made read-only by a test; open them up again first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace ostrem_sign::test

#include <array>
#include <cstdint>
#include <vector>

#include "core/signed.hpp"
#include "core/trust.hpp"
#include "sign/ed25519.hpp"

namespace ostrem_sign::test {

// A private key file of 32 bytes `seed_byte` with mode 0600; returns its public key.
inline std::array<uint8_t, 32> write_key(const std::filesystem::path& path, uint8_t seed_byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(seed_byte);
  write(path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  ::chmod(path.c_str(), 0600);
  return SigningKey(seed).public_key();
}

inline std::string as_text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The bytes of an envelope over `payload`, signed under `tag` with the key of `seed_byte`.
inline std::string seal_bytes(std::string_view tag, const std::vector<uint8_t>& payload,
                              uint8_t seed_byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(seed_byte);
  SigningKey key(seed);
  ostrem_core::signed_doc::SignedDocument d;
  d.key_id = ostrem_core::trust::key_id_of(key.public_key());
  auto sig = key.sign(ostrem_core::signed_doc::signing_message(tag, payload));
  d.signature.assign(sig.begin(), sig.end());
  d.payload = payload;
  return as_text(*ostrem_core::signed_doc::encode_payload(d));
}

}  // namespace ostrem_sign::test
