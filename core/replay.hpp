#pragma once
// The kinds of signed document that the anti-rollback rules keep apart.

#include <cstdint>
#include <string_view>

namespace ostrem_core::replay {

enum class DocKind : uint8_t { Policy, Package };

// "policy" or "package": the name in the state file and its floor keys.
std::string_view serialized_name(DocKind k);
// "Policy" or "Package": the name in the daemon's log.
std::string_view display_name(DocKind k);

}  // namespace ostrem_core::replay
