// The administrator's tool's lenient readers of outside text: the event-log line readers of
// learning, the compliance tally and the event search, the report-spool file names, and the
// escaping of suggested rules never crash; a suggested rule always reads back as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/policy.hpp"
#include "ctl/compliance.hpp"
#include "ctl/learn.hpp"
#include "ctl/log_lines.hpp"
#include "ctl/search.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view line = ostrem_ctl::log_lines::trim_ascii(text);
  if (auto s = ostrem_ctl::log_lines::parse_seq_line(line)) {
    (void)ostrem_ctl::search::search_line(s->seq, s->event);
    (void)ostrem_ctl::search::to_json(ostrem_ctl::search::LoggedEvent{s->seq, s->event}).dump();
  }
  (void)ostrem_ctl::log_lines::parse_event_line(line);
  ostrem_ctl::compliance::Summary summary;
  ostrem_ctl::compliance::tally_line(summary, line);
  (void)ostrem_ctl::learn::parse_report_name(text);
  (void)ostrem_ctl::compliance::cell(std::string(text));

  ostrem_core::policy::Rule rule;
  rule.id = std::string(text);
  rule.match = ostrem_core::policy::Match::of_path(std::string(text));
  const std::string json = ostrem_ctl::learn::suggestion_json(rule);
  OSTREM_CHECK(ostrem_platform::json::parse(json).has_value());
  return 0;
}
