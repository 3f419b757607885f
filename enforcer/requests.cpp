/*
 * Reads the two inputs of a run: request lines in JSON and the host id file. A line passes through
 * the JSON reader's record walk, which reports each member by its index in the field table, and
 * the callback stores it. Bad lines come back as errors, whereas a host id that cannot be used is
 * replaced by a default.
 */
#include "enforcer/requests.hpp"

#include <array>
#include <filesystem>

#include "connector/files.hpp"
#include "connector/spool.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace ostrem_enforcer {
namespace {

namespace json = ostrem_platform::json;

// The order is binding: the index of an entry is the number the callback below switches on, and
// array-form values are matched in this order too. The flag marks required members.
constexpr std::array<json::Field, 4> kFields = {{
    {"surface", true},
    {"path", true},
    {"sha256_hex", false},
    {"publisher", false},
}};

const json::RecordSpec kSpec{"struct RequestLine", kFields, json::Unknown::Skip, 2};

// Separates null, a success without text, from a value of the wrong type, which is an error.
ostrem_platform::Result<std::optional<std::string>> optional_text(json::Node v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = json::read_string(v);
  if (!s) return ostrem_platform::fail(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

ostrem_platform::Result<RequestLine> parse_request_line(std::string_view line) {
  // The inner lambda gives every failure one way out, so the context below is added once for
  // syntax, record and type errors alike.
  auto parsed = [&]() -> ostrem_platform::Result<RequestLine> {
    auto doc = json::parse(line);
    if (!doc) return ostrem_platform::fail(std::move(doc.error()));
    // Owns its strings, so the result stays valid after the parsed document is gone.
    RequestLine out;
    auto r = json::read_record(doc->root(), kSpec,
                               [&](size_t field, json::Node v) -> ostrem_platform::Result<void> {
                                 switch (field) {
                                   case 0: {
                                     auto s = json::read_string(v);
                                     if (!s) return ostrem_platform::fail(std::move(s.error()));
                                     out.surface = std::move(*s);
                                     return {};
                                   }
                                   case 1: {
                                     auto s = json::read_string(v);
                                     if (!s) return ostrem_platform::fail(std::move(s.error()));
                                     out.path = std::move(*s);
                                     return {};
                                   }
                                   // Takes indexes 2 and 3, the two members that may be null; a
                                   // new table entry would need its own case.
                                   default: {
                                     auto s = optional_text(v);
                                     if (!s) return ostrem_platform::fail(std::move(s.error()));
                                     (field == 2 ? out.sha256_hex : out.publisher) = std::move(*s);
                                     return {};
                                   }
                                 }
                               });
    if (!r) return ostrem_platform::fail(std::move(r.error()));
    return out;
  }();
  return ostrem_platform::context(std::move(parsed), "parse spool line");
}

std::string read_host_id(const std::string& data) {
  auto text = ostrem_connector::read_regular_capped(std::filesystem::path(data) / "host_id", 65536);
  std::string id;
  // Checks for a read error, then for absent content, then for the encoding. Failing any of them
  // leaves id empty.
  if (text && *text && ostrem_platform::is_valid_utf8(**text)) {
    id = ostrem_connector::filter_host_id(**text);
  }
  // Also catches a readable file of which the filter leaves nothing, such as one holding only
  // slashes.
  return id.empty() ? "standalone" : id;
}

}  // namespace ostrem_enforcer
