#pragma once
// The administrator's view of a data directory's event log: whether the chain verifies (with a
// process-wide cache of results shared by every thread), how many records it holds against the
// daemon's high-water count, and what the newest decision and the observer's state were.
//
// The chain itself is walked by the log library's segment walker; this module decides which
// segments to walk, reuses unchanged sealed segments, bounds the bytes a request walks inline
// and runs the rest in the background. Nothing here writes to a data directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace ostrem_ctl::verify {

namespace fs = std::filesystem;

// The outcome of verifying one log.
struct Chain {
  enum class Kind : uint8_t { Intact, Tampered, Truncated, Pending };
  Kind kind = Kind::Pending;
  uint64_t next = 0;    // Intact: the seq after the last retained record (records ever appended)
  std::string message;  // Tampered, Truncated: why

  static Chain intact(uint64_t n) { return {Kind::Intact, n, {}}; }
  static Chain tampered(std::string m) { return {Kind::Tampered, 0, std::move(m)}; }
  static Chain truncated(std::string m) { return {Kind::Truncated, 0, std::move(m)}; }
  static Chain pending() { return {}; }
  bool operator==(const Chain&) const = default;
};

// A verification result: `current` when it describes the log files as they are now (a cached
// result of an older listing is not current).
struct Verified {
  Chain chain;
  bool current = true;
  bool operator==(const Verified&) const = default;
};

// The newest logged decision.
struct LastEvent {
  int64_t ts = 0;
  std::string summary;
  bool operator==(const LastEvent&) const = default;
};

// The base checkpoint of a pruned log: the first retained seq and the prune time.
struct BaseOut {
  uint64_t seq = 0;
  int64_t pruned_at = 0;
  bool operator==(const BaseOut&) const = default;
};

// The event-log part of a status record.
struct LogOut {
  bool present = false;
  uint64_t records = 0;
  std::string integrity;  // "ok", "absent", "tampered", "truncated", "pending"
  std::optional<std::string> error;
  std::optional<LastEvent> last_event;
  std::optional<BaseOut> base;
  // Not serialised: the observer state of the newest observer notice, and the log's platform.
  std::optional<std::string> observer;
  std::optional<std::string_view> platform;
  bool operator==(const LogOut&) const = default;
};

// Members in declaration order, absent values as null.
nlohmann::ordered_json to_json(const LastEvent& v);
nlohmann::ordered_json to_json(const BaseOut& v);
nlohmann::ordered_json to_json(const LogOut& v);
// `verify-log --json`: integrity, records, high_water, base, error.
nlohmann::ordered_json verify_out(const LogOut& log, uint64_t high_water);

// Per-thread verification budget. None (the default): verify inline, without the cache. A
// value: use the cache and walk inline at most that many not yet verified bytes, deducting
// what is walked; beyond it answer from the cache and walk in the background.
extern thread_local std::optional<uint64_t> INLINE_BUDGET;
// Per-thread: whether a verification over budget may start a background walk.
extern thread_local bool SPAWN_WALKS;

// The budget of one console request.
inline constexpr uint64_t kRequestBudget = 64ull << 20;
// A cached result is reused whole for less than this after its last full walk.
inline constexpr std::chrono::seconds kFullWalkEvery{600};
// Most logs the cache holds; a new log beyond this empties it first.
inline constexpr size_t kCacheEntries = 4096;
// Most background walks at a time, in the whole process.
inline constexpr size_t kBackgroundWalks = 2;

// Accepts the base file of `data` without an attesting checkpoint record from now on.
void vouch(const fs::path& data);

// Verifies the log of the data directory `data` ("events.log" in it). Never fails: every
// problem is a Chain value.
Verified verify_log(const fs::path& data);

// The LogOut of `data` against the daemon's high-water count.
LogOut inspect_log(const fs::path& data, uint64_t high_water);

// Whether the cached verification of the log of `data` still describes its files: true
// without segments or with an unreadable base, else when an entry with equal segments and base
// was fully walked less than 600 s ago.
bool chain_settled(const fs::path& data);

// The base checkpoint of `data`'s log; none without one or on any error.
std::optional<BaseOut> log_base(const fs::path& data);

// The complete lines of the last `window` bytes of a segment (a partial first line dropped when
// the file is larger), non-UTF-8 bytes replaced; none when it cannot be read.
std::optional<std::string> read_tail(const fs::path& path, uint64_t window);
// Newest segment first: the first tail (64 KiB, else 512 KiB) holding more than white space.
std::string newest_tail(const std::vector<fs::path>& segments);
// The newest decision among a tail's lines (observer notices passed over).
std::optional<LastEvent> newest_decision(std::string_view tail);
// The observer state of a tail's newest outage or recovery notice, when well formed.
std::optional<std::string> observer_state(std::string_view tail);
// The platform of the paths the tail's records name ("windows", "macos", "linux").
std::optional<std::string_view> tail_platform(std::string_view tail);
// The platform of the newest tail, else of the newest segment whose 512 KiB tail holds text.
std::optional<std::string_view> log_platform(const std::vector<fs::path>& segments,
                                             std::string_view tail);

// The `verify-log` subcommand over `data`: prints the text or JSON result. The error (exit 1)
// carries "event log {INTEGRITY}: {error}" or the data-directory check's message.
ostrem_platform::Result<void> verify_log_command(const fs::path& data, bool trust_base, bool json);

// Test seams: a monotonic clock, a hook run at the start of every background walk, the number
// of background walks running, and an empty cache and vouched list.
namespace testing {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(Clock clock);
void set_background_hook(std::function<void(const fs::path& active)> hook);
size_t background_walks();
void reset();
}  // namespace testing

}  // namespace ostrem_ctl::verify
