#include "core/package.hpp"

#include <fmt/format.h>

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
