#pragma once
// `stage-update`: checks a downloaded agent-update artifact against the pending signed
// descriptor. It only verifies; installing is the packaging layer's step.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/package.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer {

// The platform this build stages updates for.
const ostrem_core::package::Platform& build_platform();

// Checks `artifact` against the pending descriptor at effective time `now`: absent
// descriptor, missing or non-regular artifact, read errors ("hash {}"), or "NOT stageable: "
// with the reject reason. On success returns the two lines to print.
ostrem_platform::Result<std::string> stage_update(
    const std::optional<ostrem_core::package::PackageDoc>& pending,
    const std::filesystem::path& artifact, uint64_t installed_version, int64_t now);

}  // namespace ostrem_enforcer
