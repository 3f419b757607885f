// Lenient event-log line readers over the strict JSON layer.

#include "ctl/log_lines.hpp"

#include <array>

#include "ctl/util.hpp"
#include "log/line_reader.hpp"
#include "log/record_view.hpp"
#include "platform/json.hpp"

namespace ostrem_ctl::log_lines {

namespace json = ostrem_platform::json;

namespace {

// Segments are streamed through a small buffer; only one capped line is held at a time.
constexpr size_t kReadBuffer = 8192;

// Fast path: a line in the writer's own form gives its seq and raw event without a tree.
std::optional<std::pair<uint64_t, std::string_view>> canonical(std::string_view line) {
  // No view here is not a failure: the callers then fall back to a full parse of the line.
  auto view = ostrem_log::canonical_record(line);
  if (!view) return std::nullopt;
  return std::make_pair(view->seq, view->event);
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // For "  a b\n" the first kept index is 2 and the last is 4, so the length is 4 - 2 + 1 = 3. The
  // result points into `text` and lives no longer than it.
  const size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

std::optional<SeqLine> parse_seq_line(std::string_view line) {
  if (auto c = canonical(line)) {
    // A canonical line is settled here: if its event does not parse, the line is given up and the
    // tolerant reader below is not tried.
    auto e = ostrem_proto::parse_event(c->second);
    if (!e) return std::nullopt;
    return SeqLine{c->first, std::move(*e)};
  }
  auto doc = json::parse(line);
  if (!doc) return std::nullopt;
  // The callback gets a member's index in this table, so 0 must stay "seq" and 1 "event";
  // reordering the table means changing the callback too.
  static constexpr json::Field kFields[] = {{"seq"}, {"event"}};
  static constexpr json::RecordSpec kSpec{"struct SeqLine", kFields, json::Unknown::Skip,
                                          std::nullopt};
  SeqLine out;
  auto r = json::read_record(doc->root(), kSpec,
                             [&](size_t f, json::Node v) -> ostrem_platform::Result<void> {
                               if (f == 0) {
                                 auto seq = json::read_int<uint64_t>(v);
                                 if (!seq) return std::unexpected(std::move(seq.error()));
                                 out.seq = *seq;
                                 return {};
                               }
                               auto e = ostrem_proto::parse_event(v.raw());
                               if (!e) return std::unexpected(std::move(e.error()));
                               out.event = std::move(*e);
                               return {};
                             });
  // The callback fills `out` member by member, so after an error it may be half filled and must
  // not be returned.
  if (!r) return std::nullopt;
  return out;
}

std::optional<ostrem_proto::EnforcementEvent> parse_event_line(std::string_view line) {
  if (auto c = canonical(line)) {
    auto e = ostrem_proto::parse_event(c->second);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  auto doc = json::parse(line);
  if (!doc) return std::nullopt;
  static constexpr json::Field kFields[] = {{"event"}};
  static constexpr json::RecordSpec kSpec{"struct LogLine", kFields, json::Unknown::Skip, 1};
  std::optional<ostrem_proto::EnforcementEvent> out;
  // The raw text of the member goes to the same event parser as on the fast path, so both paths
  // judge an event alike.
  auto r = json::read_record(doc->root(), kSpec,
                             [&](size_t, json::Node v) -> ostrem_platform::Result<void> {
                               auto e = ostrem_proto::parse_event(v.raw());
                               if (!e) return std::unexpected(std::move(e.error()));
                               out = std::move(*e);
                               return {};
                             });
  if (!r) return std::nullopt;
  return out;
}

bool is_checkpoint_line(std::string_view line) {
  // A line that neither reader accepts counts as no checkpoint; the caller gets false, not an
  // error.
  if (auto c = canonical(line)) return ostrem_log::parse_checkpoint_event(c->second).has_value();
  auto rec = ostrem_log::parse_record(line);
  return rec && ostrem_log::parse_checkpoint_event(rec->event).has_value();
}

ostrem_platform::Result<void> for_each_line(
    int fd, const std::function<bool(std::string_view line, size_t consumed)>& on_line) {
  ostrem_log::LineReader reader(fd, kReadBuffer);
  // The buffer is reused for each line, so `on_line` must copy any text it wants to keep after it
  // returns.
  std::string buf;
  for (;;) {
    auto n = util::next_record(reader, buf);
    if (!n) return std::unexpected(std::move(n.error()));
    // The end is told by the consumed count, not by an empty `buf`, since a cut line also arrives
    // empty but with a count above zero.
    if (*n == 0) return {};
    if (!on_line(buf, *n)) return {};
  }
}

}  // namespace ostrem_ctl::log_lines
