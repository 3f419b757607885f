/*
 * Gives each document kind its two fixed names; values other than `Policy` count as packages.
 */
#include "core/replay.hpp"

namespace ostrem_core::replay {

std::string_view serialized_name(DocKind k) { return k == DocKind::Policy ? "policy" : "package"; }

std::string_view display_name(DocKind k) { return k == DocKind::Policy ? "Policy" : "Package"; }

}  // namespace ostrem_core::replay
