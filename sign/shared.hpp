#pragma once
// Routines the signing tool's subcommands share: capped reads, the permission test for keys
// and key directories, release version texts, and the tool's view of core errors and paths.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/error.hpp"

namespace ostrem_sign {

using ostrem_platform::Error;
using ostrem_platform::Result;

// A path as messages show it: bytes that are not UTF-8 become U+FFFD.
std::string display(const std::filesystem::path& path);

// The whole file (following links, blocking open), read up to cap + 1 bytes. Errors:
// "read {path}" over the system error; "{path} is over {cap} bytes" (no cause).
Result<std::string> read_capped(const std::filesystem::path& path, uint64_t cap);

// Whether the permission bits of `path` (links followed) share a bit with `mask`; false when
// the status cannot be read.
bool key_exposed(const std::filesystem::path& path, mode_t mask);

// MAJOR.MINOR.PATCH[-PRE]: three runs of ASCII digits (leading zeros allowed, each within 64
// bits) and an optional non-empty pre-release of ASCII letters, digits, '.' and '-'.
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::optional<std::string> pre;

  bool operator==(const Version&) const = default;
};

// Error: "{quoted text} is not a MAJOR.MINOR.PATCH[-PRE] version".
Result<Version> parse_version(std::string_view text);

// A core-library error as the tool's error: its display text, no cause.
Error to_anyhow(const ostrem_core::CoreError& e);

}  // namespace ostrem_sign
