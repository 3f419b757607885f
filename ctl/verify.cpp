/*
 * Judges an event log and renders that judgement for people and programs. inspect_log first looks
 * for segments and a base file, then reads the newest usable tail for the last decision, platform
 * and observer state, and finally sets the chain verdict from verify_log against the high-water
 * count. The resulting LogOut goes to the write functions, which feed both the JSON text and the
 * trees of to_json and verify_out. verify_log_command strings these together for the command line
 * and must vouch for a base before inspecting, because the walk consults the vouched list. The
 * state shared between calls here is the table of joined platform searches.
 */
#include "ctl/verify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "connector/files.hpp"
#include "ctl/replay_state.hpp"
#include "ctl/single_flight.hpp"
#include "ctl/util.hpp"
#include "log/record.hpp"
#include "log/verify.hpp"
#include "platform/cli_driver.hpp"
#include "platform/json.hpp"
#include "platform/json_emitter.hpp"
#include "platform/text.hpp"
#include "proto/records.hpp"

namespace ostrem_ctl::verify {

using ostrem_platform::Result;
using Json = nlohmann::ordered_json;
using ostrem_platform::json::Emitter;

namespace {

// The small window is tried first because it is cheap; the large one serves a segment whose small
// tail holds no whole line.
constexpr uint64_t kSmallTail = 65536;
constexpr uint64_t kLargeTail = 524288;
// Counts characters, not bytes, and leaves out the ellipsis that cut_chars appends.
constexpr size_t kSummaryPathChars = 256;

fs::path active_of(const fs::path& data) { return data / "events.log"; }

}  // namespace

bool has_base_file(const fs::path& data) {
  struct stat st;
  // lstat does not follow a symbolic link, so even a dangling link under the base name counts as a
  // base file. Any lstat failure reads as no base.
  return ::lstat(ostrem_log::base_path(active_of(data)).c_str(), &st) == 0;
}

std::optional<BaseOut> log_base(const fs::path& data) {
  auto base = ostrem_log::load_base(active_of(data));
  if (!base || !*base) return std::nullopt;
  // A base that loads but yields no chain start is treated like no base, so callers never show a
  // checkpoint the walk could not begin from.
  if (!(*base)->start()) return std::nullopt;
  return BaseOut{(*base)->seq, (*base)->pruned_at};
}

// ---- tails

std::optional<std::string> read_tail(const fs::path& path, uint64_t window) {
  auto opened = ostrem_connector::open_regular(path);
  if (!opened || !*opened) return std::nullopt;
  const int fd = (*opened)->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file of 100000 bytes with a window of 65536 is read from offset 34464; a file that fits in
  // the window is read from 0.
  const uint64_t from = size > window ? size - window : 0;
  std::string buf(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  // pread may return fewer bytes than asked or be interrupted, so the loop goes on from what it
  // has. A return of 0 means the file became shorter after fstat, and the buffer is then cut to
  // the bytes that arrived.
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  std::string_view text(buf);
  // Whatever follows the last line feed may be a record still being appended, so it is dropped
  // before anything is parsed.
  auto last = text.rfind('\n');
  text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  // The window may start inside a line, or even inside a multi-byte character, so everything
  // through the first line feed goes. A line that happens to start exactly at the window is lost
  // too: for "aa\nbb\ncc" and a window of 5 the buffer is "bb\ncc", the step above leaves "bb\n",
  // and this one leaves nothing.
  if (size > window) {
    auto first = text.find('\n');
    text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  }
  if (text.empty()) return std::string();  // no whole line (its view points at no buffer)
  if (!ostrem_platform::is_valid_utf8(text)) return ostrem_platform::utf8_lossy(text);
  // Valid text is cut out of the buffer in place: no second buffer of the window's size.
  const size_t at = size_t(text.data() - buf.data());
  const size_t n = text.size();
  // The end is erased before the front, because erasing the front first would shift the bytes that
  // the offset at + n refers to.
  buf.erase(at + n);
  buf.erase(0, at);
  return buf;
}

namespace {

bool blank(std::string_view text) { return ostrem_platform::trim_unicode_space(text).empty(); }

// The lines of a text, line feeds removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line feed adds no
  // empty line, but an empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// A log line's event: a JSON object whose member "event" holds an EnforcementEvent; other
// members are ignored.
std::optional<ostrem_proto::EnforcementEvent> line_event(std::string_view line) {
  // Each failure gives none rather than an error, so one damaged line does not keep the readers of
  // a tail from the other lines.
  auto doc = ostrem_platform::json::parse(line);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  auto event = doc->root().find("event");
  if (!event) return std::nullopt;
  auto parsed = ostrem_proto::parse_event(event->raw());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The first `n` characters of a text, with an ellipsis when it was longer.
std::string cut_chars(std::string_view text, size_t n) {
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < n) {
    auto c = ostrem_platform::utf8_next(text.substr(i));
    // A byte that does not decode counts as one character, so the loop moves forward on invalid
    // input as well.
    i += c ? c->len : 1;
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

std::string upper(std::string_view s) {
  // Changes ASCII letters only and so does not depend on the locale; other bytes pass through.
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string summary_of(const ostrem_proto::EnforcementEvent& e) {
  using namespace ostrem_core;
  // BLOCKED is kept for events that were enforced; otherwise the decision's own name appears, so a
  // denial that was merely logged does not read as a block. The path is sanitized before it is
  // cut, so the limit applies to the text as displayed.
  const std::string what = e.enforced ? "BLOCKED" : upper(policy::serialized_name(e.decision));
  return fmt::format("{} {} {} ({}, {} mode, policy v{})", what, policy::serialized_name(e.surface),
                     cut_chars(util::sanitize(e.subject.path), kSummaryPathChars),
                     engine::serialized_name(e.reason), policy::serialized_name(e.mode),
                     e.policy_version);
}

bool observer_text_ok(std::string_view s) {
  // The limit covers the whole text: "observer_unavailable:" takes 21 of the 64 bytes and leaves
  // 43 for what follows it. Digits, spaces and capitals are refused below.
  if (s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == ':'; });
}

}  // namespace

std::optional<LastEvent> newest_decision(std::string_view tail) {
  const auto lines = lines_of(tail);
  // A tail runs from oldest to newest, so the scan goes backwards and parses no more lines than it
  // takes to reach a decision.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto e = line_event(*it);
    if (!e || ostrem_proto::is_observer(*e)) continue;
    return LastEvent{e->ts, summary_of(*e)};
  }
  return std::nullopt;
}

std::optional<std::string> observer_state(std::string_view tail) {
  const auto lines = lines_of(tail);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // A plain text search spares most lines the cost of a JSON parse; it only filters, and
    // is_observer decides on the parsed event.
    if (it->find("<observer>") == std::string_view::npos) continue;
    auto e = line_event(*it);
    if (!e || !ostrem_proto::is_observer(*e)) continue;
    // Read without a check of its own, relying on is_observer having accepted the event just
    // above.
    const std::string& text = *e->image->unidentified;
    if (text != "observer_recovered" && !text.starts_with("observer_unavailable:")) continue;
    // A malformed newest notice ends the search with none. Going on to an older one would present
    // an outdated state as the present one.
    if (!observer_text_ok(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

namespace {

// The tail log_newest_tail takes of one segment, when it holds more than white space.
std::optional<std::string> text_tail(const fs::path& segment) {
  auto tail = read_tail(segment, kSmallTail);
  // A last line of 100000 bytes leaves the small window without a whole line, so its tail comes
  // back empty; the large window can reach the start of that line.
  if (!tail || blank(*tail)) tail = read_tail(segment, kLargeTail);
  if (tail && !blank(*tail)) return tail;
  return std::nullopt;
}

// The segments of the log at `active`, newest first; an unreadable listing ends the visit.
// Readers of tails pass over empty archives (whose tail is blank) without opening them.
void newest_first(const fs::path& active, const std::function<bool(const fs::path&)>& visit,
                  ostrem_log::Empty empty = ostrem_log::Empty::Visit) {
  (void)ostrem_log::visit_in_order(active, 0, ostrem_log::From::Newest, visit, empty);
}

}  // namespace

std::string log_newest_tail(const fs::path& active) {
  std::string out;
  newest_first(active, [&](const fs::path& segment) {
    auto tail = text_tail(segment);
    if (tail) out = std::move(*tail);
    // False stops the visit. Moving the string out leaves the optional engaged, so this still
    // tells whether a tail was found.
    return !tail;
  }, ostrem_log::Empty::Skip);
  return out;
}

std::optional<std::string_view> tail_platform(std::string_view tail) {
  // The paths are copied into owned strings because each parsed document ends with its loop
  // iteration. Unlike line_event, this asks only for a subject path, so a record that is not a
  // full EnforcementEvent still counts.
  std::vector<std::string> paths;
  for (std::string_view line : lines_of(tail)) {
    auto doc = ostrem_platform::json::parse(line);
    if (!doc || !doc->root().is_object()) continue;
    auto event = doc->root().find("event");
    if (!event || !event->is_object()) continue;
    auto subject = event->find("subject");
    if (!subject || !subject->is_object()) continue;
    auto path = subject->find("path");
    if (!path || !path->is_string()) continue;
    paths.emplace_back(path->string());
  }
  return util::platform(paths);
}

std::optional<std::string_view> log_platform_of(const fs::path& active, std::string_view tail) {
  if (auto p = tail_platform(tail)) return p;
  // Console requests that ask for the same log together share one search of its segments
  // (made after each of them asked): the directory may hold very many of them.
  static auto* flights = new SingleFlight<std::optional<std::string_view>>();  // for the process
  // The key is the path alone, which suffices because the shared search does not use the caller's
  // tail.
  return flights->run(active.string(), [&] {
    std::optional<std::string_view> out;
    newest_first(active, [&](const fs::path& segment) {
      auto t = read_tail(segment, kLargeTail);
      if (!t || blank(*t)) return true;
      // The first segment with text settles the answer even when its paths name no platform, which
      // keeps the search from reading back through the whole log.
      out = tail_platform(*t);
      return false;
    }, ostrem_log::Empty::Skip);
    return out;
  });
}

LogOut inspect_log(const fs::path& data, const status::HighWater& high_water, Options opts) {
  LogOut out;
  out.no_state_dir = high_water.no_state_dir;
  const fs::path active = active_of(data);
  bool any_segment = false;
  // The first segment ends the visit, since only existence matters. Empty archives are visited
  // here, so they count as segments although the tail readers skip them.
  newest_first(active, [&](const fs::path&) {
    any_segment = true;
    return false;
  });
  // Without segments the log is absent, unless a base file proves records were appended (and
  // pruned): that log is verified like any other, and is truncated (or tampered).
  if (!any_segment && !has_base_file(data)) {
    if (high_water.unknown) {
      out.integrity = "pending";
      out.error = *high_water.unknown;
    } else if (high_water.count == 0) {
      // No error is set here; verify_log_command adds its own wording for an absent log.
      out.integrity = "absent";
    } else {
      out.integrity = "truncated";
      out.error = fmt::format("log missing but high-water mark is {}", high_water.count);
    }
    return out;
  }
  const std::string tail = log_newest_tail(active);
  // Platform and last event come from the tail whatever the verdict turns out to be, so they are
  // also filled in for a log found tampered.
  out.platform = log_platform_of(active, tail);
  out.last_event = newest_decision(tail);

  const Verified v = verify_log(data, opts);
  switch (v.chain.kind) {
    case Chain::Kind::Intact:
      out.base = log_base(data);
      // next is the sequence number after the last record, not the number of records read: with a
      // base at seq 100 and 20 records kept, it is 120. That makes it comparable with the
      // high-water count after pruning. For other verdicts records stays 0.
      out.records = v.chain.next;
      if (high_water.unknown) {
        // The chain holds, but whether records were cut from its end cannot be told.
        out.integrity = "pending";
        out.error = *high_water.unknown;
      } else if (v.chain.next < high_water.count && v.current) {
        // verify_log_command reads the mark before the walk, so records appended meanwhile only
        // push next above it. With a mark of 100, a next of 97 is truncated while 100 or 103 is
        // ok.
        out.integrity = "truncated";
        out.error = fmt::format("{} record(s) on disk but high-water mark is {}", v.chain.next,
                                high_water.count);
      } else {
        out.integrity = "ok";
      }
      break;
    case Chain::Kind::Tampered:
      out.integrity = "tampered";
      out.error = v.chain.message;
      break;
    case Chain::Kind::Truncated:
      out.integrity = "truncated";
      out.error = v.chain.message;
      break;
    case Chain::Kind::Pending:
      out.integrity = "pending";
      // A pending chain has no message while its walk is still to be done; the reason for an
      // unknown count, if there is one, is then the best explanation available.
      if (!v.chain.message.empty()) {
        out.error = v.chain.message;  // could not be read
      } else if (high_water.unknown) {
        out.error = *high_water.unknown;
      }
      break;
  }
  out.observer = observer_state(tail);
  // False for a log known only by its base file, although that log was verified above.
  out.present = any_segment;
  return out;
}

LogOut inspect_log(const fs::path& data, uint64_t high_water, Options opts) {
  return inspect_log(data, status::HighWater{high_water, std::nullopt}, opts);
}

// ---- output

void write(Emitter& w, const LastEvent& v) {
  w.begin_object();
  w.member("ts", v.ts);
  w.member("summary", v.summary);
  w.end_object();
}

void write(Emitter& w, const BaseOut& v) {
  w.begin_object();
  w.member("seq", v.seq);
  w.member("pruned_at", v.pruned_at);
  w.end_object();
}

void write(Emitter& w, const LogOut& v, bool lossy_error) {
  w.begin_object();
  w.member("present", v.present);
  w.member("records", v.records);
  w.member("integrity", v.integrity);
  // The replacement applies only on request; otherwise the error goes to the emitter as it stands.
  if (lossy_error && v.error) {
    w.member("error", ostrem_platform::utf8_lossy(*v.error));
  } else {
    w.member("error", v.error);
  }
  w.key("last_event");
  if (v.last_event) {
    write(w, *v.last_event);
  } else {
    w.null();
  }
  w.key("base");
  if (v.base) {
    write(w, *v.base);
  } else {
    w.null();
  }
  w.end_object();
}

void write_verify_out(Emitter& w, const LogOut& log, const status::HighWater& high_water) {
  w.begin_object();
  w.member("integrity", log.integrity);
  w.member("records", log.records);
  w.key("high_water");
  if (high_water.unknown) {
    // Null keeps an unknown count apart from a known count of 0.
    w.null();
  } else {
    w.value(high_water.count);
  }
  w.key("base");
  if (log.base) {
    write(w, *log.base);
  } else {
    w.null();
  }
  w.key("error");
  if (log.error) {
    w.value(ostrem_platform::utf8_lossy(*log.error));
  } else {
    w.null();
  }
  w.end_object();
}

Json to_json(const LastEvent& v) {
  // The tree is built from the same write call as the text, so the two forms cannot drift apart.
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, v); });
}
Json to_json(const BaseOut& v) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, v); });
}
Json to_json(const LogOut& v) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, v); });
}
Json verify_out(const LogOut& log, const status::HighWater& high_water) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write_verify_out(w, log, high_water); });
}

Json verify_out(const LogOut& log, uint64_t high_water) {
  return verify_out(log, status::HighWater{high_water, std::nullopt});
}

Result<void> verify_log_command(const fs::path& data, bool trust_base, bool json) {
  // Must come before inspect_log, whose walk rejects an unattested base unless this same path has
  // been vouched for.
  if (trust_base) vouch(data);
  if (auto ok = util::require_dir(data, "data dir"); !ok) return ostrem_platform::fail(ok.error());
  const status::HighWater high_water = status::high_water(data);
  LogOut log = inspect_log(data, high_water);
  // Setting an error here makes an absent log fail the command, and it also shows up in the JSON.
  if (log.integrity == "absent") log.error = "no event log (nothing to verify)";
  if (json) {
    auto text =
        ostrem_platform::json::to_text([&](Emitter& w) { write_verify_out(w, log, high_water); },
                                       ostrem_platform::json::Layout::indented);
    if (!text) return ostrem_platform::fail(std::move(text.error()));
    // The report is printed before the verdict is turned into a failure, so a script gets the JSON
    // even when the exit status is 1.
    if (auto w = ostrem_platform::cli::write_stdout(*text + "\n"); !w) return w;
    // Exit status 1 with the same report as the text form, on standard error.
    if (log.error)
      return ostrem_platform::fail("event log {}: {}", upper(log.integrity), *log.error);
    return {};
  }
  if (log.integrity == "ok") {
    std::string out = fmt::format(
        "event log OK \u2013 {} record(s) verified, chain intact (high-water {}{})\n", log.records,
        high_water.count, log.no_state_dir ? fmt::format(": {}", kNoStateDir) : "");
    // With trust_base the line credits the option even if the chain attests the checkpoint as
    // well.
    if (log.base)
      out += fmt::format(
          "pruned: records before seq {} removed {} ({})\n", log.base->seq,
          status::fmt_ts(log.base->pruned_at),
          trust_base ? "base vouched by --trust-base" : "checkpoint attested in the chain");
    return ostrem_platform::cli::write_stdout(out);
  }
  if (!log.error) return {};
  // Gives, for example, "event log TRUNCATED: log missing but high-water mark is 12".
  return ostrem_platform::fail("event log {}: {}", upper(log.integrity), *log.error);
}

}  // namespace ostrem_ctl::verify
