/*
 * Turns JSON values into text, converting serializer exceptions into failed Results.
 */
#include "platform/json_writer.hpp"

namespace ostrem_platform::json {

namespace {
Result<std::string> dump(const Json& value, int indent) {
  try {
    // Indent -1 selects the single-line form; strict makes invalid UTF-8 throw rather than be
    // replaced.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail("serialize JSON: {}", e.what());
  }
}
}  // namespace

Result<std::string> dump_compact(const Json& value) { return dump(value, -1); }
Result<std::string> dump_indented(const Json& value) { return dump(value, 2); }

}  // namespace ostrem_platform::json
