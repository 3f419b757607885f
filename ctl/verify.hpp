#pragma once
// The administrator's view of a data directory's event log: whether the chain verifies (through
// the cache of verify_cache.hpp), how many records it holds against the daemon's high-water
// count, what the newest decision and the observer's state were (read from the log's tail),
// and the `verify-log` subcommand's text and JSON. Nothing here writes to a data directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl/replay_state.hpp"
#include "ctl/verify_cache.hpp"
#include "platform/error.hpp"
#include "platform/json_emitter.hpp"

namespace ostrem_ctl::verify {

namespace fs = std::filesystem;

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
  // Not serialised: the count was 0 for want of any `state/` (status::HighWater::no_state_dir).
  bool no_state_dir = false;
  bool operator==(const LogOut&) const = default;
};

// What a verdict on a log without any `state/` adds: its chain may verify, but records cut from
// its end leave no trace.
inline constexpr std::string_view kNoStateDir =
    "no state directory found, so a cut at the newest records cannot be seen";

// Members in declaration order, absent values as null; to_json is the tree of the same events.
// `lossy_error` writes the error with invalid UTF-8 replaced.
void write(ostrem_platform::json::Emitter& w, const LastEvent& v);
void write(ostrem_platform::json::Emitter& w, const BaseOut& v);
void write(ostrem_platform::json::Emitter& w, const LogOut& v, bool lossy_error = false);
nlohmann::ordered_json to_json(const LastEvent& v);
nlohmann::ordered_json to_json(const BaseOut& v);
nlohmann::ordered_json to_json(const LogOut& v);
// `verify-log --json`: integrity, records, high_water (null when unknown), base, error.
void write_verify_out(ostrem_platform::json::Emitter& w, const LogOut& log,
                      const status::HighWater& high_water);
nlohmann::ordered_json verify_out(const LogOut& log, const status::HighWater& high_water);
nlohmann::ordered_json verify_out(const LogOut& log, uint64_t high_water);

// The LogOut of `data` against the daemon's high-water count, verified as `opts` says. While the
// count is unknown no log is "ok" or "absent": an intact chain, or no log at all, is "pending"
// with why the count is unknown.
LogOut inspect_log(const fs::path& data, const status::HighWater& high_water, Options opts = {});
LogOut inspect_log(const fs::path& data, uint64_t high_water, Options opts = {});

// Whether the log of `data` has a base file, readable or not: records were appended and pruned,
// even when no segment is left.
bool has_base_file(const fs::path& data);

// The base checkpoint of `data`'s log; none without one or on any error.
std::optional<BaseOut> log_base(const fs::path& data);

// The complete lines of the last `window` bytes of a segment (a partial first line dropped when
// the file is larger), non-UTF-8 bytes replaced; none when it cannot be read.
std::optional<std::string> read_tail(const fs::path& path, uint64_t window);
// Over the segments of the log at `active`, newest first (read from the directory in memory
// that does not grow with their number, empty archives passed over unopened): the first tail
// (64 KiB, else 512 KiB) holding more than white space.
std::string log_newest_tail(const fs::path& active);
// The newest decision among a tail's lines (observer notices passed over).
std::optional<LastEvent> newest_decision(std::string_view tail);
// The observer state of a tail's newest outage or recovery notice, when well formed.
std::optional<std::string> observer_state(std::string_view tail);
// The platform of the paths the tail's records name ("windows", "macos", "linux").
std::optional<std::string_view> tail_platform(std::string_view tail);
// The platform of `tail`, else of the newest segment of the log at `active` whose 512 KiB tail
// holds text (read newest first from the directory, empty archives passed over unopened; callers
// that ask for the same log together share one search).
std::optional<std::string_view> log_platform_of(const fs::path& active, std::string_view tail);

// The `verify-log` subcommand over `data`: prints the text or JSON result. The error (exit 1)
// carries "event log {INTEGRITY}: {error}" or the data-directory check's message.
ostrem_platform::Result<void> verify_log_command(const fs::path& data, bool trust_base, bool json);

}  // namespace ostrem_ctl::verify
