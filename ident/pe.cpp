// The Authenticode signer of a PE file: the certificate table is walked to its first PKCS #7
// entry, whose SignedData is read with the strict DER reader; the signer's certificate is the
// one that the first SignerInfo names by issuer and serial number.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ident/der.hpp"
#include "ident/pe_header.hpp"
#include "ident/publisher.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"

namespace ostrem_ident::publisher::pe {

namespace {

using der::Bytes;
using der::Reader;
using der::Tlv;

constexpr uint64_t kMaxFileBytes = uint64_t{64} << 20;
constexpr uint64_t kMaxEntryBytes = 0x800008;  // 8 MiB of content plus the 8-byte entry header
constexpr size_t kMaxContentTypeOidBytes = 39;
constexpr uint16_t kCertTypePkcs7 = 2;

constexpr uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};
constexpr uint8_t kOidOrganization[] = {0x55, 0x04, 0x0A};

bool same_bytes(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

uint16_t le16(Bytes b, uint64_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t le32(Bytes b, uint64_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// An object identifier: at least one content byte, every subidentifier minimal (no leading
// 0x80 byte) and complete (the last byte has its high bit clear).
bool valid_oid(Bytes v) {
  if (v.empty() || (v.back() & 0x80)) return false;
  bool at_start = true;
  for (uint8_t b : v) {
    if (at_start && b == 0x80) return false;
    at_start = !(b & 0x80);
  }
  return true;
}

std::optional<Tlv> read_oid(Reader& r) {
  auto t = r.expect(der::OID);
  if (!t || !valid_oid(t->value)) return std::nullopt;
  return t;
}

std::optional<Tlv> read_integer(Reader& r) {
  auto t = r.expect(der::INTEGER);
  if (!t || t->value.empty()) return std::nullopt;
  return t;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
bool read_algorithm(Reader& r) {
  auto t = r.expect(der::SEQUENCE);
  if (!t) return false;
  Reader in(t->value);
  if (!read_oid(in)) return false;
  if (!in.empty() && !in.next()) return false;
  return in.empty();
}

// The elements of a SET OF / SEQUENCE OF value, each a well-formed element.
std::optional<std::vector<Tlv>> elements(Bytes value) {
  std::vector<Tlv> out;
  Reader r(value);
  while (!r.empty()) {
    auto t = r.next();
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

std::optional<Name> read_name_value(Bytes seq_value) {
  Name name;
  Reader rdns(seq_value);
  while (!rdns.empty()) {
    auto set = rdns.expect(der::SET);
    if (!set) return std::nullopt;
    RelativeName rdn;
    Reader atvs(set->value);
    while (!atvs.empty()) {
      auto seq = atvs.expect(der::SEQUENCE);
      if (!seq) return std::nullopt;
      Reader atv(seq->value);
      auto type = read_oid(atv);
      if (!type) return std::nullopt;
      auto value = atv.next();
      if (!value || !atv.empty()) return std::nullopt;
      rdn.push_back(Attribute{type->value, AttributeValue{value->tag, value->value}});
    }
    name.push_back(std::move(rdn));
  }
  return name;
}

std::optional<Name> read_name(Reader& r) {
  auto t = r.expect(der::SEQUENCE);
  if (!t) return std::nullopt;
  return read_name_value(t->value);
}

// Names equal attribute by attribute: the same type, value tag and value bytes, in order.
bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      const Attribute& x = a[i][j];
      const Attribute& y = b[i][j];
      if (!same_bytes(x.type, y.type) || x.value.tag != y.value.tag ||
          !same_bytes(x.value.bytes, y.value.bytes))
        return false;
    }
  }
  return true;
}

struct Certificate {
  Bytes serial;
  Name issuer;
  Name subject;
};

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
std::optional<Certificate> read_certificate(const Tlv& cert) {
  Reader outer(cert.value);
  auto tbs = outer.expect(der::SEQUENCE);
  if (!tbs || !read_algorithm(outer) || !outer.expect(der::BIT_STRING) || !outer.empty())
    return std::nullopt;

  Reader r(tbs->value);
  if (auto version = r.expect(der::context_constructed(0))) {
    Reader v(version->value);
    if (!read_integer(v) || !v.empty()) return std::nullopt;
  }
  Certificate c;
  auto serial = read_integer(r);
  if (!serial || !read_algorithm(r)) return std::nullopt;
  c.serial = serial->value;
  auto issuer = read_name(r);
  if (!issuer || !r.expect(der::SEQUENCE)) return std::nullopt;  // validity
  auto subject = read_name(r);
  if (!subject || !r.expect(der::SEQUENCE)) return std::nullopt;  // subjectPublicKeyInfo
  r.expect(der::context_primitive(1));                            // issuerUniqueID
  r.expect(der::context_primitive(2));                            // subjectUniqueID
  r.expect(der::context_constructed(3));                          // extensions
  if (!r.empty()) return std::nullopt;
  c.issuer = std::move(*issuer);
  c.subject = std::move(*subject);
  return c;
}

struct SignerId {
  Name issuer;
  Bytes serial;
};

// SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, signedAttrs [0] OPTIONAL,
//   signatureAlgorithm, signature OCTET STRING, unsignedAttrs [1] OPTIONAL }, where sid is
// issuerAndSerialNumber (SEQUENCE) or subjectKeyIdentifier ([0] IMPLICIT OCTET STRING).
// The outer optional is empty when malformed, the inner one for a subject key identifier.
std::optional<std::optional<SignerId>> read_signer_info(const Tlv& info) {
  if (info.tag != der::SEQUENCE) return std::nullopt;
  Reader r(info.value);
  if (!read_integer(r)) return std::nullopt;
  std::optional<SignerId> id;
  if (auto sid = r.expect(der::SEQUENCE)) {
    Reader in(sid->value);
    auto issuer = read_name(in);
    auto serial = issuer ? read_integer(in) : std::nullopt;
    if (!serial || !in.empty()) return std::nullopt;
    id = SignerId{std::move(*issuer), serial->value};
  } else if (!r.expect(der::context_primitive(0))) {
    return std::nullopt;
  }
  if (!read_algorithm(r)) return std::nullopt;
  r.expect(der::context_constructed(0));  // signedAttrs
  if (!read_algorithm(r) || !r.expect(der::OCTET_STRING)) return std::nullopt;
  r.expect(der::context_constructed(1));  // unsignedAttrs
  if (!r.empty()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<Name> parse_name(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto name = read_name(r);
  if (!name || !r.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> atv_string(const AttributeValue& value) {
  std::string text(value.bytes.begin(), value.bytes.end());
  auto all_below_0x80 = [&] {
    return std::ranges::all_of(value.bytes, [](uint8_t b) { return b < 0x80; });
  };
  switch (value.tag) {
    case der::UTF8_STRING:
      if (ostrem_platform::is_valid_utf8(text)) return text;
      return std::nullopt;
    case der::PRINTABLE_STRING: {
      auto printable = [](uint8_t b) {
        return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
               std::string_view(" '()+,-./:=?").find(static_cast<char>(b)) !=
                   std::string_view::npos;
      };
      if (std::ranges::all_of(value.bytes, printable)) return text;
      return std::nullopt;
    }
    case der::TELETEX_STRING:
    case der::IA5_STRING:
      if (all_below_0x80()) return text;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> subject_cn_or_o(const Name& name) {
  std::optional<std::string> organization;
  for (const auto& rdn : name) {
    for (const auto& atv : rdn) {
      if (same_bytes(atv.type, kOidCommonName)) {
        if (auto s = atv_string(atv.value)) return s;
      } else if (!organization && same_bytes(atv.type, kOidOrganization)) {
        organization = atv_string(atv.value);
      }
    }
  }
  return organization;
}

std::optional<std::string> signer_of_signed_data(std::span<const uint8_t> content) {
  // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY }. The entry is padded
  // to a multiple of 8 bytes, so bytes after the ContentInfo are not looked at.
  auto info = der::parse_one(content);
  if (!info || info->tag != der::SEQUENCE) return std::nullopt;
  Reader ci(info->value);
  auto type = read_oid(ci);
  if (!type || type->value.size() > kMaxContentTypeOidBytes) return std::nullopt;
  auto explicit0 = ci.expect(der::context_constructed(0));
  if (!explicit0 || !ci.empty()) return std::nullopt;
  Reader wrapped(explicit0->value);
  auto signed_data = wrapped.expect(der::SEQUENCE);
  if (!signed_data || !wrapped.empty()) return std::nullopt;

  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo,
  //   certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET }
  Reader sd(signed_data->value);
  if (!read_integer(sd)) return std::nullopt;
  auto digests = sd.expect(der::SET);
  if (!digests) return std::nullopt;
  Reader algs(digests->value);
  while (!algs.empty())
    if (!read_algorithm(algs)) return std::nullopt;
  // EncapsulatedContentInfo ::= SEQUENCE { eContentType OID, eContent [0] EXPLICIT OPTIONAL }
  // (Authenticode carries a SEQUENCE there, not the OCTET STRING of plain CMS.)
  auto encap = sd.expect(der::SEQUENCE);
  if (!encap) return std::nullopt;
  Reader ec(encap->value);
  if (!read_oid(ec)) return std::nullopt;
  if (auto e = ec.expect(der::context_constructed(0))) {
    Reader inner(e->value);
    if (!inner.next() || !inner.empty()) return std::nullopt;
  }
  if (!ec.empty()) return std::nullopt;
  auto certs_field = sd.expect(der::context_constructed(0));
  sd.expect(der::context_constructed(1));  // crls
  auto signer_infos = sd.expect(der::SET);
  if (!signer_infos || !sd.empty()) return std::nullopt;

  // Every certificate choice is decoded; only X.509 certificates (SEQUENCE) are kept, the
  // other choices ([0] to [3]) are skipped.
  std::vector<Certificate> certs;
  if (certs_field) {
    auto entries = elements(certs_field->value);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
      if (e.tag == der::SEQUENCE) {
        auto c = read_certificate(e);
        if (!c) return std::nullopt;
        certs.push_back(std::move(*c));
      } else if (e.tag < der::context_constructed(0) || e.tag > der::context_constructed(3)) {
        return std::nullopt;
      }
    }
  }

  auto infos = elements(signer_infos->value);
  if (!infos || infos->empty()) return std::nullopt;
  std::optional<SignerId> signer;
  for (size_t i = 0; i < infos->size(); ++i) {
    auto info = read_signer_info((*infos)[i]);
    if (!info) return std::nullopt;
    if (i == 0) signer = std::move(*info);
  }
  if (!signer || certs.empty()) return std::nullopt;

  for (const auto& c : certs) {
    if (same_bytes(c.serial, signer->serial) && same_name(c.issuer, signer->issuer))
      return subject_cn_or_o(c.subject);
  }
  return std::nullopt;
}

std::optional<std::string> signer_of_image(std::span<const uint8_t> b) {
  const uint64_t n = b.size();
  const auto header = pe_header::locate(b);
  if (!header || header->count < 5) return std::nullopt;
  const uint64_t dirs = header->dirs;
  if (dirs + 0x28 > n) return std::nullopt;
  uint64_t off = le32(b, dirs + 0x20);
  const uint64_t size = le32(b, dirs + 0x24);
  if (size == 0) return std::nullopt;
  const uint64_t end = std::min(off + size, n);

  if (off + 8 > end) return std::nullopt;
  for (;;) {
    const uint64_t len = le32(b, off);
    const uint16_t type = le16(b, off + 6);
    if (len < 8 || off + len > end) return std::nullopt;
    if (type == kCertTypePkcs7) {
      if (len > kMaxEntryBytes) return std::nullopt;
      return signer_of_signed_data(b.subspan(off + 8, len - 8));
    }
    const uint64_t next = (off + len + 7) / 8 * 8;
    if (next + 8 > end) return std::nullopt;
    off = next;
  }
}

std::optional<std::string> signer_of_file(const std::string& path,
                                          const std::function<bool()>& go_on) {
  constexpr size_t kRead = size_t{1} << 20;
  if (path.find('\0') != std::string::npos) return std::nullopt;
  auto fd = ostrem_platform::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  if (::lseek(fd->get(), 0, SEEK_SET) != 0) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() >= kMaxFileBytes) break;
      // The file grew since the status query: keep reading up to the cap.
      bytes.resize(std::min<uint64_t>(std::max<uint64_t>(bytes.size() * 2, 65536), kMaxFileBytes));
    }
    if (go_on && !go_on()) return std::nullopt;
    ssize_t r = ::read(fd->get(), bytes.data() + got, std::min(kRead, bytes.size() - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  return signer_of_image(bytes);
}

}  // namespace ostrem_ident::publisher::pe
