#pragma once
// JSON writing over nlohmann's ordered_json: members keep insertion order, control characters
// are escaped as lower-case \u00xx, other characters are written as they are (UTF-8).

#include <string>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace ostrem_platform::json {

using Json = nlohmann::ordered_json;

// One line, no whitespace at all. Fails on text that is not valid UTF-8.
Result<std::string> dump_compact(const Json& value);
// Two spaces per level, one member or element per line, ": " after keys, "[]" and "{}" for
// empty containers, no final line feed. Fails on text that is not valid UTF-8.
Result<std::string> dump_indented(const Json& value);

}  // namespace ostrem_platform::json
