#pragma once
// Whether a data directory's event log verifies, with a process-wide cache of results shared
// by every thread.
//
// The chain itself is walked by the log library's segment walker; this module decides which
// segments to walk, reuses unchanged sealed segments, bounds the bytes a caller walks inline
// and runs the rest in the background. How a call verifies is the caller's explicit Options:
// the default walks inline without the cache. Nothing here writes to a data directory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "log/verify.hpp"

namespace ostrem_ctl::verify {

namespace fs = std::filesystem;

// The outcome of verifying one log.
struct Chain {
  enum class Kind : uint8_t { Intact, Tampered, Truncated, Pending };
  Kind kind = Kind::Pending;
  uint64_t next = 0;    // Intact: the seq after the last retained record (records ever appended)
  std::string message;  // Tampered, Truncated, an unreadable Pending: why

  static Chain intact(uint64_t n) { return {Kind::Intact, n, {}}; }
  static Chain tampered(std::string m) { return {Kind::Tampered, 0, std::move(m)}; }
  static Chain truncated(std::string m) { return {Kind::Truncated, 0, std::move(m)}; }
  static Chain pending() { return {}; }
  // A walk that could not read a segment for want of descriptors or memory: says nothing of the
  // log's integrity, so it is not concluded ("pending") and carries why.
  static Chain unreadable(std::string m) { return {Kind::Pending, 0, std::move(m)}; }
  bool operator==(const Chain&) const = default;
};

// A verification result: `current` when it describes the log files as they are now (a cached
// result of an older listing is not current); `settled` when it may stand for later requests, as
// chain_settled would have said of its log at that moment: the outcome of a walk that describes
// the files as they were listed for the answer and needs no full walk yet ("pending", or the
// outcome of an older walk while a new one runs, is not). A verification without a budget walks
// the files as they are and is settled.
struct Verified {
  Chain chain;
  bool current = true;
  bool settled = false;
  bool operator==(const Verified&) const = default;
};

// Whether every verification made for one body was settled, collected from the answers the
// verifications give (see Options::settled). A body made from settled answers only may be kept
// for later requests; one made from others must not outlive its request.
struct Settledness {
  bool all = true;  // true while no unsettled answer was given
  void add(bool settled) { all = all && settled; }
};

// How a caller has logs verified. The default walks inline, without the cache (the command
// line's way).
struct Options {
  // Bytes the caller may still walk inline, each walk deducting what it reads; the calls of
  // one console request share it. With a budget the cache is used: a log whose files changed
  // since its last walk is walked again in what changed (the active file always: the bytes
  // an earlier walk covered digested again and compared, then the bytes after them walked, or
  // the file walked whole when those changed; every other changed segment whole), and one
  // whose walk is over budget is walked in the background meanwhile and answered "pending",
  // never with an outcome reached before its files changed. A budget of kRequestBudget or less
  // also bounds the files a call opens inline (kRequestFiles). Null: no budget.
  uint64_t* budget = nullptr;
  // Whether a verification over budget may start a background walk.
  bool spawn_walks = true;
  // Where each answer's settledness is added (none: not collected). The body that the caller
  // makes owns it, as it owns the budget.
  Settledness* settled = nullptr;
};

// The budget of one console request.
inline constexpr uint64_t kRequestBudget = 64ull << 20;
// Most files a call with a budget of kRequestBudget or less opens inline: small archives cost
// few bytes, yet each is opened, and a walk of hundreds of thousands of them takes seconds.
// Beyond it the log is walked in the background, as beyond the bytes. (Archives of no bytes are
// never opened, and the listing leaves them out.)
inline constexpr uint64_t kRequestFiles = 4096;
// A cached result is reused whole for less than this after its last full walk.
inline constexpr std::chrono::seconds kFullWalkEvery{600};
// Most logs the cache holds; a new log beyond this empties it first.
inline constexpr size_t kCacheEntries = 4096;
// Most background walks at a time, in the whole process.
inline constexpr size_t kBackgroundWalks = 2;
// The bytes a resumed walk digests again (read without being parsed) count against a budget at
// this fraction of their size, rounded up: digesting them runs several times as fast as walking
// them (bench/ctl_verify.cpp measures both: about 4.7 times in CPU time on an x86-64 with SHA
// extensions), so the share keeps a margin.
inline constexpr uint64_t kRereadShare = 4;
constexpr uint64_t reread_cost(uint64_t bytes) {
  return bytes / kRereadShare + (bytes % kRereadShare != 0 ? 1 : 0);
}

// Accepts the base file of `data` without an attesting checkpoint record from now on.
void vouch(const fs::path& data);

// Verifies the log of the data directory `data` ("events.log" in it). Never fails: every
// problem is a Chain value. With a budget, the answer is the cached outcome while it describes
// the files as they are now (a fault in an unchanged sealed segment stands however the log grew
// after it), else the outcome of a walk of what changed within the budget, else Pending (not
// current).
Verified verify_log(const fs::path& data, Options opts = {});

// Whether the cached verification of the log of `data` still describes its files: true
// without segments or with an unreadable base, else when an entry with equal segments and base
// (or a fault that stands, as verify_log says) was fully walked less than 600 s ago.
bool chain_settled(const fs::path& data);

// Test seams: a monotonic clock, a hook run at the start of every background walk, the walk of
// one listed segment (none: the log library's own; a test wraps it to change what the walk
// meets, as descriptors running out just as an archive is opened), the start of a background
// walk's detached thread (none: the platform's; a start fails by returning false, or by
// throwing when it has no memory for the thread's state), the number of background walks
// running, a wait until none runs (woken by each walk as it ends, never by a clock), and an
// empty cache and vouched list (which also drops the segment walk and the thread start).
namespace testing {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(Clock clock);
void set_background_hook(std::function<void(const fs::path& active)> hook);
using SegmentWalk = std::function<std::expected<ostrem_log::SegmentEnd, ostrem_log::SegmentError>(
    const ostrem_log::ListedSegment& segment, const ostrem_log::ChainState& start,
    const std::optional<ostrem_log::Checkpoint>& base, const ostrem_log::Resume& resume)>;
void set_segment_walk(SegmentWalk walk);
using ThreadStart = std::function<bool(std::function<void()> body)>;
void set_thread_start(ThreadStart start);
size_t background_walks();
void wait_background_walks();
void reset();
}  // namespace testing

}  // namespace ostrem_ctl::verify
