/*
 * Converts the release manifest to and from CBOR and splits its checksum listing into entries.
 * Decoding stores the listing as plain text without looking inside it, so a malformed line shows
 * up only when entries() is called. That call goes line by line through parse_line and gives
 * either the whole list or nothing.
 */
#include "core/release.hpp"

#include "core/cbor_record.hpp"
#include "core/signed.hpp"
#include "platform/hex.hpp"

namespace ostrem_core::release {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// Separators are not name characters and "." and ".." are refused, so an accepted name is a single
// path component. Dots elsewhere are fine, as in ".x" or "a..b".
bool is_bare_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::optional<ReleaseEntry> parse_line(std::string_view line) {
  size_t sep = line.find("  ");
  if (sep == std::string_view::npos) sep = line.find(" *");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view digest = line.substr(0, sep);
  const std::string_view name = line.substr(sep + 2);
  // The size test also fixes where the separator stands: whichever one was found must begin at
  // offset 64. A third space would become part of the name and be refused there.
  if (digest.size() != 64 || !is_bare_name(name)) return std::nullopt;
  ReleaseEntry e;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = ostrem_platform::hex_digit_value(digest[2 * i]),
              lo = ostrem_platform::hex_digit_value(digest[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    e.digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  e.name = name;
  return e;
}

}  // namespace

std::optional<std::vector<ReleaseEntry>> ReleaseDoc::entries() const {
  std::vector<ReleaseEntry> out;
  std::string_view rest = sums;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // The test for npos is needed: npos + 1 wraps to 0, and the last line would be read again
    // forever.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // One carriage return right before the line feed belongs to the line end.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      // A final line without a line feed keeps its '\r', which is no name character, so the
      // listing is refused.
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    auto e = parse_line(line);
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return out;
}

}  // namespace ostrem_core::release

namespace ostrem_core::signed_doc {

namespace {

namespace rec = cbor_record;
namespace cbor = ostrem_platform::cbor;
using ostrem_platform::Result;
using release::ReleaseDoc;

// The position in this list is the index that read_release switches on and that kReleaseRequired
// refers to, so all three must change together.
constexpr std::string_view kReleaseFields[] = {"schema", "sums", "version", "issued_at"};
constexpr size_t kReleaseRequired[] = {0, 1};

// Text, or absent for null or undefined.
Result<void> read_optional_text(cbor::Reader& r, std::optional<std::string>& out) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  out.reset();
  if (*null) return {};
  auto v = r.read_text();
  if (!v) return std::unexpected(std::move(v.error()));
  out.emplace(std::move(*v));
  return {};
}

// Unknown keys are skipped: a manifest may carry fields a later signer adds.
Result<ReleaseDoc> read_release(cbor::Reader& r) {
  ReleaseDoc d;
  auto field = [&](size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return rec::assign(r.read_int<uint16_t>(), d.schema);
      case 1:
        return rec::assign(r.read_text(), d.sums);
      case 2:
        return read_optional_text(r, d.version);
      default:
        return rec::assign(rec::read_optional_int<int64_t>(r), d.issued_at);
    }
  };
  auto seen = rec::read_fields(r, kReleaseFields, rec::Unknown::Skip, "map", field);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto ok = rec::require(*seen, kReleaseFields, kReleaseRequired); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return d;
}

}  // namespace

template <>
CoreResult<ReleaseDoc> decode_payload<ReleaseDoc>(std::span<const uint8_t> bytes) {
  return rec::decode_with<ReleaseDoc>(bytes, read_release);
}

CoreResult<Bytes> encode_payload(const ReleaseDoc& d) {
  return rec::encode_with([&](cbor::Writer& w) {
    // The count must equal the pairs written below. Absent values are therefore written as null
    // rather than left out, and reading turns null back into absent.
    w.map(4);
    w.text("schema");
    w.uint(d.schema);
    w.text("sums");
    w.text(d.sums);
    w.text("version");
    if (d.version) {
      w.text(*d.version);
    } else {
      w.null();
    }
    w.text("issued_at");
    if (d.issued_at) {
      w.int64(*d.issued_at);
    } else {
      w.null();
    }
  });
}

}  // namespace ostrem_core::signed_doc
