#pragma once
// Helpers shared by the ident tests: temporary directories, shell commands, a DER writer and
// a minimal PE image builder.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace ostrem_ident::testing {

using Bytes = std::vector<uint8_t>;

// Whether the file system of `dir` takes a sparse file of 1 TiB (tmpfs and ext4 do).
inline bool takes_sparse_tib(const std::string& dir) {
  const std::string probe = dir + "/sparse-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, off_t{1} << 40) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrem-ident-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), mode);
}
inline void write_file(const std::string& path, const Bytes& bytes, mode_t mode = 0644) {
  write_file(path, std::string(bytes.begin(), bytes.end()), mode);
}
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Run {
  int code = -1;
  std::string out;
};
// Runs a /bin/sh command line; standard output captured, standard error discarded.
inline Run sh(const std::string& command) {
  using namespace std::chrono_literals;
  ostrem_platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", command};
  o.stdout_mode = ostrem_platform::Stdio::Pipe;
  auto child = ostrem_platform::ChildProcess::spawn(o);
  if (!child) return {};
  auto out = ostrem_platform::read_to_end_until(
      child->stdout_pipe().get(), ostrem_platform::MonotonicClock::now() + 120s, 256 << 20);
  auto st = child->wait();
  Run r;
  r.out = out.value_or("");
  r.code = st ? st->code().value_or(-1) : -1;
  return r;
}

// Where tools/setup keeps the shim-signed package (downloaded, never installed).
inline const std::string SHIM_SIGNED_SKIP =
    "no shim-signed package in /var/cache/ostrem-test-debs (tools/setup downloads it with "
    "apt-get download)";

// The Authenticode-signed PE files of Debian's shim-signed package, unpacked under `dir`;
// nothing when the package is not there.
inline std::optional<std::vector<std::string>> shim_signed_files(const TempDir& dir) {
  std::string deb =
      sh("ls /var/cache/ostrem-test-debs/shim-signed_*.deb 2>/dev/null | head -1").out;
  if (deb.empty()) return std::nullopt;
  deb.pop_back();
  if (sh("dpkg-deb -x '" + deb + "' '" + dir / "root" + "'").code != 0) return std::nullopt;
  std::vector<std::string> files;
  std::string found = sh("find '" + dir / "root" + "' -name '*.efi.signed' -type f").out;
  for (size_t at = 0, nl; (nl = found.find('\n', at)) != std::string::npos; at = nl + 1)
    files.push_back(found.substr(at, nl - at));
  return files;
}

// ---- DER writing ----

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One element with a minimal length.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }

inline const Bytes OID_CN{0x55, 0x04, 0x03};
inline const Bytes OID_O{0x55, 0x04, 0x0A};
inline const Bytes OID_OU{0x55, 0x04, 0x0B};
inline const Bytes OID_C{0x55, 0x04, 0x06};
// 1.2.840.113549.1.7.2 (signedData) and 1.2.840.113549.1.7.1 (data)
inline const Bytes OID_SIGNED_DATA{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
inline const Bytes OID_DATA{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
// 2.16.840.1.101.3.4.2.1 (sha256)
inline const Bytes OID_SHA256{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

struct Atv {
  Bytes oid;
  uint8_t tag;
  Bytes value;
};
inline Bytes atv(const Atv& a) { return seq({tlv(0x06, a.oid), tlv(a.tag, a.value)}); }
// A Name from relative names given as lists of attributes.
inline Bytes name(const std::vector<std::vector<Atv>>& rdns) {
  std::vector<Bytes> sets;
  for (const auto& rdn : rdns) {
    std::vector<Bytes> atvs;
    for (const auto& a : rdn) atvs.push_back(atv(a));
    sets.push_back(tlv(0x31, cat(atvs)));
  }
  return tlv(0x30, cat(sets));
}
inline Bytes simple_name(const std::string& cn) { return name({{{OID_CN, 0x0C, text_bytes(cn)}}}); }

inline Bytes algorithm() { return seq({tlv(0x06, OID_SHA256), tlv(0x05, {})}); }

// An X.509 certificate with the given serial content bytes, issuer and subject (the signature
// is not a real one: nothing here checks it).
inline Bytes certificate(const Bytes& serial, const Bytes& issuer, const Bytes& subject) {
  Bytes validity =
      seq({tlv(0x17, text_bytes("250101000000Z")), tlv(0x17, text_bytes("350101000000Z"))});
  Bytes spki = seq({algorithm(), tlv(0x03, {0x00, 0x01, 0x02})});
  Bytes tbs = seq({tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, serial), algorithm(), issuer, validity,
                   subject, spki});
  return seq({tbs, algorithm(), tlv(0x03, {0x00, 0xAA})});
}

inline Bytes signer_info(const Bytes& issuer, const Bytes& serial) {
  return seq({tlv(0x02, {0x01}), seq({issuer, tlv(0x02, serial)}), algorithm(), algorithm(),
              tlv(0x04, {0x01, 0x02})});
}
inline Bytes signer_info_by_key_id() {
  return seq({tlv(0x02, {0x03}), tlv(0x80, {0x01, 0x02, 0x03}), algorithm(), algorithm(),
              tlv(0x04, {0x01, 0x02})});
}

// SignedData { version, digestAlgorithms, encapContentInfo, [0] certificates, signerInfos }.
// `certs` absent leaves the certificates out.
inline Bytes signed_data_sequence(const std::optional<std::vector<Bytes>>& certs,
                                  const std::vector<Bytes>& infos) {
  Bytes sd = cat({tlv(0x02, {0x01}), tlv(0x31, algorithm()),
                  seq({tlv(0x06, OID_DATA), tlv(0xA0, seq({tlv(0x02, {0x05})}))})});
  if (certs) sd = cat({sd, tlv(0xA0, cat(*certs))});
  sd = cat({sd, tlv(0x31, cat(infos))});
  return tlv(0x30, sd);
}
// ContentInfo { signedData, [0] SignedData }.
inline Bytes signed_data(const std::optional<std::vector<Bytes>>& certs,
                         const std::vector<Bytes>& infos) {
  return seq({tlv(0x06, OID_SIGNED_DATA), tlv(0xA0, signed_data_sequence(certs, infos))});
}

// ---- PE images ----

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// A small valid PE image (PE32+ for x86-64 or PE32 for i386): one .text section holding "ret",
// 16 data directories, no certificate table. The PE header is at 0x80.
inline Bytes minimal_pe(bool plus = true) {
  Bytes b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x80);
  const size_t e = 0x80;
  b[e] = 'P';
  b[e + 1] = 'E';
  const uint16_t opt_size = plus ? 0xF0 : 0xE0;
  put16(b, e + 4, plus ? 0x8664 : 0x14C);
  put16(b, e + 6, 1);
  put16(b, e + 20, opt_size);
  put16(b, e + 22, plus ? 0x22 : 0x102);
  const size_t o = e + 24;
  put16(b, o, plus ? 0x20B : 0x10B);
  put32(b, o + 4, 0x200);
  put32(b, o + 16, 0x1000);
  put32(b, o + 20, 0x1000);
  if (plus) {
    put32(b, o + 24, 0x40000000);
    put32(b, o + 28, 0x1);
  } else {
    put32(b, o + 28, 0x400000);
  }
  put32(b, o + 32, 0x1000);
  put32(b, o + 36, 0x200);
  put16(b, o + 40, 6);
  put16(b, o + 48, 6);
  put32(b, o + 56, 0x2000);
  put32(b, o + 60, 0x200);
  put16(b, o + 68, 3);
  const size_t stack = o + 72;
  if (plus) {
    put32(b, stack, 0x100000);
    put32(b, stack + 8, 0x1000);
    put32(b, stack + 16, 0x100000);
    put32(b, stack + 24, 0x1000);
    put32(b, o + 108, 16);
  } else {
    put32(b, stack, 0x100000);
    put32(b, stack + 4, 0x1000);
    put32(b, stack + 8, 0x100000);
    put32(b, stack + 12, 0x1000);
    put32(b, o + 92, 16);
  }
  const size_t s = o + opt_size;
  const char text[] = ".text";
  for (size_t i = 0; i < 5; ++i) b[s + i] = static_cast<uint8_t>(text[i]);
  put32(b, s + 8, 0x200);
  put32(b, s + 12, 0x1000);
  put32(b, s + 16, 0x200);
  put32(b, s + 20, 0x200);
  put32(b, s + 36, 0x60000020);
  b[0x200] = 0xC3;
  return b;
}

// Offset of the security (certificate table) directory entry of an image from minimal_pe or
// any image with a standard header.
inline size_t security_dir(const Bytes& pe) {
  size_t e = get32(pe, 0x3C);
  bool plus = pe[e + 0x18] == 0x0B && pe[e + 0x19] == 0x02;
  return e + (plus ? 0x88 : 0x78) + 0x20;
}

// One certificate table entry: length, revision 0x200, type, content; padded to 8 bytes.
inline Bytes cert_entry(uint16_t type, const Bytes& content, bool pad = true) {
  Bytes e(8 + content.size(), 0);
  put32(e, 0, static_cast<uint32_t>(8 + content.size()));
  put16(e, 4, 0x200);
  put16(e, 6, type);
  std::copy(content.begin(), content.end(), e.begin() + 8);
  if (pad)
    while (e.size() % 8) e.push_back(0);
  return e;
}

// `pe` with `table` appended (at a multiple of 8) as its certificate table.
inline Bytes with_table(Bytes pe, const Bytes& table) {
  while (pe.size() % 8) pe.push_back(0);
  size_t dir = security_dir(pe);
  put32(pe, dir, static_cast<uint32_t>(pe.size()));
  put32(pe, dir + 4, static_cast<uint32_t>(table.size()));
  pe.insert(pe.end(), table.begin(), table.end());
  return pe;
}

}  // namespace ostrem_ident::testing
