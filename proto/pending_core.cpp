// TEMPORARY stand-in until core/policy.cpp lands on main; removed at that merge.
#include "core/policy.hpp"
namespace ostrem_core::policy {
// The enumerator's value is the table index, so the names must stay in enumerator order and the
// argument must be a declared enumerator.
std::string_view serialized_name(Surface v) { static constexpr std::string_view n[] = {"exec", "write", "both"}; return n[int(v)]; }
std::string_view serialized_name(Decision v) { static constexpr std::string_view n[] = {"allow", "deny"}; return n[int(v)]; }
std::string_view serialized_name(Mode v) { static constexpr std::string_view n[] = {"observe", "audit", "enforce"}; return n[int(v)]; }
// Tries each name in turn for an exact, case-sensitive match: "write" matches at i = 1 and gives
// Surface(1), while "Exec" gives none. The bound 3 must follow the table's size.
std::optional<Surface> parse_surface(std::string_view s) { for (int i = 0; i < 3; ++i) if (serialized_name(Surface(i)) == s) return Surface(i); return {}; }
std::optional<Decision> parse_decision(std::string_view s) { for (int i = 0; i < 2; ++i) if (serialized_name(Decision(i)) == s) return Decision(i); return {}; }
std::optional<Mode> parse_mode(std::string_view s) { for (int i = 0; i < 3; ++i) if (serialized_name(Mode(i)) == s) return Mode(i); return {}; }
}  // namespace ostrem_core::policy
