#pragma once
// `stage-update`: checks a downloaded agent-update artifact against the pending signed
// descriptor. It only verifies; installing is the packaging layer's step.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/package.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer {

// The platform this build stages updates for.
const ostrem_core::package::Platform& build_platform();

// Checks `artifact` against the pending descriptor at effective time `now`: absent
// descriptor, missing or non-regular artifact, read errors ("hash {}"), or "NOT stageable: "
// with the reject reason. Reads at most the signed size and one byte more: an artifact that
// yields more (one that grows while it is read) does not match. On success returns the two
// lines to print. `status_taken` is called with the artifact's descriptor once its status was
// taken (a test seam).
ostrem_platform::Result<std::string> stage_update(
    const std::optional<ostrem_core::package::PackageDoc>& pending,
    const std::filesystem::path& artifact, uint64_t installed_version, int64_t now,
    const std::function<void(int)>& status_taken = {});

}  // namespace ostrem_enforcer
