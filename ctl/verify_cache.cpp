#include "ctl/verify_cache.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ctl/single_flight.hpp"
#include "ctl/util.hpp"
#include "log/record.hpp"
#include "log/verify.hpp"
#include "platform/error.hpp"

#include "platform/memory_reserve.hpp"
#include "platform/thread.hpp"
namespace ostrem_ctl::verify {

using ostrem_log::ChainState;
using ostrem_log::Checkpoint;
using ostrem_log::SegmentInfo;
using ostrem_platform::Error;
using ostrem_platform::Result;
using steady = std::chrono::steady_clock;

namespace {

// One segment as the cache compares it: the listing's record of it, which names it by number
// and holds, beside its device, size and times, the parts of its change stamp (util::PathStamp:
// inode, size, modification and change times, mode) as the listing saw them, so that it
// describes the file the walk reads. A fixed size, no path.
struct SegKey {
  SegmentInfo info;
  bool operator==(const SegKey&) const = default;
};

// The walk of one segment: its key, where the chain stood at its start and its end.
struct SegDone {
  SegKey key;
  ChainState start;
  ChainState end;
  uint64_t records = 0;
  bool attested = false;
  bool torn = false;
  uint64_t offset = 0;  // where the walk stopped in the file (past its last complete line)
  uint64_t lines = 0;   // complete lines up to there
  // The SHA-256 of the bytes before `offset`, kept by a walk of the active file: a later walk
  // of the same file resumes at `offset` only once those bytes digest the same again.
  std::optional<ostrem_log::Hash32> digest;
};

// Whether the sealed segment keyed `key` at position `i` is unchanged since the walk `cached`
// (same position, equal key). Its cached walk is reused only when it also started where the
// chain now stands; until the walk reaches it, an unchanged segment is counted as not read.
bool unchanged(const SegKey& key, size_t i, const std::vector<SegDone>& cached) {
  return !key.info.active && i < cached.size() && cached[i].key == key;
}

// The walk of the segment keyed `key` at position `i` may resume where the walk `cached`
// stopped there when that walk kept the digest of the bytes it covered (it read the file as the
// active file), the file is the same one (device and inode: a writer appends to it and seals it
// into an archive by renaming it) and not shorter than those bytes, and the chain reaches it as
// it did then. Nothing is taken on trust: the resumed walk reads those bytes again and compares
// their digest before it walks what follows, and walks the file whole when they changed. None
// otherwise: the segment is walked whole.
const SegDone* resumable(const SegKey& key, size_t i, const std::vector<SegDone>& cached,
                         const std::optional<ChainState>& at) {
  if (i >= cached.size()) return nullptr;
  const SegDone& d = cached[i];
  if (!d.digest || d.offset == 0 || !d.key.info.same_file(key.info) || key.info.size < d.offset)
    return nullptr;
  if (at && !(d.start == *at)) return nullptr;
  return &d;
}

// Budget bytes a resume from `from` of the segment keyed `key` costs: the bytes before the
// resume point digested again (at their share), the rest walked.
uint64_t resume_cost(const SegKey& key, const SegDone& from) {
  return reread_cost(from.offset) + (key.info.size - from.offset);
}

// What a walk costs: the budget bytes it takes and the files it opens.
struct Cost {
  uint64_t bytes = 0;
  uint64_t files = 0;
};

// Whether a walk reads the segment from its file: every segment but an archive listed with no
// bytes, which holds no record and is not opened.
bool opened(const SegmentInfo& s) { return s.active || s.size > 0; }

// The cost of a walk of the segments `segs` when it takes what it can from `cached` (counting a
// cached segment as taken, and a resume as possible, even before the walk shows the chain
// reaches it so).
Cost cost_to_walk(const std::vector<SegmentInfo>& segs, const std::vector<SegDone>& cached) {
  Cost cost;
  for (size_t i = 0; i < segs.size(); ++i) {
    const SegKey key{segs[i]};
    if (unchanged(key, i, cached)) continue;
    const SegDone* from = resumable(key, i, cached, std::nullopt);
    cost.bytes += from ? resume_cost(key, *from) : key.info.size;
    if (opened(key.info)) ++cost.files;
  }
  return cost;
}

// The cost of a walk of every segment.
Cost cost_of_all(const std::vector<SegmentInfo>& segs) {
  Cost cost;
  for (const SegmentInfo& s : segs) {
    cost.bytes += s.size;
    if (opened(s)) ++cost.files;
  }
  return cost;
}

// A walk's record of the segments it went through, shared by the cache entry and the walks
// that reuse it (never copied).
using DoneList = std::shared_ptr<const std::vector<SegDone>>;

const std::vector<SegDone>& done_of(const DoneList& d) {
  static const auto* none = new std::vector<SegDone>();
  return d ? *d : *none;
}

// The cached verification of one log. The keys of the segments it was computed from are those
// of `done` (one per segment walked, in order), then `rest`: the segments after the one a
// fault stopped the walk in, that one included.
struct Walked {
  DoneList done;
  std::vector<SegKey> rest;
  std::optional<Checkpoint> base;
  steady::time_point full_at;
  Chain chain;

  size_t keys() const { return done_of(done).size() + rest.size(); }
  const SegKey& key(size_t i) const {
    const std::vector<SegDone>& d = done_of(done);
    return i < d.size() ? d[i].key : rest[i - d.size()];
  }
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
// Signalled (under VERIFIED_MU) by each background walk as it leaves the background set.
std::condition_variable& walk_ended() {
  static auto* cv = new std::condition_variable();
  return *cv;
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
testing::SegmentWalk& segment_walk_fn() {
  static auto* w = new testing::SegmentWalk();
  return *w;
}
testing::ThreadStart& thread_start_fn() {
  static auto* t = new testing::ThreadStart();
  return *t;
}

// Walks one listed segment (from `resume`): the log library's walk, unless a test put its own
// in place.
std::expected<ostrem_log::SegmentEnd, ostrem_log::SegmentError> walk_segment(
    const ostrem_log::ListedSegment& segment, const ChainState& start,
    const std::optional<Checkpoint>& base, const ostrem_log::Resume& resume) {
  testing::SegmentWalk walk;
  {
    std::lock_guard lock(HOOKS_MU);
    walk = segment_walk_fn();
  }
  if (walk) return walk(segment, start, base, resume);
  return ostrem_log::verify_segment(segment, start, base, resume);
}

// The stack of a background walk's thread.
constexpr size_t kWalkStack = 2 * 1024 * 1024;

// Starts `body` on a detached thread, unless a test put its own start in place; false when no
// thread could be started (either may also throw, for want of memory).
bool start_thread(std::function<void()> body) {
  testing::ThreadStart start;
  {
    std::lock_guard lock(HOOKS_MU);
    start = thread_start_fn();
  }
  if (start) return start(std::move(body));
  return ostrem_platform::start_detached(kWalkStack, std::move(body)).has_value();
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
  // The walk stopped (its outcome pending) at a segment found changed before its resume point,
  // whose whole walk the budget could not cover.
  bool over_budget = false;
};

// Walks the segments of `listed` (keyed `segs`) in order from the base's chain start, taking
// unchanged sealed segments from `cached` without reading them and resuming the walk of the
// file a cached walk read as the active file where it stopped in it, once the bytes before
// that point are proven unchanged. A file changed before that point is walked again whole,
// from `spare` (bytes the walk may still read beyond what was counted for it; null: no bound).
WalkResult walk_from(const ostrem_log::LogListing& listed, const std::vector<SegDone>& cached,
                     bool vouched, uint64_t* spare) {
  WalkResult out;
  const std::vector<SegmentInfo>& segs = listed.segments;
  out.done.reserve(segs.size());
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
    const SegKey key{segs[i]};
    SegDone d{key, at, at, 0, false, false, 0, 0, std::nullopt};
    if (unchanged(key, i, cached) && cached[i].start == at) {
      d = cached[i];
    } else {
      // Only a walk of the active file keeps a digest: no other segment is resumed later.
      const ostrem_log::Resume whole{.keep_digest = key.info.active};
      ostrem_log::Resume resume = whole;
      if (const SegDone* from = resumable(key, i, cached, at))
        resume = {.offset = from->offset,
                  .lines = from->lines,
                  .digest = *from->digest,
                  .at = from->end,
                  .records = from->records,
                  .attested = from->attested,
                  .keep_digest = key.info.active};
      auto end = walk_segment(listed.segment(i), at, base, resume);
      if (!end && end.error().rewritten) {
        if (spare && *spare < key.info.size) {
          out.over_budget = true;
          out.chain = Chain::pending();
          return out;
        }
        if (spare) *spare -= key.info.size;
        end = walk_segment(listed.segment(i), at, base, whole);
      }
      if (!end) {
        std::string msg = end.error().error.one_line();
        if (end.error().unreadable)
          out.chain = Chain::unreadable(std::move(msg));
        else if (end.error().missing && i == 0)
          out.chain = Chain::truncated(std::move(msg));
        else
          out.chain = Chain::tampered(std::move(msg));
        return out;
      }
      d.end = {end->head, end->next_seq};
      d.records = end->records;
      d.attested = end->attested;
      d.torn = end->torn;
      d.offset = end->offset;
      d.lines = end->lines;
      d.digest = end->digest;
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

// A walk that settled: its outcome, and the listing it went over (the keys of the segments
// after the walked ones, and the base).
struct Settled {
  WalkResult walk;
  std::vector<SegKey> rest;
  std::optional<Checkpoint> base;
};

// Walks `first` under ostrem_log::walk_settled: a fault found while a writer rotated or pruned
// beside the walk is walked again over a fresh listing, and reported only over a listing that
// did not change. A listing that keeps failing is reported as tampering with its error. `reuse`
// (segments walked under `reuse_base`) serves listings under that same base only; `spare` as
// walk_from says (a walk that ran out of it ends there, pending, without listing again).
Settled settled_walk(const fs::path& active, Result<ostrem_log::LogListing> first,
                     const DoneList& reuse, const std::optional<Checkpoint>& reuse_base,
                     bool vouched, uint64_t* spare) {
  Settled out;
  auto walked = ostrem_log::walk_settled(
      active, std::move(first),
      [&](const ostrem_log::LogListing& listed) -> std::expected<void, ostrem_log::SegmentError> {
        out = Settled{};  // what a walk of an earlier listing left goes first
        out.base = listed.base;
        out.walk = walk_from(listed, listed.base == reuse_base ? done_of(reuse) : done_of({}),
                             vouched, spare);
        for (size_t i = out.walk.done.size(); i < listed.segments.size(); ++i)
          out.rest.push_back(SegKey{listed.segments[i]});
        if (out.walk.chain.kind == Chain::Kind::Intact || out.walk.over_budget) return {};
        return std::unexpected(Error(out.walk.chain.message));
      });
  // The last failure is the walk's own (with its kind) or that of a listing.
  if (!walked && walked.error().error.one_line() != out.walk.chain.message)
    out = Settled{{walked.error().unreadable ? Chain::unreadable(walked.error().error.one_line())
                                             : Chain::tampered(walked.error().error.one_line()),
                   {}},
                  {},
                  std::nullopt};
  return out;
}

// A listing of the log, listed again while it catches a writer half way (bounded).
Result<ostrem_log::LogListing> listing_of(const fs::path& active) {
  auto listed = ostrem_log::open_listing(active);
  for (int n = 1; !listed && n < ostrem_log::kSettleWalks; ++n)
    listed = ostrem_log::open_listing(active);
  return listed;
}

// Walks (settled) and stores the result under the lock. `reuse` (segments walked under
// `reuse_base`) serves a listing under that base only; `full_at` is the time the new entry
// keeps; `spare` as walk_from says. None when the walk ran out of `spare`.
std::optional<Chain> walk_and_store(const std::string& active,
                                    Result<ostrem_log::LogListing> listed, const DoneList& reuse,
                                    const std::optional<Checkpoint>& reuse_base, bool vouched,
                                    steady::time_point full_at, uint64_t* spare = nullptr) {
  Settled r = settled_walk(fs::path(active), std::move(listed), reuse, reuse_base, vouched, spare);
  if (r.walk.over_budget) return std::nullopt;
  // A walk that could not read the log concluded nothing: the next request walks again.
  if (r.walk.chain.kind == Chain::Kind::Pending) return r.walk.chain;
  auto done = std::make_shared<const std::vector<SegDone>>(std::move(r.walk.done));
  std::lock_guard lock(VERIFIED_MU);
  auto& map = cache().walked;
  if (map.size() >= kCacheEntries && !map.contains(active)) map.clear();
  map[active] =
      Walked{std::move(done), std::move(r.rest), std::move(r.base), full_at, r.walk.chain};
  return r.walk.chain;
}

bool young(const Walked& w, steady::time_point t) { return t - w.full_at < kFullWalkEvery; }

// Whether the first `count` keys of the entry `w` are those of the segments `segs`.
bool same_keys(const Walked& w, const std::vector<SegmentInfo>& segs, size_t count) {
  if (count > w.keys() || count > segs.size()) return false;
  for (size_t i = 0; i < count; ++i)
    if (!(w.key(i).info == segs[i])) return false;
  return true;
}

// Whether the fault the walk `w` ended in stands for the segments `segs` under the same base:
// it was found in a sealed segment that, like every segment before it, is unchanged, so a walk
// of the files as they are now ends in it too, however the log grew after it.
bool fault_stands(const Walked& w, const std::vector<SegmentInfo>& segs) {
  if (w.chain.kind != Chain::Kind::Tampered && w.chain.kind != Chain::Kind::Truncated) return false;
  const size_t at = done_of(w.done).size();  // the segment the walk stopped in
  if (at >= w.keys() || at >= segs.size() || segs[at].active) return false;
  return same_keys(w, segs, at + 1);
}

// Whether the entry `w` describes the log listed as `segs` under `base`.
bool describes(const Walked& w, const std::optional<Checkpoint>& base,
               const std::vector<SegmentInfo>& segs) {
  return w.base == base &&
         ((w.keys() == segs.size() && same_keys(w, segs, segs.size())) || fault_stands(w, segs));
}

// Starts the background walk of the log `key` (listed afresh by the walk) unless two run or one
// runs for it; a thread that cannot be started gives its slot back.
void start_background_walk(const std::string& key, DoneList reuse,
                           std::optional<Checkpoint> reuse_base, bool vouched,
                           steady::time_point full_at) {
  std::lock_guard lock(VERIFIED_MU);
  auto& running = cache().background;
  if (running.size() >= kBackgroundWalks || running.contains(key)) return;
  running.insert(key);
  try {
    const bool started = start_thread([key, reuse = std::move(reuse),
                                       reuse_base = std::move(reuse_base), vouched,
                                       full_at]() noexcept {
      // Nothing escapes the thread: a walk that fails (for want of memory) stores nothing,
      // so the log stays as it was in the cache and the next request tries again.
      try {
        std::function<void(const fs::path&)> hook;
        {
          std::lock_guard hl(HOOKS_MU);
          hook = background_hook();
        }
        if (hook) hook(fs::path(key));
        walk_and_store(key, listing_of(fs::path(key)), reuse, reuse_base, vouched, full_at);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrem-ctl: verifying %s in the background failed (%s)\n",
                     key.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "ostrem-ctl: verifying %s in the background failed\n", key.c_str());
      }
      {
        std::lock_guard done(VERIFIED_MU);
        cache().background.erase(key);
        walk_ended().notify_all();
      }
      // A shortage during the walk may have spent the memory reserve of a server.
      ostrem_platform::memory_reserve::replenish();
    });
    if (!started) running.erase(key);
  } catch (...) {
    // No thread (none could be made, or no memory for its state): no walk is running.
    running.erase(key);
  }
}

}  // namespace

void vouch(const fs::path& data) {
  std::lock_guard lock(VOUCHED_MU);
  vouched_list().push_back(data);
}

namespace {

// A verification within the caller's budget through the cache. `settled` tells whether the
// answer is the outcome of a walk that describes the files as listed now and needs no full walk
// yet (found in the cache, or walked and stored by this call), as chain_settled would say.
Verified verify_budgeted(const fs::path& active, Options opts, bool vouched, bool& settled) {
  settled = false;
  {
    // A log never walked whose walk runs in the background is "pending" until it is stored:
    // no listing of its files (which may be many) can change that answer.
    std::lock_guard lock(VERIFIED_MU);
    const std::string key = active.string();
    if (cache().background.contains(key) && !cache().walked.contains(key))
      return {Chain::pending(), false};
  }
  auto listed = listing_of(active);
  if (!listed) {
    // A listing that fails for want of resources says nothing of the log: not settled.
    const bool resources = ostrem_log::for_want_of_resources(listed.error().os_code());
    settled = !resources;
    return {resources ? Chain::unreadable(listed.error().one_line())
                      : Chain::tampered(listed.error().one_line()),
            true};
  }
  const std::optional<Checkpoint> base = listed->base;
  const std::vector<SegmentInfo>& segs = listed->segments;
  const std::string key = active.string();
  const steady::time_point t = now();

  // The outcome of the entry, when it still describes the log as it is now.
  std::optional<Chain> holds;
  bool full = true;
  steady::time_point last_full = t;
  DoneList reuse;
  {
    std::lock_guard lock(VERIFIED_MU);
    auto it = cache().walked.find(key);
    if (it != cache().walked.end()) {
      const Walked& w = it->second;
      if (describes(w, base, segs)) {
        if (young(w, t)) {
          settled = true;
          return {w.chain, true};
        }
        holds = w.chain;
      }
      if (w.base == base) reuse = w.done;
      full = !young(w, t);
      last_full = w.full_at;
    }
  }

  // A budget of a console request's size or less also bounds the files the call opens inline.
  const bool bound_files = *opts.budget <= kRequestBudget;
  auto within = [&](const Cost& c) {
    return *opts.budget >= c.bytes && (!bound_files || c.files <= kRequestFiles);
  };
  const Cost all = cost_of_all(segs);
  const Cost changed = cost_to_walk(segs, done_of(reuse));
  // A walk stored (not one that could not read the log) describes the files and is young.
  auto stored = [&](const Chain& c) {
    settled = c.kind != Chain::Kind::Pending;
    return Verified{c, true};
  };
  if (full && within(all)) {
    *opts.budget -= all.bytes;
    return stored(*walk_and_store(key, std::move(*listed), {}, base, vouched, t));
  }
  if (!full && within(changed)) {
    *opts.budget -= changed.bytes;
    // A file found changed before its resume point is walked whole from what is left of the
    // budget, else the log is over budget after all.
    if (auto c =
            walk_and_store(key, std::move(*listed), reuse, base, vouched, last_full, opts.budget))
      return stored(*c);
  }

  // Over budget. An outcome reached before the files changed is never given for them: the
  // answer is the entry's outcome only while it describes the files, else what changed since
  // its walk (when only that is walked within the budget, as for a log that only grew), else
  // "pending" until the walk in the background is stored.
  Verified answer{Chain::pending(), false};
  if (holds) {
    answer = {*holds, true};
  } else if (full && !done_of(reuse).empty() && within(changed)) {
    // A full walk is due; the entry keeps the time of the last one, so the log stays unsettled
    // until the walk in the background stores it.
    *opts.budget -= changed.bytes;
    if (auto c =
            walk_and_store(key, std::move(*listed), reuse, base, vouched, last_full, opts.budget))
      answer = {*c, true};
  }
  // The listing goes before the walk in the background makes its own.
  if (listed) *listed = ostrem_log::LogListing{};
  if (opts.spawn_walks) {
    if (full) reuse.reset();
    start_background_walk(key, std::move(reuse), base, vouched, full ? t : last_full);
  }
  return answer;
}

// Whether the log has a segment above `floor`; a listing that fails counts as none.
bool has_segments(const fs::path& active, uint64_t floor) {
  struct stat st;
  if (::lstat(active.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  bool found = false;
  (void)ostrem_log::visit_archives(active, [&](const ostrem_log::ArchiveEntry& a) {
    found = a.n > floor;
    return !found;
  });
  return found;
}

bool settled_now(const fs::path& active) {
  auto base = ostrem_log::load_base(active);
  if (!base) return true;
  {
    // Without an entry, or while a walk of the log runs in the background (its entry no longer
    // describes the files, or is due a full walk), the log is settled only without segments:
    // no listing of them all is needed to tell.
    std::lock_guard lock(VERIFIED_MU);
    const std::string key = active.string();
    if (!cache().walked.contains(key) || cache().background.contains(key))
      return !has_segments(active, *base ? (*base)->seq : 0);
  }
  auto listed = ostrem_log::segments(active);
  if (!listed || listed->empty()) return true;
  const steady::time_point t = now();
  std::lock_guard lock(VERIFIED_MU);
  auto it = cache().walked.find(active.string());
  if (it == cache().walked.end()) return false;
  const Walked& w = it->second;
  return describes(w, *base, *listed) && young(w, t);
}

}  // namespace

Verified verify_log(const fs::path& data, Options opts) {
  const fs::path active = active_of(data);
  const bool vouched = is_vouched(data);

  if (!opts.budget) {
    // The files walked as they are now: an answer that may stand.
    const Verified walked{
        settled_walk(active, ostrem_log::open_listing(active), {}, std::nullopt, vouched, nullptr)
            .walk.chain,
        true, true};
    if (opts.settled) opts.settled->add(walked.settled);
    return walked;
  }

  // Console requests that ask for the same log together share one verification (its listing,
  // its walk), so that their memory does not grow with their number.
  static auto* flights = new SingleFlight<Verified>();  // lives for the process
  std::string flight = active.string();
  flight += '\0';
  flight += vouched ? 'v' : '-';
  flight += opts.spawn_walks ? 's' : '-';
  const Verified answer = flights->run(flight, [&] {
    bool settled = false;
    Verified v = verify_budgeted(active, opts, vouched, settled);
    v.settled = settled;
    return v;
  });
  if (opts.settled) opts.settled->add(answer.settled);
  return answer;
}

bool chain_settled(const fs::path& data) {
  // Shared by the callers that ask together, as verify_log is.
  static auto* flights = new SingleFlight<bool>();  // lives for the process
  const fs::path active = active_of(data);
  return flights->run(active.string(), [&] { return settled_now(active); });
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

void set_segment_walk(SegmentWalk walk) {
  std::lock_guard lock(HOOKS_MU);
  segment_walk_fn() = std::move(walk);
}

void set_thread_start(ThreadStart start) {
  std::lock_guard lock(HOOKS_MU);
  thread_start_fn() = std::move(start);
}

size_t background_walks() {
  std::lock_guard lock(VERIFIED_MU);
  return cache().background.size();
}

void wait_background_walks() {
  std::unique_lock lock(VERIFIED_MU);
  walk_ended().wait(lock, [] { return cache().background.empty(); });
}

void reset() {
  {
    std::lock_guard lock(VERIFIED_MU);
    cache().walked.clear();
  }
  {
    std::lock_guard lock(HOOKS_MU);
    segment_walk_fn() = {};
    thread_start_fn() = {};
  }
  std::lock_guard lock(VOUCHED_MU);
  vouched_list().clear();
}

}  // namespace testing

}  // namespace ostrem_ctl::verify
