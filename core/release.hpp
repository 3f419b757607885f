#pragma once
// The release manifest: a signed sha256sum listing of release files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace ostrem_core::release {

// One line of the listing; `name` points into the document's `sums`.
struct ReleaseEntry {
  crypto::Digest32 digest{};
  std::string_view name;

  bool operator==(const ReleaseEntry&) const = default;
};

struct ReleaseDoc {
  uint16_t schema = 1;
  std::string sums;
  std::optional<std::string> version;
  std::optional<int64_t> issued_at;

  // Acceptance hook: a manifest has nothing beyond its schema to validate.
  CoreResult<void> validate() const { return {}; }

  // The listing as (digest, bare file name) pairs in listing order, empty lines skipped;
  // absent when any line is invalid. The names live as long as this document (not a copy).
  std::optional<std::vector<ReleaseEntry>> entries() const;

  bool operator==(const ReleaseDoc&) const = default;
};

}  // namespace ostrem_core::release
