/*
 * Decides whether an update descriptor lets an artifact be staged, and converts descriptors to and
 * from JSON and CBOR. Both readers are driven by a table of field names: a shared record reader
 * finds the name and passes its index to a callback, which reads the value into the matching
 * member. The order of the tables, the required indices and the switch cases therefore have to
 * change together. Errors travel back as values, and a half-filled descriptor is dropped when one
 * occurs.
 */
#include "core/package.hpp"

#include <fmt/format.h>

#include "core/cbor_record.hpp"
#include "core/signed.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"

namespace ostrem_core::package {

std::string UpdateReject::display() const {
  switch (kind) {
    case Kind::WrongPlatform:
      return "package is for a different platform";
    case Kind::ArtifactMismatch:
      return "on-disk artifact does not match the signed hash/size";
    case Kind::BelowMinimum:
      return fmt::format("installed v{} is below the package's minimum v{} for this upgrade",
                         installed, minimum);
    case Kind::NotYetValid:
      return "package is not yet valid";
    case Kind::Expired:
      return "package validity window has passed";
  }
  // Reached only if kind holds a value outside the enumerators. With no default case, compilers
  // that check enum switches can warn when a new Kind has no text.
  return {};
}

// The first failed check decides the result, so a host at version 3 with a minimum of 5 gets
// BelowMinimum even when the window has passed too. The digest parameter has a different name here
// than in the declaration, which leaves artifact_sha256 to mean the member.
std::expected<void, UpdateReject> PackageDoc::check_stageable(
    const Platform& running, uint64_t artifact_size,
    const std::optional<crypto::Digest32>& artifact_digest, uint64_t installed_version,
    int64_t now) const {
  using K = UpdateReject::Kind;
  if (platform != running) return std::unexpected(UpdateReject::of(K::WrongPlatform));
  // The order of the tests matters: the digest is dereferenced only once it is known to be
  // present, and a wrong size settles the result without it.
  if (artifact_size != artifact_bytes || !artifact_digest || *artifact_digest != artifact_sha256) {
    return std::unexpected(UpdateReject::of(K::ArtifactMismatch));
  }
  if (installed_version < min_installed_version) {
    return std::unexpected(UpdateReject::below_minimum(min_installed_version, installed_version));
  }
  // Both ends are inclusive: a window of 1000 to 2000 accepts 1000 and 2000 and refuses 999 and
  // 2001. An absent bound sets no limit on its side.
  if (not_before && now < *not_before) return std::unexpected(UpdateReject::of(K::NotYetValid));
  if (not_after && now > *not_after) return std::unexpected(UpdateReject::of(K::Expired));
  return {};
}

namespace {

namespace json = ostrem_platform::json;
using ostrem_platform::Result;

// An entry's position is the index that the callback in package_from_json switches on, and also
// its place in the positional array form. The flag marks members that must be present.
constexpr json::Field kJsonFields[] = {{"schema", true},         {"package_id", true},
                                       {"version", true},        {"agent_version", true},
                                       {"platform", true},       {"artifact_sha256", true},
                                       {"artifact_bytes", true}, {"min_installed_version", false},
                                       {"not_before", false},    {"not_after", false}};
constexpr json::Field kJsonPlatformFields[] = {{"os", true}, {"arch", true}};

// Stores a read value or passes its error on; dest is left untouched on failure. Dest is a
// separate type so that an int64_t can be stored into an optional.
template <typename T, typename Dest>
Result<void> put(Result<T>&& v, Dest& dest) {
  if (!v) return std::unexpected(std::move(v.error()));
  dest = std::move(*v);
  return {};
}

// The 2 in the spec makes both elements necessary in the array form, so ["linux"] fails with
// "invalid length 1".
Result<Platform> platform_from_json(json::Node n) {
  Platform p;
  const json::RecordSpec spec{"struct Platform", kJsonPlatformFields, json::Unknown::Refuse, 2};
  auto r = json::read_record(n, spec, [&](size_t field, json::Node v) {
    return put(json::read_string(v), field == 0 ? p.os : p.arch);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

Result<crypto::Digest32> digest_from_json(json::Node n) {
  constexpr std::string_view expected = "an array of length 32";
  if (!n.is_array()) return std::unexpected(json::invalid_type(n, expected));
  const auto elems = n.children();
  // The length is settled before any element is read, so 31 or 33 numbers give a length error
  // whatever they hold, and the loop below stays in bounds.
  if (elems.size() != 32) {
    return std::unexpected(
        n.error(fmt::format("invalid length {}, expected {}", elems.size(), expected)));
  }
  crypto::Digest32 d{};
  for (size_t i = 0; i < 32; ++i) {
    // Reading as uint8_t is what limits each element to 0 to 255; 256 is an error, not a wrapped
    // 0.
    auto b = json::read_int<uint8_t>(elems[i]);
    if (!b) return std::unexpected(std::move(b.error()));
    d[i] = *b;
  }
  return d;
}

// An explicit null has the same effect as leaving the member out: the time ends up absent.
Result<void> optional_time(json::Node n, std::optional<int64_t>& dest) {
  if (n.is_null()) {
    dest.reset();
    return {};
  }
  return put(json::read_int<int64_t>(n), dest);
}

}  // namespace

Result<PackageDoc> package_from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  PackageDoc d;
  // The 7 is the shortest positional array accepted. The last three members may be missing and
  // then keep the defaults of PackageDoc: a minimum of 0 and no times.
  const json::RecordSpec spec{"struct PackageDoc", kJsonFields, json::Unknown::Refuse, 7};
  auto r = json::read_record(doc->root(), spec, [&](size_t field, json::Node v) -> Result<void> {
    switch (field) {
      case 0:
        return put(json::read_int<uint16_t>(v), d.schema);
      case 1:
        return put(json::read_string(v), d.package_id);
      case 2:
        return put(json::read_int<uint64_t>(v), d.version);
      case 3:
        return put(json::read_string(v), d.agent_version);
      case 4:
        return put(platform_from_json(v), d.platform);
      case 5:
        return put(digest_from_json(v), d.artifact_sha256);
      case 6:
        return put(json::read_int<uint64_t>(v), d.artifact_bytes);
      case 7:
        return put(json::read_int<uint64_t>(v), d.min_installed_version);
      case 8:
        return optional_time(v, d.not_before);
      // Only index 9, not_after, gets here. A new table entry needs its own case, or its value
      // would land in not_after.
      default:
        return optional_time(v, d.not_after);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return d;
}

// Members are added in the order of kJsonFields, which is the order they appear in the text.
Result<std::string> package_to_json(const PackageDoc& d) {
  json::Json out = json::Json::object();
  out["schema"] = d.schema;
  out["package_id"] = d.package_id;
  out["version"] = d.version;
  out["agent_version"] = d.agent_version;
  out["platform"] = json::Json::object();
  out["platform"]["os"] = d.platform.os;
  out["platform"]["arch"] = d.platform.arch;
  out["artifact_sha256"] = json::Json::array();
  for (uint8_t b : d.artifact_sha256) out["artifact_sha256"].push_back(b);
  out["artifact_bytes"] = d.artifact_bytes;
  out["min_installed_version"] = d.min_installed_version;
  // An absent time is left out rather than written as null; package_from_json reads either as
  // absent.
  if (d.not_before) out["not_before"] = *d.not_before;
  if (d.not_after) out["not_after"] = *d.not_after;
  return json::dump_indented(out);
}

}  // namespace ostrem_core::package

namespace ostrem_core::signed_doc {

namespace {

namespace rec = cbor_record;
namespace cbor = ostrem_platform::cbor;
using ostrem_platform::Result;
using package::PackageDoc;
using package::Platform;

// Same names and order as kJsonFields. The indices in kPackageRequired and the cases in
// read_package both refer to these positions.
constexpr std::string_view kPackageFields[] = {
    "schema",     "package_id",      "version",        "agent_version",
    "platform",   "artifact_sha256", "artifact_bytes", "min_installed_version",
    "not_before", "not_after"};
// Indices 7 to 9 are not listed, so a map without them decodes with the defaults of PackageDoc.
constexpr size_t kPackageRequired[] = {0, 1, 2, 3, 4, 5, 6};
constexpr std::string_view kPlatformFields[] = {"os", "arch"};
constexpr size_t kPlatformRequired[] = {0, 1};

// Reads the nested map from the same reader as the enclosing document, so it must consume exactly
// that one value for the next key to be found.
Result<Platform> read_platform(cbor::Reader& r) {
  Platform p;
  auto seen = rec::read_fields(r, kPlatformFields, rec::Unknown::Refuse, "struct Platform",
                               [&](size_t field) -> Result<void> {
                                 return rec::assign(r.read_text(), field == 0 ? p.os : p.arch);
                               });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Unknown keys fail while the map is being read, but a missing one can be known only after its
  // end, hence this second step.
  if (auto ok = rec::require(*seen, kPlatformFields, kPlatformRequired); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return p;
}

Result<PackageDoc> read_package(cbor::Reader& r) {
  PackageDoc d;
  auto field = [&](size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return rec::assign(r.read_int<uint16_t>(), d.schema);
      case 1:
        return rec::assign(r.read_text(), d.package_id);
      case 2:
        return rec::assign(r.read_int<uint64_t>(), d.version);
      case 3:
        return rec::assign(r.read_text(), d.agent_version);
      case 4:
        return rec::assign(read_platform(r), d.platform);
      case 5:
        // The digest has to be an array of 32 integers, the form encode_payload writes; a CBOR
        // byte string is refused.
        return rec::assign(rec::read_byte_array<32>(r, false), d.artifact_sha256);
      case 6:
        return rec::assign(r.read_int<uint64_t>(), d.artifact_bytes);
      case 7:
        return rec::assign(r.read_int<uint64_t>(), d.min_installed_version);
      case 8:
        // CBOR null and undefined both leave the time absent, like a missing key.
        return rec::assign(rec::read_optional_int<int64_t>(r), d.not_before);
      default:
        return rec::assign(rec::read_optional_int<int64_t>(r), d.not_after);
    }
  };
  auto seen = rec::read_fields(r, kPackageFields, rec::Unknown::Refuse, "struct PackageDoc", field);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto ok = rec::require(*seen, kPackageFields, kPackageRequired); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return d;
}

}  // namespace

template <>
CoreResult<PackageDoc> decode_payload<PackageDoc>(std::span<const uint8_t> bytes) {
  return rec::decode_with<PackageDoc>(bytes, read_package);
}

CoreResult<Bytes> encode_payload(const PackageDoc& d) {
  return rec::encode_with([&](cbor::Writer& w) {
    // The entry count comes before the entries, so it must equal the number of pairs written
    // below: 8 fixed ones plus one for each time present, 10 at most. A new field has to raise it,
    // or the map would not match its header.
    w.map(8 + (d.not_before ? 1 : 0) + (d.not_after ? 1 : 0));
    w.text("schema");
    w.uint(d.schema);
    w.text("package_id");
    w.text(d.package_id);
    w.text("version");
    w.uint(d.version);
    w.text("agent_version");
    w.text(d.agent_version);
    w.text("platform");
    w.map(2);
    w.text("os");
    w.text(d.platform.os);
    w.text("arch");
    w.text(d.platform.arch);
    w.text("artifact_sha256");
    w.array(d.artifact_sha256.size());
    for (uint8_t b : d.artifact_sha256) w.uint(b);
    w.text("artifact_bytes");
    w.uint(d.artifact_bytes);
    w.text("min_installed_version");
    w.uint(d.min_installed_version);
    if (d.not_before) {
      w.text("not_before");
      // Times are signed and may lie before 1970, so they need int64 where the other numbers use
      // uint.
      w.int64(*d.not_before);
    }
    if (d.not_after) {
      w.text("not_after");
      w.int64(*d.not_after);
    }
  });
}

}  // namespace ostrem_core::signed_doc
