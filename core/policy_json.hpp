#pragma once
// The JSON form of a policy, as people write and read it, and the JSON form of the three
// enumerations that every record with a Surface, Decision or Mode member uses.

#include <string>
#include <string_view>

#include "core/policy.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/json_emitter.hpp"

namespace ostrem_core::policy {

// Reads one policy document: an object (or the positional array of its fields) followed only
// by whitespace, nesting at most 128 levels, strings valid UTF-8. Unknown and repeated fields
// are refused. Errors end " at line L column C". Checks neither schema nor bounds.
ostrem_platform::Result<PolicyDoc> policy_from_json(std::string_view text);

// Reads a policy from an already parsed value.
ostrem_platform::Result<PolicyDoc> policy_from_json(ostrem_platform::json::Node value);

// The document as JSON events (platform/json_emitter.hpp), every field present in field order
// ("not_after" null when absent, "priority" always), hashes as 64 lower-case hex digits.
void write(ostrem_platform::json::Emitter& w, const PolicyDoc& doc);

// The document as a JSON value, every field present in field order ("not_after" null when
// absent, "priority" always), hashes as 64 lower-case hex digits.
ostrem_platform::json::Json policy_to_json_value(const PolicyDoc& doc);

// The indented form (two spaces per level), no final line feed. Fails only on text that is
// not valid UTF-8.
ostrem_platform::Result<std::string> policy_to_json(const PolicyDoc& doc);

// One enumeration value: its name as a string, or a one-member object named so whose value
// is null. Other names: "unknown variant `{}`, expected ...".
ostrem_platform::Result<Surface> surface_from_json(ostrem_platform::json::Node value);
ostrem_platform::Result<Decision> decision_from_json(ostrem_platform::json::Node value);
ostrem_platform::Result<Mode> mode_from_json(ostrem_platform::json::Node value);

// One enumeration value as a JSON string of its serialized name.
inline ostrem_platform::json::Json to_json(Surface v) { return std::string(serialized_name(v)); }
inline ostrem_platform::json::Json to_json(Decision v) { return std::string(serialized_name(v)); }
inline ostrem_platform::json::Json to_json(Mode v) { return std::string(serialized_name(v)); }

}  // namespace ostrem_core::policy
