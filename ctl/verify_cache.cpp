#include "ctl/verify_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "ctl/single_flight.hpp"
#include "ctl/util.hpp"
#include "log/record.hpp"
#include "log/verify.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

#include "platform/memory_reserve.hpp"
namespace ostrem_ctl::verify {

using ostrem_log::ChainState;
using ostrem_log::Checkpoint;
using ostrem_log::SegmentInfo;
using ostrem_platform::Error;
using ostrem_platform::Result;
using steady = std::chrono::steady_clock;

namespace {

// One segment as the cache compares it: a SHA-256 of the listing's metadata (device and inode,
// path, time, size, whether active, as list_above takes them from the status) and its change
// stamp, so equal exactly when they are, with
// the size and role the budget needs. A cached walk keeps these few bytes per segment, not the
// segment's path and status.
struct SegKey {
  ostrem_core::crypto::Digest32 digest{};
  uint64_t size = 0;
  bool active = false;
  bool known = false;  // the digest could be made; an unknown key equals none
  bool operator==(const SegKey& o) const {
    return known && o.known && digest == o.digest && size == o.size && active == o.active;
  }
};

// The key of a segment at `path` as listed with the status `st` it had then: its metadata and
// change stamp are taken from that status, so it describes the file a walk reads.
SegKey seg_key(std::string_view path, const struct stat& st, bool active) {
  thread_local std::string bytes;  // reused: no allocation per segment
  bytes.clear();
  auto put = [](uint64_t v) {
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>(v >> (8 * b)));
  };
  const std::optional<int64_t> mtime =
      ostrem_proto::mtime_ns_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  put(static_cast<uint64_t>(st.st_dev));
  put(static_cast<uint64_t>(st.st_ino));
  put(path.size());
  bytes += path;
  put(mtime.has_value());
  put(static_cast<uint64_t>(mtime.value_or(0)));
  put(static_cast<uint64_t>(st.st_size));
  put(active);
  const util::PathStamp stamp = util::stamp_of(st);
  put(stamp.len);
  put(stamp.mtime_ns.has_value());
  put(static_cast<uint64_t>(stamp.mtime_ns.value_or(0)));
  put(stamp.ino);
  put(stamp.mode);
  put(static_cast<uint64_t>(stamp.ctime_sec));
  put(static_cast<uint64_t>(stamp.ctime_nsec));
  SegKey key;
  key.size = static_cast<uint64_t>(st.st_size);
  key.active = active;
  if (auto d = ostrem_core::crypto::sha256(bytes)) {
    key.digest = *d;
    key.known = true;
  }
  return key;
}

SegKey seg_key(const ostrem_log::ListedSegment& seg) {
  return seg_key(seg.info.path.native(), seg.status, seg.info.active);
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

// Whether the sealed segment keyed `key` at position `i` is unchanged since the walk `cached`
// (same position, equal key). Its cached walk is reused only when it also started where the
// chain now stands; until the walk reaches it, an unchanged segment is counted as not read.
bool unchanged(const SegKey& key, size_t i, const std::vector<SegDone>& cached) {
  return !key.active && i < cached.size() && cached[i].key == key;
}

// A digest of a listing's segment keys, taken in any order (crypto::SetDigest); none when it
// could not be made, and then equal to none.
struct KeysDigest {
  std::optional<ostrem_core::crypto::Digest32> digest;
  uint64_t count = 0;
  bool same_as(const KeysDigest& o) const {
    return digest && o.digest && *digest == *o.digest && count == o.count;
  }
};

// Adds segment keys to a digest of their set.
class KeysDigester {
 public:
  void add(const SegKey& k) {
    if (!k.known) unknown_ = true;
    uint8_t bytes[32 + 9];
    std::copy(k.digest.begin(), k.digest.end(), bytes);
    for (int b = 0; b < 8; ++b) bytes[32 + b] = static_cast<uint8_t>(k.size >> (8 * b));
    bytes[40] = k.active ? 1 : 0;
    set_.add(std::span<const uint8_t>(bytes, sizeof bytes));
  }
  KeysDigest finish() const {
    auto d = set_.finish();
    if (!d || unknown_) return {std::nullopt, set_.count()};
    return {*d, set_.count()};
  }

 private:
  bool unknown_ = false;
  ostrem_core::crypto::SetDigest set_;
};

KeysDigest digest_of(const std::vector<SegKey>& keys) {
  KeysDigester d;
  for (const SegKey& k : keys) d.add(k);
  return d.finish();
}

// The digest of the log's segments above `floor` as they are now, read from the directory
// entry by entry: what a request compares with the cache costs the same whatever the number of
// segments. Equal to digest_of(keys_of(listing)) over the same files.
Result<KeysDigest> digest_now(const fs::path& active, uint64_t floor) {
  KeysDigester d;
  auto listed = ostrem_log::visit_segments(active, floor, [&](const ostrem_log::SegmentEntry& e) {
    d.add(seg_key(e.path, e.status, e.active));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return d.finish();
}

// The cached verification of one log. Its segment walks are shared, never copied, by the
// requests that reuse them.
struct Walked {
  KeysDigest keys;
  std::optional<Checkpoint> base;
  steady::time_point full_at;
  Chain chain;
  std::shared_ptr<const std::vector<SegDone>> done;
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
testing::SegmentWalk& segment_walk_fn() {
  static auto* w = new testing::SegmentWalk();
  return *w;
}

// Walks one listed segment: the log library's walk, unless a test put its own in place.
std::expected<ostrem_log::SegmentEnd, ostrem_log::SegmentError> walk_segment(
    const ostrem_log::ListedSegment& segment, const ChainState& start,
    const std::optional<Checkpoint>& base) {
  testing::SegmentWalk walk;
  {
    std::lock_guard lock(HOOKS_MU);
    walk = segment_walk_fn();
  }
  if (walk) return walk(segment, start, base);
  return ostrem_log::verify_segment(segment, start, base);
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
    if (unchanged(key, i, cached) && cached[i].start == at) {
      d = cached[i];
    } else {
      auto end = walk_segment(listed.segments[i], at, base);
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

// Walks (settled) and stores the result under the lock. `full_at` is the time the new entry
// keeps.
Chain walk_and_store(const std::string& active, ostrem_log::LogListing listed,
                     const std::vector<SegDone>& reuse, bool vouched, steady::time_point full_at) {
  const std::optional<Checkpoint> reuse_base = listed.base;
  Settled r = settled_walk(fs::path(active), std::move(listed), reuse, reuse_base, vouched);
  // A walk that could not read the log concluded nothing: the next request walks again.
  if (r.walk.chain.kind == Chain::Kind::Pending) return r.walk.chain;
  Walked entry{digest_of(r.keys), std::move(r.base), full_at, r.walk.chain,
               std::make_shared<const std::vector<SegDone>>(std::move(r.walk.done))};
  std::lock_guard lock(VERIFIED_MU);
  auto& map = cache().walked;
  if (map.size() >= kCacheEntries && !map.contains(active)) map.clear();
  map[active] = std::move(entry);
  return r.walk.chain;
}

bool young(const Walked& w, steady::time_point t) { return t - w.full_at < kFullWalkEvery; }

}  // namespace

void vouch(const fs::path& data) {
  std::lock_guard lock(VOUCHED_MU);
  vouched_list().push_back(data);
}

namespace {

// The cached entry of `key`, when it was walked over the files as they are now (same base, same
// segments) within the last kFullWalkEvery: found without listing the segments into memory.
std::optional<Chain> current_and_young(const fs::path& active, const std::string& key,
                                       steady::time_point t) {
  auto base = ostrem_log::load_base(active);
  if (!base) return std::nullopt;
  auto keys = digest_now(active, *base ? (*base)->seq : 0);
  if (!keys) return std::nullopt;
  std::lock_guard lock(VERIFIED_MU);
  auto it = cache().walked.find(key);
  if (it == cache().walked.end()) return std::nullopt;
  const Walked& w = it->second;
  if (w.base == *base && w.keys.same_as(*keys) && young(w, t)) return w.chain;
  return std::nullopt;
}

Verified verify_cached(const fs::path& active, Options opts, bool vouched) {
  const std::string key = active.string();
  if (auto chain = current_and_young(active, key, now())) return {std::move(*chain), true};

  auto listed = listing_of(active);
  if (!listed)
    return {ostrem_log::for_want_of_resources(listed.error().os_code())
                ? Chain::unreadable(listed.error().one_line())
                : Chain::tampered(listed.error().one_line()),
            true};
  const std::optional<Checkpoint> base = listed->base;
  std::vector<SegKey> keys = keys_of(*listed);
  const KeysDigest keys_digest = digest_of(keys);
  const steady::time_point t = now();

  std::optional<Chain> remembered;
  bool current = false;
  bool full = true;
  steady::time_point full_at = t;
  std::shared_ptr<const std::vector<SegDone>> reuse;
  {
    std::lock_guard lock(VERIFIED_MU);
    auto it = cache().walked.find(key);
    if (it != cache().walked.end()) {
      const Walked& w = it->second;
      const bool same_base = w.base == base;
      current = same_base && w.keys.same_as(keys_digest);
      if (current && young(w, t)) return {w.chain, true};
      remembered = w.chain;
      if (same_base) reuse = w.done;
      full = !young(w, t);
      if (!full) full_at = w.full_at;
    }
  }
  if (full) reuse.reset();
  static const std::vector<SegDone> kNone;
  const std::vector<SegDone>& reused = reuse ? *reuse : kNone;

  uint64_t bytes = 0;
  for (size_t i = 0; i < keys.size(); ++i)
    if (full || !unchanged(keys[i], i, reused)) bytes += keys[i].size;

  if (*opts.budget >= bytes) {
    *opts.budget -= bytes;
    return {walk_and_store(key, std::move(*listed), reused, vouched, full_at), true};
  }

  std::lock_guard lock(VERIFIED_MU);
  auto& running = cache().background;
  if (opts.spawn_walks && running.size() < kBackgroundWalks && !running.contains(key)) {
    running.insert(key);
    try {
      std::thread([key, l = std::move(*listed), reuse, vouched, full_at]() mutable noexcept {
        // Nothing escapes the thread: a walk that fails (for want of memory) stores nothing,
        // so the log stays as it was in the cache and the next request tries again.
        try {
          std::function<void(const fs::path&)> hook;
          {
            std::lock_guard hl(HOOKS_MU);
            hook = background_hook();
          }
          if (hook) hook(fs::path(key));
          walk_and_store(key, std::move(l), reuse ? *reuse : kNone, vouched, full_at);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "ostrem-ctl: verifying %s in the background failed (%s)\n",
                       key.c_str(), e.what());
        } catch (...) {
          std::fprintf(stderr, "ostrem-ctl: verifying %s in the background failed\n", key.c_str());
        }
        {
          std::lock_guard done(VERIFIED_MU);
          cache().background.erase(key);
        }
        // A shortage during the walk may have spent the memory reserve of a server.
        ostrem_platform::memory_reserve::replenish();
      }).detach();
    } catch (...) {
      // No thread (none could be made, or no memory for its state): no walk is running.
      running.erase(key);
    }
  }
  if (remembered) return {*remembered, current};
  return {Chain::pending(), false};
}

}  // namespace

Verified verify_log(const fs::path& data, Options opts) {
  const fs::path active = active_of(data);
  const bool vouched = is_vouched(data);

  if (!opts.budget)
    return {settled_walk(active, ostrem_log::open_listing(active), {}, std::nullopt, vouched)
                .walk.chain,
            true};

  // Console requests that ask for the same log together share one verification (its listing,
  // its walk), so that their memory does not grow with their number.
  static auto* flights = new SingleFlight<Verified>();  // lives for the process
  std::string flight = active.string();
  flight += '\0';
  flight += vouched ? 'v' : '-';
  flight += opts.spawn_walks ? 's' : '-';
  return flights->run(flight, [&] { return verify_cached(active, opts, vouched); });
}

namespace {

bool settled_now(const fs::path& active) {
  auto base = ostrem_log::load_base(active);
  if (!base) return true;
  auto keys = digest_now(active, *base ? (*base)->seq : 0);
  if (!keys || keys->count == 0) return true;
  const steady::time_point t = now();
  std::lock_guard lock(VERIFIED_MU);
  auto it = cache().walked.find(active.string());
  if (it == cache().walked.end()) return false;
  const Walked& w = it->second;
  return w.keys.same_as(*keys) && w.base == *base && young(w, t);
}

}  // namespace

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

size_t background_walks() {
  std::lock_guard lock(VERIFIED_MU);
  return cache().background.size();
}

void reset() {
  {
    std::lock_guard lock(VERIFIED_MU);
    cache().walked.clear();
  }
  {
    std::lock_guard lock(HOOKS_MU);
    segment_walk_fn() = {};
  }
  std::lock_guard lock(VOUCHED_MU);
  vouched_list().clear();
}

}  // namespace testing

}  // namespace ostrem_ctl::verify
