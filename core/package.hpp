#pragma once
// The agent-update descriptor: a signed statement that one artifact file (by exact size and
// SHA-256) is a release hosts of one platform may stage.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "platform/error.hpp"

namespace ostrem_core::package {

struct Platform {
  std::string os;
  std::string arch;

  bool operator==(const Platform&) const = default;
};

// Why an artifact may not be staged.
struct UpdateReject {
  enum class Kind : uint8_t { WrongPlatform, ArtifactMismatch, BelowMinimum, NotYetValid, Expired };
  Kind kind = Kind::WrongPlatform;
  uint64_t minimum = 0;    // BelowMinimum
  uint64_t installed = 0;  // BelowMinimum

  static UpdateReject of(Kind k) { return {k, 0, 0}; }
  static UpdateReject below_minimum(uint64_t minimum, uint64_t installed) {
    return {Kind::BelowMinimum, minimum, installed};
  }
  // The fixed display text, e.g. "package is for a different platform".
  std::string display() const;

  bool operator==(const UpdateReject&) const = default;
};

struct PackageDoc {
  uint16_t schema = 1;
  std::string package_id;
  uint64_t version = 0;
  std::string agent_version;
  Platform platform;
  crypto::Digest32 artifact_sha256{};
  uint64_t artifact_bytes = 0;
  uint64_t min_installed_version = 0;
  std::optional<int64_t> not_before;
  std::optional<int64_t> not_after;

  // Acceptance hook: a descriptor has nothing beyond its schema to validate.
  CoreResult<void> validate() const { return {}; }

  // Whether the artifact may be staged by a program running on `running`, checked in order:
  // platform, size then digest, minimum installed version, start and end of validity
  // (`now` in Unix seconds). `artifact_sha256` may be left absent when the size differs;
  // absent with a matching size counts as a mismatch.
  std::expected<void, UpdateReject> check_stageable(
      const Platform& running, uint64_t artifact_size,
      const std::optional<crypto::Digest32>& artifact_sha256, uint64_t installed_version,
      int64_t now) const;

  bool operator==(const PackageDoc&) const = default;
};

// Reads a descriptor written by people or by the administrator's tool: one JSON object (or the
// positional array of its field values, the last three optional) followed only by whitespace.
// "platform" is an object with "os" and "arch" or a two-element array; "artifact_sha256" an
// array of exactly 32 numbers 0 to 255; "not_before"/"not_after" may be null. Unknown and
// repeated members are refused; errors end " at line L column C". The schema is not checked.
ostrem_platform::Result<PackageDoc> package_from_json(std::string_view text);

// The indented form (two spaces per level, no final line feed): every field in order, the
// digest as 32 numbers, "not_before"/"not_after" only when present.
ostrem_platform::Result<std::string> package_to_json(const PackageDoc& doc);

}  // namespace ostrem_core::package
