#include "core/package.hpp"

#include <fmt/format.h>

#include "core/cbor_record.hpp"
#include "core/signed.hpp"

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
  return {};
}

std::expected<void, UpdateReject> PackageDoc::check_stageable(
    const Platform& running, uint64_t artifact_size,
    const std::optional<crypto::Digest32>& artifact_digest, uint64_t installed_version,
    int64_t now) const {
  using K = UpdateReject::Kind;
  if (platform != running) return std::unexpected(UpdateReject::of(K::WrongPlatform));
  if (artifact_size != artifact_bytes || !artifact_digest || *artifact_digest != artifact_sha256) {
    return std::unexpected(UpdateReject::of(K::ArtifactMismatch));
  }
  if (installed_version < min_installed_version) {
    return std::unexpected(UpdateReject::below_minimum(min_installed_version, installed_version));
  }
  if (not_before && now < *not_before) return std::unexpected(UpdateReject::of(K::NotYetValid));
  if (not_after && now > *not_after) return std::unexpected(UpdateReject::of(K::Expired));
  return {};
}

}  // namespace ostrem_core::package

namespace ostrem_core::signed_doc {

namespace {

namespace rec = cbor_record;
namespace cbor = ostrem_platform::cbor;
using ostrem_platform::Result;
using package::PackageDoc;
using package::Platform;

constexpr std::string_view kPackageFields[] = {
    "schema",          "package_id",     "version",         "agent_version",
    "platform",        "artifact_sha256", "artifact_bytes", "min_installed_version",
    "not_before",      "not_after"};
constexpr size_t kPackageRequired[] = {0, 1, 2, 3, 4, 5, 6};
constexpr std::string_view kPlatformFields[] = {"os", "arch"};
constexpr size_t kPlatformRequired[] = {0, 1};

Result<Platform> read_platform(cbor::Reader& r) {
  Platform p;
  auto seen = rec::read_fields(r, kPlatformFields, rec::Unknown::Refuse, "struct Platform",
                               [&](size_t field) -> Result<void> {
                                 return rec::assign(r.read_text(), field == 0 ? p.os : p.arch);
                               });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto ok = rec::require(*seen, kPlatformFields, kPlatformRequired); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return p;
}

Result<PackageDoc> read_package(cbor::Reader& r) {
  PackageDoc d;
  auto field = [&](size_t index) -> Result<void> {
    switch (index) {
      case 0: return rec::assign(r.read_int<uint16_t>(), d.schema);
      case 1: return rec::assign(r.read_text(), d.package_id);
      case 2: return rec::assign(r.read_int<uint64_t>(), d.version);
      case 3: return rec::assign(r.read_text(), d.agent_version);
      case 4: return rec::assign(read_platform(r), d.platform);
      case 5: return rec::assign(rec::read_byte_array<32>(r, false), d.artifact_sha256);
      case 6: return rec::assign(r.read_int<uint64_t>(), d.artifact_bytes);
      case 7: return rec::assign(r.read_int<uint64_t>(), d.min_installed_version);
      case 8: return rec::assign(rec::read_optional_int<int64_t>(r), d.not_before);
      default: return rec::assign(rec::read_optional_int<int64_t>(r), d.not_after);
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
      w.int64(*d.not_before);
    }
    if (d.not_after) {
      w.text("not_after");
      w.int64(*d.not_after);
    }
  });
}

}  // namespace ostrem_core::signed_doc
