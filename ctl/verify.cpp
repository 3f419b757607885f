#include "ctl/verify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "connector/files.hpp"
#include "ctl/replay_state.hpp"
#include "ctl/util.hpp"
#include "log/record.hpp"
#include "log/verify.hpp"
#include "platform/cli_driver.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "platform/text.hpp"
#include "proto/records.hpp"

namespace ostrem_ctl::verify {

using ostrem_log::ChainState;
using ostrem_log::Checkpoint;
using ostrem_log::Hash32;
using ostrem_log::SegmentInfo;
using ostrem_platform::Error;
using ostrem_platform::Result;
using Json = nlohmann::ordered_json;
using steady = std::chrono::steady_clock;

thread_local std::optional<uint64_t> INLINE_BUDGET;
thread_local bool SPAWN_WALKS = true;

namespace {

constexpr uint64_t kSmallTail = 65536;
constexpr uint64_t kLargeTail = 524288;
constexpr size_t kSummaryPathChars = 256;

// One segment as the cache compares it: the listing's metadata and the change stamp.
struct SegKey {
  SegmentInfo info;
  std::optional<util::PathStamp> stamp;
  bool operator==(const SegKey&) const = default;
};

SegKey seg_key(SegmentInfo info) {
  auto stamp = util::path_stamp(info.path);
  return {std::move(info), std::move(stamp)};
}

// The key of a listed segment: its change stamp is taken from the status the listing saw, so
// it describes the file the walk reads (equal to util::path_stamp of an unchanged file).
SegKey seg_key(const ostrem_log::ListedSegment& seg) {
  return {seg.info, util::stamp_of(seg.status)};
}

// The walk of one segment: its key, where the chain stood at its start and its end.
struct SegDone {
  SegKey key;
  ChainState start;
  ChainState end;
  uint64_t records = 0;
  bool attested = false;
  bool torn = false;
};

// The cached verification of one log.
struct Walked {
  std::vector<SegKey> keys;
  std::optional<Checkpoint> base;
  steady::time_point full_at;
  Chain chain;
  std::vector<SegDone> done;
};

struct VerifyCache {
  std::map<std::string, Walked> walked;  // by active-file path
  std::set<std::string> background;
};

std::mutex VERIFIED_MU;
VerifyCache& cache() {
  static VerifyCache* c = new VerifyCache();  // lives for the process: detached walks use it
  return *c;
}

std::mutex VOUCHED_MU;
std::vector<fs::path>& vouched_list() {
  static auto* v = new std::vector<fs::path>();
  return *v;
}

std::mutex HOOKS_MU;
testing::Clock& clock_fn() {
  static auto* c = new testing::Clock();
  return *c;
}
std::function<void(const fs::path&)>& background_hook() {
  static auto* h = new std::function<void(const fs::path&)>();
  return *h;
}

steady::time_point now() {
  std::lock_guard lock(HOOKS_MU);
  return clock_fn() ? clock_fn()() : steady::now();
}

fs::path active_of(const fs::path& data) { return data / "events.log"; }

bool is_vouched(const fs::path& data) {
  std::lock_guard lock(VOUCHED_MU);
  for (const auto& v : vouched_list())
    if (v.compare(data) == 0) return true;
  return false;
}

// The outcome of one walk, and the segments it went through.
struct WalkResult {
  Chain chain;
  std::vector<SegDone> done;
};

// Walks the segments of `listed` (keyed `segs`) in order from the base's chain start, taking
// unchanged sealed segments from `cached` without reading them.
WalkResult walk_from(const ostrem_log::LogListing& listed, const std::vector<SegKey>& segs,
                     const std::vector<SegDone>& cached, bool vouched) {
  WalkResult out;
  const std::optional<Checkpoint>& base = listed.base;
  auto start = ostrem_log::chain_start(base);
  if (!start) {
    out.chain = Chain::tampered(start.error().one_line());
    return out;
  }
  ChainState at = *start;
  uint64_t records = 0;
  bool attested = false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const SegKey& key = segs[i];
    SegDone d{key, at, at, 0, false, false};
    if (!key.info.active && i < cached.size() && cached[i].key == key && cached[i].start == at) {
      d = cached[i];
    } else {
      auto end = ostrem_log::verify_segment(listed.segments[i], at, base);
      if (!end) {
        std::string msg = end.error().error.one_line();
        out.chain = end.error().missing && i == 0 ? Chain::truncated(std::move(msg))
                                                  : Chain::tampered(std::move(msg));
        return out;
      }
      d.end = {end->head, end->next_seq};
      d.records = end->records;
      d.attested = end->attested;
      d.torn = end->torn;
    }
    at = d.end;
    records += d.records;
    attested = attested || d.attested;
    out.done.push_back(std::move(d));
  }
  if (base) {
    if (records == 0) {
      out.chain = Chain::truncated(fmt::format(
          "checkpoint at seq {} but no record is retained after it (truncated)", base->seq));
      return out;
    }
    if (!attested && !vouched) {
      out.chain = Chain::tampered(fmt::format(
          "checkpoint at seq {} is not attested by a checkpoint record in the chain (forged base)",
          base->seq));
      return out;
    }
  }
  out.chain = Chain::intact(at.seq);
  return out;
}

std::vector<SegKey> keys_of(std::vector<SegmentInfo> infos) {
  std::vector<SegKey> keys;
  keys.reserve(infos.size());
  for (auto& s : infos) keys.push_back(seg_key(std::move(s)));
  return keys;
}

std::vector<SegKey> keys_of(const ostrem_log::LogListing& listed) {
  std::vector<SegKey> keys;
  keys.reserve(listed.segments.size());
  for (const auto& s : listed.segments) keys.push_back(seg_key(s));
  return keys;
}

// A walk that settled: its outcome, and the listing it went over.
struct Settled {
  WalkResult walk;
  std::vector<SegKey> keys;
  std::optional<Checkpoint> base;
};

// Walks `first` under ostrem_log::walk_settled: a fault found while a writer rotated or pruned
// beside the walk is walked again over a fresh listing, and reported only over a listing that
// did not change. A listing that keeps failing is reported as tampering with its error. `reuse`
// (segments walked under `reuse_base`) serves listings under that same base only.
Settled settled_walk(const fs::path& active, Result<ostrem_log::LogListing> first,
                     const std::vector<SegDone>& reuse, const std::optional<Checkpoint>& reuse_base,
                     bool vouched) {
  Settled out;
  const std::vector<SegDone> none;
  auto walked = ostrem_log::walk_settled(
      active, std::move(first),
      [&](const ostrem_log::LogListing& listed) -> std::expected<void, ostrem_log::SegmentError> {
        out.keys = keys_of(listed);
        out.base = listed.base;
        out.walk = walk_from(listed, out.keys, listed.base == reuse_base ? reuse : none, vouched);
        if (out.walk.chain.kind == Chain::Kind::Intact) return {};
        return std::unexpected(Error(out.walk.chain.message));
      });
  // The last failure is the walk's own (with its kind) or that of a listing.
  if (!walked && walked.error().error.one_line() != out.walk.chain.message)
    out = Settled{{Chain::tampered(walked.error().error.one_line()), {}}, {}, std::nullopt};
  return out;
}

// A listing of the log, listed again while it catches a writer half way (bounded).
Result<ostrem_log::LogListing> listing_of(const fs::path& active) {
  auto listed = ostrem_log::open_listing(active);
  for (int n = 1; !listed && n < ostrem_log::kSettleWalks; ++n)
    listed = ostrem_log::open_listing(active);
  return listed;
}

// Walks (settled) and stores the result under the lock. `full_at` is the time the new entry
// keeps.
Chain walk_and_store(const std::string& active, ostrem_log::LogListing listed,
                     const std::vector<SegDone>& reuse, bool vouched, steady::time_point full_at) {
  const std::optional<Checkpoint> reuse_base = listed.base;
  Settled r = settled_walk(fs::path(active), std::move(listed), reuse, reuse_base, vouched);
  std::lock_guard lock(VERIFIED_MU);
  auto& map = cache().walked;
  if (map.size() >= kCacheEntries && !map.contains(active)) map.clear();
  map[active] = Walked{std::move(r.keys), std::move(r.base), full_at, r.walk.chain,
                       std::move(r.walk.done)};
  return r.walk.chain;
}

bool young(const Walked& w, steady::time_point t) { return t - w.full_at < kFullWalkEvery; }

}  // namespace

void vouch(const fs::path& data) {
  std::lock_guard lock(VOUCHED_MU);
  vouched_list().push_back(data);
}

Verified verify_log(const fs::path& data) {
  const fs::path active = active_of(data);
  const bool vouched = is_vouched(data);

  if (!INLINE_BUDGET)
    return {settled_walk(active, ostrem_log::open_listing(active), {}, std::nullopt, vouched)
                .walk.chain,
            true};

  auto listed = listing_of(active);
  if (!listed) return {Chain::tampered(listed.error().one_line()), true};
  const std::optional<Checkpoint> base = listed->base;
  std::vector<SegKey> keys = keys_of(*listed);
  const std::string key = active.string();
  const steady::time_point t = now();

  std::optional<Chain> remembered;
  bool current = false;
  bool full = true;
  steady::time_point full_at = t;
  std::vector<SegDone> reuse;
  {
    std::lock_guard lock(VERIFIED_MU);
    auto it = cache().walked.find(key);
    if (it != cache().walked.end()) {
      const Walked& w = it->second;
      const bool same_base = w.base == base;
      current = same_base && w.keys == keys;
      if (current && young(w, t)) return {w.chain, true};
      remembered = w.chain;
      if (same_base) reuse = w.done;
      full = !young(w, t);
      if (!full) full_at = w.full_at;
    }
  }
  if (full) reuse.clear();

  uint64_t bytes = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const SegKey& k = keys[i];
    const bool cached = !k.info.active && i < reuse.size() && reuse[i].key == k;
    if (full || !cached) bytes += k.info.size;
  }

  if (*INLINE_BUDGET >= bytes) {
    *INLINE_BUDGET -= bytes;
    return {walk_and_store(key, std::move(*listed), reuse, vouched, full_at), true};
  }

  std::lock_guard lock(VERIFIED_MU);
  auto& running = cache().background;
  if (SPAWN_WALKS && running.size() < kBackgroundWalks && !running.contains(key)) {
    running.insert(key);
    try {
      std::thread([key, l = std::move(*listed), reuse, vouched, full_at]() mutable {
        std::function<void(const fs::path&)> hook;
        {
          std::lock_guard hl(HOOKS_MU);
          hook = background_hook();
        }
        if (hook) hook(fs::path(key));
        walk_and_store(key, std::move(l), reuse, vouched, full_at);
        std::lock_guard done(VERIFIED_MU);
        cache().background.erase(key);
      }).detach();
    } catch (const std::system_error&) {
      running.erase(key);
    }
  }
  if (remembered) return {*remembered, current};
  return {Chain::pending(), false};
}

bool chain_settled(const fs::path& data) {
  const fs::path active = active_of(data);
  auto base = ostrem_log::load_base(active);
  if (!base) return true;
  auto listed = ostrem_log::segments(active);
  if (!listed || listed->empty()) return true;
  std::vector<SegKey> keys = keys_of(std::move(*listed));
  const steady::time_point t = now();
  std::lock_guard lock(VERIFIED_MU);
  auto it = cache().walked.find(active.string());
  if (it == cache().walked.end()) return false;
  const Walked& w = it->second;
  return w.keys == keys && w.base == *base && young(w, t);
}

std::optional<BaseOut> log_base(const fs::path& data) {
  auto base = ostrem_log::load_base(active_of(data));
  if (!base || !*base) return std::nullopt;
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
  const uint64_t from = size > window ? size - window : 0;
  std::string buf(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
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
  auto last = text.rfind('\n');
  text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  if (size > window) {
    auto first = text.find('\n');
    text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  }
  return ostrem_platform::utf8_lossy(text);
}

namespace {

bool blank(std::string_view text) { return ostrem_platform::trim_unicode_space(text).empty(); }

// The lines of a text, line feeds removed.
std::vector<std::string_view> lines_of(std::string_view text) {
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
    i += c ? c->len : 1;
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string summary_of(const ostrem_proto::EnforcementEvent& e) {
  using namespace ostrem_core;
  const std::string what = e.enforced ? "BLOCKED" : upper(policy::serialized_name(e.decision));
  return fmt::format("{} {} {} ({}, {} mode, policy v{})", what, policy::serialized_name(e.surface),
                     cut_chars(util::sanitize(e.subject.path), kSummaryPathChars),
                     engine::serialized_name(e.reason), policy::serialized_name(e.mode),
                     e.policy_version);
}

bool observer_text_ok(std::string_view s) {
  if (s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == ':'; });
}

}  // namespace

std::optional<LastEvent> newest_decision(std::string_view tail) {
  const auto lines = lines_of(tail);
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
    if (it->find("<observer>") == std::string_view::npos) continue;
    auto e = line_event(*it);
    if (!e || !ostrem_proto::is_observer(*e)) continue;
    const std::string& text = *e->image->unidentified;
    if (text != "observer_recovered" && !text.starts_with("observer_unavailable:")) continue;
    if (!observer_text_ok(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::string newest_tail(const std::vector<fs::path>& segments) {
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    auto tail = read_tail(*it, kSmallTail);
    if (!tail || blank(*tail)) tail = read_tail(*it, kLargeTail);
    if (tail && !blank(*tail)) return std::move(*tail);
  }
  return {};
}

std::optional<std::string_view> tail_platform(std::string_view tail) {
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

std::optional<std::string_view> log_platform(const std::vector<fs::path>& segments,
                                             std::string_view tail) {
  if (auto p = tail_platform(tail)) return p;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    auto t = read_tail(*it, kLargeTail);
    if (t && !blank(*t)) return tail_platform(*t);
  }
  return std::nullopt;
}

LogOut inspect_log(const fs::path& data, uint64_t high_water) {
  LogOut out;
  auto listed = ostrem_log::segment_paths(active_of(data));
  std::vector<fs::path> segs = listed ? std::move(*listed) : std::vector<fs::path>{};
  if (segs.empty()) {
    if (high_water == 0) {
      out.integrity = "absent";
    } else {
      out.integrity = "truncated";
      out.error = fmt::format("log missing but high-water mark is {}", high_water);
    }
    return out;
  }
  const std::string tail = newest_tail(segs);
  out.platform = log_platform(segs, tail);
  out.last_event = newest_decision(tail);

  const Verified v = verify_log(data);
  switch (v.chain.kind) {
    case Chain::Kind::Intact:
      out.base = log_base(data);
      out.records = v.chain.next;
      if (v.chain.next < high_water && v.current) {
        out.integrity = "truncated";
        out.error =
            fmt::format("{} record(s) on disk but high-water mark is {}", v.chain.next, high_water);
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
      break;
  }
  out.observer = observer_state(tail);
  out.present = true;
  return out;
}

// ---- output

namespace {
template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
template <typename T>
Json opt_obj(const std::optional<T>& v) {
  return v ? to_json(*v) : Json(nullptr);
}
}  // namespace

Json to_json(const LastEvent& v) {
  Json j = Json::object();
  j["ts"] = v.ts;
  j["summary"] = v.summary;
  return j;
}

Json to_json(const BaseOut& v) {
  Json j = Json::object();
  j["seq"] = v.seq;
  j["pruned_at"] = v.pruned_at;
  return j;
}

Json to_json(const LogOut& v) {
  Json j = Json::object();
  j["present"] = v.present;
  j["records"] = v.records;
  j["integrity"] = v.integrity;
  j["error"] = opt(v.error);
  j["last_event"] = opt_obj(v.last_event);
  j["base"] = opt_obj(v.base);
  return j;
}

Json verify_out(const LogOut& log, uint64_t high_water) {
  Json j = Json::object();
  j["integrity"] = log.integrity;
  j["records"] = log.records;
  j["high_water"] = high_water;
  j["base"] = opt_obj(log.base);
  j["error"] = opt(log.error);
  return j;
}

Result<void> verify_log_command(const fs::path& data, bool trust_base, bool json) {
  if (trust_base) vouch(data);
  if (auto ok = util::require_dir(data, "data dir"); !ok) return ostrem_platform::fail(ok.error());
  const uint64_t high_water = status::log_hwm(data);
  LogOut log = inspect_log(data, high_water);
  if (log.integrity == "absent") log.error = "no event log (nothing to verify)";
  if (json) {
    auto text = ostrem_platform::json::dump_indented(verify_out(log, high_water));
    if (!text) return ostrem_platform::fail(std::move(text.error()));
    if (auto w = ostrem_platform::cli::write_stdout(*text + "\n"); !w) return w;
    // Exit status 1 with the same report as the text form, on standard error.
    if (log.error)
      return ostrem_platform::fail("event log {}: {}", upper(log.integrity), *log.error);
    return {};
  }
  if (log.integrity == "ok") {
    std::string out =
        fmt::format("event log OK \u2013 {} record(s) verified, chain intact (high-water {})\n",
                    log.records, high_water);
    if (log.base)
      out += fmt::format(
          "pruned: records before seq {} removed {} ({})\n", log.base->seq,
          status::fmt_ts(log.base->pruned_at),
          trust_base ? "base vouched by --trust-base" : "checkpoint attested in the chain");
    return ostrem_platform::cli::write_stdout(out);
  }
  if (!log.error) return {};
  return ostrem_platform::fail("event log {}: {}", upper(log.integrity), *log.error);
}

namespace testing {

void set_clock(Clock clock) {
  std::lock_guard lock(HOOKS_MU);
  clock_fn() = std::move(clock);
}

void set_background_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(HOOKS_MU);
  background_hook() = std::move(hook);
}

size_t background_walks() {
  std::lock_guard lock(VERIFIED_MU);
  return cache().background.size();
}

void reset() {
  {
    std::lock_guard lock(VERIFIED_MU);
    cache().walked.clear();
  }
  std::lock_guard lock(VOUCHED_MU);
  vouched_list().clear();
}

}  // namespace testing

}  // namespace ostrem_ctl::verify
