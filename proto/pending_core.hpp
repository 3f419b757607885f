#pragma once
// TEMPORARY stand-in until the engine's Reason lands on main; removed at that merge.
#include <cstdint>
#include <optional>
#include <string_view>
namespace ostrem_core::engine {
enum class Reason : uint8_t { DenyRule, AllowRule, DefaultDeny, DefaultAllow, NonCanonicalPath };
std::string_view serialized_name(Reason r);
std::optional<Reason> parse_reason(std::string_view s);
}  // namespace ostrem_core::engine
