// The event listing and the filtered event search over the end of the log's segments.

#include "ctl/search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "connector/files.hpp"
#include "core/policy_path.hpp"
#include "ctl/util.hpp"
#include "ctl/verify.hpp"
#include "log/verify.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::search {

namespace fs = std::filesystem;
namespace util = ostrem_ctl::util;
using Json = ostrem_platform::json::Json;
using ostrem_platform::json::Emitter;
using ostrem_proto::Decision;
using ostrem_proto::EnforcementEvent;

namespace {

// Reads the newest part of a segmented event log, either as a plain listing or through a filter,
// and renders filters and results as text or JSON. Both readers walk the segments newest first,
// parse each one forward in file order and put its events in front of those already collected, so
// results come out oldest first. A search spends one byte budget across all segments, and its
// reply gives the seq to pass as the next `before` when older records may remain. Text is matched
// against a lower-cased line built from each event, so the query must be lower-cased as well.
constexpr std::string_view kImageNames[] = {
    "replaced",     "hashed",       "gone",           "tag",
    "unidentified", "hash_timeout", "hash_saturated", "file_id"};

bool image_holds(ImageFilter f, const EnforcementEvent& e) {
  switch (f) {
    case ImageFilter::Replaced:
      return util::identity(e) == util::IdentityClass::Replaced;
    case ImageFilter::Hashed:
      return util::identity(e) == util::IdentityClass::Hashed;
    case ImageFilter::Gone:
      return util::identity(e) == util::IdentityClass::Gone;
    case ImageFilter::Tag:
      return util::identity(e) == util::IdentityClass::Tag;
    case ImageFilter::Unidentified:
      return util::identity(e) == util::IdentityClass::Unidentified;
    case ImageFilter::HashTimeout: {
      // The cause is an optional of its own, so an event with no cause fails this test rather than
      // matching by default.
      auto cause = util::unidentified_cause(e);
      return cause && *cause == "hash_timeout";
    }
    case ImageFilter::HashSaturated: {
      auto cause = util::unidentified_cause(e);
      return cause && *cause == "hash_saturated";
    }
    case ImageFilter::FileId:
      return e.image && e.image->file_id.has_value();
  }
  return false;
}

// Whether the filter rejects the event (tests 1 and 4 to 7; the seq bounds are the caller's).
bool rejects(const Filter& f, bool field_filter, const SeqLine& line) {
  const EnforcementEvent& e = line.event;
  // Observer notices carry a decision and the other fields too, but a field filter must not count
  // them as enforcement results. They stay reachable by text, ts and seq bounds.
  if (field_filter && ostrem_proto::is_observer(e)) return true;
  if (f.before && line.seq >= *f.before) return true;
  if (f.after && line.seq <= *f.after) return true;
  if (f.since && e.ts < *f.since) return true;
  if (f.until && e.ts > *f.until) return true;
  if (f.decision && *f.decision != e.decision) return true;
  if (f.enforced && *f.enforced != e.enforced) return true;
  if (f.reason && *f.reason != e.reason) return true;
  if (f.surface && *f.surface != e.surface) return true;
  if (f.mode && *f.mode != e.mode) return true;
  if (f.image && !image_holds(*f.image, e)) return true;
  // Tested last because it formats and lower-cases a whole line for each event that passed the
  // cheaper comparisons.
  if (f.text && search_line(line.seq, e).find(*f.text) == std::string::npos) return true;
  return false;
}

// The offset just past the last record of the segment whose seq is below `before`: every
// parseable record starting earlier has a smaller seq, every one starting there or later a seq
// at least `before` (records are in ascending seq). A binary search over byte offsets, each
// probe reading forward to the next parseable line. On a read or seek failure, `size`.
uint64_t end_before(int fd, uint64_t size, uint64_t before) {
  uint64_t lo = 0, hi = size;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // Starting one byte early keeps a record that begins exactly at mid. With a line starting at
    // 100 and mid 100, the read from 99 yields only the preceding newline, which is dropped, and
    // the next line starts at 100.
    const uint64_t from = mid == 0 ? 0 : mid - 1;
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) == -1) return size;
    uint64_t pos = from;
    bool first = mid != 0;  // the line holding byte mid - 1 starts before mid
    std::optional<std::pair<uint64_t, uint64_t>> found_at;  // (start, end)
    uint64_t found_seq = 0;
    // The callback tracks offsets by adding up n, the bytes each line takes in the file, and stops
    // once the next line would start at hi or later.
    auto r = log_lines::for_each_line(fd, [&](std::string_view line, size_t n) {
      const uint64_t start = pos;
      pos += n;
      if (first) {
        first = false;
        return pos < hi;
      }
      if (auto s = log_lines::parse_seq_line(log_lines::trim_ascii(line))) {
        found_at = std::make_pair(start, pos);
        found_seq = s->seq;
        return false;
      }
      return pos < hi;
    });
    if (!r) return size;
    // No parseable record starts in [mid, hi), so the answer depends only on lines starting before
    // mid. Each of the three branches shrinks the range, which ends the loop.
    if (!found_at || found_at->first >= hi) {
      hi = mid;
    } else if (found_seq >= before) {
      hi = found_at->first;
    } else {
      // lo may jump past hi here. For one record at bytes 0 to 100 with seq 0 and `before` 5, hi
      // halves from 100 down to 1, then mid 0 finds the record and lo becomes 100, the right end.
      lo = found_at->second;
    }
  }
  return lo;
}

}  // namespace

// The enum value is the index into kImageNames, so both must keep the same order and length;
// parse_image_filter relies on it in the other direction.
std::string_view name(ImageFilter f) { return kImageNames[static_cast<size_t>(f)]; }

// The match is exact and case-sensitive: "gone" is found, "Gone" gives nullopt.
std::optional<ImageFilter> parse_image_filter(std::string_view word) {
  for (size_t i = 0; i < std::size(kImageNames); ++i) {
    if (kImageNames[i] == word) return static_cast<ImageFilter>(i);
  }
  return std::nullopt;
}

// Text and the ts and seq bounds are left out on purpose, since this result decides whether
// observer notices are rejected.
bool Filter::has_field_filter() const {
  return decision || enforced || reason || surface || mode || image;
}

bool Filter::empty() const {
  return !text && !has_field_filter() && !since && !until && !before && !after;
}

// An unset field prints as "-" under its own label, so `before` 5 and `after` 5 give different
// strings.
std::string Filter::render() const {
  auto opt = [](const auto& v, auto show) -> std::string {
    return v ? show(*v) : std::string("-");
  };
  auto num = [](auto v) { return fmt::format("{}", v); };
  return fmt::format(
      "text={} decision={} enforced={} reason={} surface={} mode={} since={} until={} before={} "
      "after={} image={}",
      opt(text, [](const std::string& t) { return ostrem_platform::quote_debug(t); }),
      opt(decision,
          [](Decision d) { return std::string(ostrem_core::policy::serialized_name(d)); }),
      opt(enforced, [](bool b) { return std::string(b ? "true" : "false"); }),
      opt(reason,
          [](ostrem_proto::Reason r) {
            return std::string(ostrem_core::engine::serialized_name(r));
          }),
      opt(surface,
          [](ostrem_proto::Surface s) {
            return std::string(ostrem_core::policy::serialized_name(s));
          }),
      opt(mode,
          [](ostrem_proto::Mode m) {
            return std::string(ostrem_core::policy::serialized_name(m));
          }),
      opt(since, num), opt(until, num), opt(before, num), opt(after, num),
      opt(image, [](ImageFilter f) { return std::string(name(f)); }));
}

void write(Emitter& w, const LoggedEvent& e) {
  w.begin_object();
  // The seq is written into the same object before the event's members, so it comes first and the
  // event is not nested.
  w.member("seq", e.seq);
  ostrem_proto::write_members(w, e.event);
  w.end_object();
}

void write(Emitter& w, const Search& s) {
  w.begin_object();
  w.member("scanned", s.scanned);
  w.member("truncated", s.truncated);
  w.member("complete", s.complete);
  w.member("next_before", s.next_before);
  w.key("events");
  w.begin_array();
  for (const auto& e : s.events) write(w, e);
  w.end_array();
  w.end_object();
}

// The tree is built by running the same writer, so the streamed and the tree form cannot drift
// apart.
Json to_json(const LoggedEvent& e) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, e); });
}

Json to_json(const Search& s) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, s); });
}

std::string lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII text skips the conversion to UTF-16 and back; the root locale changes only A to Z
  // in that range, so both paths agree.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // ICU takes a 32-bit length, so the input is capped at INT32_MAX bytes before the cast, which
  // could otherwise turn negative.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(
      text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX))));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string search_line(uint64_t seq, const EnforcementEvent& e) {
  using ostrem_core::policy::serialized_name;
  const std::string& path = e.subject.path;
  std::string windows;
  // A Windows path is put in the line a second time with forward slashes, so a query written with
  // either separator finds it.
  if (ostrem_core::policy::is_windows_path(path)) {
    windows = path;
    std::replace(windows.begin(), windows.end(), '\\', '/');
  }
  const std::string_view reason = ostrem_core::engine::serialized_name(e.reason);
  std::string reason_words(reason);
  // The reason also appears with spaces, so both "default_deny" and "default deny" match.
  std::replace(reason_words.begin(), reason_words.end(), '_', ' ');
  std::string_view outcome;
  // The observer test must come first: a notice with a Deny decision would otherwise read
  // "blocked" or "would block" and turn up in searches for blocked events.
  if (ostrem_proto::is_observer(e)) {
    outcome = "observer status";
  } else if (e.decision == Decision::Allow) {
    outcome = "allowed";
  } else {
    outcome = e.enforced ? "blocked" : "would block";
  }
  std::string_view image_word;
  switch (util::identity(e)) {
    case util::IdentityClass::Unidentified:
      image_word = "unidentified";
      break;
    case util::IdentityClass::Gone:
      image_word = "image gone";
      break;
    case util::IdentityClass::Replaced:
      image_word = "image_replaced";
      break;
    // The other identity classes add no word and leave their slot empty.
    default:
      break;
  }
  const auto cause = util::unidentified_cause(e);
  // Absent values still keep their separating space, so the layout has the same fifteen slots for
  // each event and missing ones show as runs of spaces. The whole line is lower-cased at the end,
  // labels and values alike.
  const std::string line = fmt::format(
      "{} {} {} {} {} {} {} {} {} {} {} {} {} seq {} v{}", path, windows,
      serialized_name(e.surface), e.rule_id.value_or(""), reason, reason_words,
      e.subject.sha256_hex.value_or(""), e.subject.publisher.value_or(""),
      e.image && e.image->file_id ? std::string_view(*e.image->file_id) : std::string_view(),
      serialized_name(e.mode), outcome, image_word,
      cause ? std::string_view(*cause) : std::string_view(), seq, e.policy_version);
  return lower(line);
}

std::vector<LoggedEvent> recent_events(const fs::path& data_dir, size_t limit) {
  std::deque<LoggedEvent> collected;
  uint64_t read = 0;
  // Newest first, straight from the directory: a listing of every segment would cost memory
  // in their number, though a few newest ones are read.
  (void)ostrem_log::visit_in_order(
      data_dir / "events.log", 0, ostrem_log::From::Newest, [&](const fs::path& segment) {
        // Whether more is wanted; once not, the visit stops at the segment just read rather
        // than at the next one, which it would have to find in the directory first.
        auto more = [&] { return collected.size() < limit && read < kWindow; };
        auto tail = ostrem_ctl::verify::read_tail(segment, kListTail);
        // A segment whose tail cannot be read adds nothing to the count of bytes, and the visit
        // moves on to older ones.
        if (!tail) return more();
        std::vector<LoggedEvent> here;
        std::string_view text = *tail;
        while (!text.empty()) {
          const size_t nl = text.find('\n');
          std::string_view line = text.substr(0, nl);
          // A last line without a newline is still parsed; the text then becomes empty and ends
          // the loop.
          text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
          line = ostrem_platform::trim_unicode_space(line);
          if (line.empty()) continue;
          if (auto s = log_lines::parse_seq_line(line))
            here.push_back({s->seq, std::move(s->event)});
        }
        // This segment is older than those already collected, so its events go in front as a
        // block, which keeps the whole deque in ascending seq.
        collected.insert(collected.begin(), std::make_move_iterator(here.begin()),
                         std::make_move_iterator(here.end()));
        read += tail->size();
        return more();
      },
      ostrem_log::Empty::Skip);  // an empty archive holds no event
  while (collected.size() > limit) collected.pop_front();
  return {std::make_move_iterator(collected.begin()), std::make_move_iterator(collected.end())};
}

Search search_events(const fs::path& data_dir, const Filter& filter, size_t limit,
                     uint64_t window) {
  uint64_t budget = window;
  bool complete = true, truncated = false;
  Search out;
  std::deque<LoggedEvent> collected;
  std::optional<uint64_t> smallest;
  const bool field_filter = filter.has_field_filter();

  // Step 9: every segment visited, or the after bound reached.
  auto finish_all = [&]() {
    // Matches were dropped, so the next page must start below the oldest one kept. Continuing from
    // the smallest seq scanned would skip the dropped ones.
    if (truncated) {
      out.truncated = true;
      out.complete = complete;
      if (!collected.empty()) out.next_before = collected.front().seq;
    } else if (!complete) {
      // Nothing was dropped but part of the log went unread, so paging continues below the oldest
      // record parsed. If none was parsed, there is no seq to continue from.
      out.next_before = smallest;
    } else {
      out.complete = true;
    }
  };
  // Step 10: the limit reached or the budget spent with segments left.
  auto finish_early = [&]() {
    out.complete = false;
    // A full page counts as truncated even if no match was dropped, because the unread segments
    // may hold more.
    if (collected.size() >= limit || truncated) {
      out.truncated = true;
      if (!collected.empty()) out.next_before = collected.front().seq;
    } else {
      out.next_before = smallest;
    }
  };

  // Newest first, straight from the directory: a listing of every segment would cost memory in
  // their number. Empty archives, which hold no event, are passed over unopened.
  bool finished = false;
  bool newest = true;
  auto visit = [&](const fs::path& path) -> bool {
    // Tested on entering a segment, so a limit filled exactly by the oldest segment does not end
    // the search early and the reply can still be complete.
    if (collected.size() >= limit || budget == 0) {
      finish_early();
      finished = true;
      return false;
    }
    const bool first = std::exchange(newest, false);

    // Looks at the first line only. If its record is at or past `before`, so are all later ones,
    // and the segment is passed over without spending budget. When that line does not parse,
    // end_before decides instead.
    if (filter.before && !first) {
      if (auto probe = ostrem_connector::open_regular(path); probe && *probe) {
        std::optional<uint64_t> first_seq;
        (void)log_lines::for_each_line((*probe)->get(), [&](std::string_view line, size_t) {
          if (auto s = log_lines::parse_seq_line(log_lines::trim_ascii(line))) first_seq = s->seq;
          return false;
        });
        if (first_seq && *first_seq >= *filter.before) return true;
      }
    }

    auto opened = ostrem_connector::open_regular(path);
    if (!opened || !*opened) return true;
    const int fd = (*opened)->get();
    struct stat st {};
    std::optional<uint64_t> end;
    // If fstat fails, end stays unset and the segment is read forward from its start until the
    // budget runs out.
    if (::fstat(fd, &st) == 0) end = static_cast<uint64_t>(st.st_size);
    if (end && filter.before) {
      end = end_before(fd, *end, *filter.before);
      // end_before leaves the descriptor wherever its last probe stopped, so it must be rewound
      // before reading.
      if (::lseek(fd, 0, SEEK_SET) == -1) {
        complete = false;
        return true;
      }
    }
    bool from_start = true;
    bool skip_first = false;
    uint64_t pos = 0;
    // Only the last `budget` bytes before end are read. With end 84000 and budget 4000, reading
    // starts at 80000.
    if (end && *end > budget) {
      pos = *end - budget;
      if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) == -1) {
        complete = false;
        return true;
      }
      from_start = false;
      // The start offset can fall inside a line, so the first line is dropped, though its bytes
      // are charged. If it was whole, its seq is below those scanned and the next page can reach
      // it.
      skip_first = true;
    }
    bool after_reached = false;
    std::deque<LoggedEvent> matches;
    (void)log_lines::for_each_line(fd, [&](std::string_view line, size_t n) {
      // Stops at the first record at or past `before`, and also keeps out lines appended after the
      // size was taken.
      if (end && pos >= *end) return false;
      pos += n;
      if (n > budget) {  // the budget ends inside this line: it is cut
        budget = 0;
        return false;
      }
      budget -= n;
      if (skip_first) {
        skip_first = false;
        return budget > 0;
      }
      auto s = log_lines::parse_seq_line(log_lines::trim_ascii(line));
      if (s) {
        // Counts each parsed record, including those the filter rejects.
        ++out.scanned;
        smallest = smallest ? std::min(*smallest, s->seq) : s->seq;
        // Reading goes on after the bound is met, because the records above it come later in the
        // same segment.
        if (filter.after && s->seq <= *filter.after) after_reached = true;
        if (!rejects(filter, field_filter, *s)) {
          // Keeps the newest `limit` matches of this segment by dropping the oldest, which bounds
          // memory for a filter that matches nearly everything.
          if (matches.size() >= limit) {
            matches.pop_front();
            truncated = true;
          }
          matches.push_back({s->seq, std::move(s->event)});
        }
      }
      return budget > 0;
    });
    // The skipped start of the segment leaves the search incomplete, unless a record at or below
    // `after` was seen: what lies before it is then out of bounds anyway.
    if (!from_start && !after_reached) complete = false;
    // Newer segments have first claim on the limit. With limit 5, 3 collected and 4 matches here,
    // the 2 oldest matches are dropped and 2 kept.
    if (matches.size() + collected.size() > limit) {
      truncated = true;
      while (!matches.empty() && matches.size() + collected.size() > limit) matches.pop_front();
    }
    collected.insert(collected.begin(), std::make_move_iterator(matches.begin()),
                     std::make_move_iterator(matches.end()));
    // Older segments hold only smaller seqs, so the search ends here as if each had been visited.
    if (after_reached) {
      finish_all();
      finished = true;
      return false;
    }
    return true;
  };
  const auto visited = ostrem_log::visit_in_order(
      data_dir / "events.log", 0, ostrem_log::From::Newest, visit, ostrem_log::Empty::Skip);
  // Runs when the visit ended without a verdict from the callback, so the reply's flags are set
  // exactly once.
  if (!finished) {
    // A listing that failed part way leaves older segments unread.
    if (!visited) complete = false;
    finish_all();
  }
  while (collected.size() > limit) collected.pop_front();
  out.events.assign(std::make_move_iterator(collected.begin()),
                    std::make_move_iterator(collected.end()));
  return out;
}

}  // namespace ostrem_ctl::search
