#pragma once
// The console's fleet views. One background scan at a time keeps a per-host cache of fleet
// summaries fresh; requests read an immutable snapshot built from that cache, so no request
// ever summarises a host itself. A request that finds no snapshot, or only one made by a scan
// that started more than the freshness window before it, waits a short while for a scan's
// first pass (answered from the entries refreshed so far once it is done, while the second
// pass goes on) and is told to retry when it takes longer. While a scan runs past the freshness
// window, the hosts' stamps are read again before an answer (at most about once a second, one
// reading shared by the requests that come while it runs), and a host whose stamp moved reads
// "pending" until it is refreshed, as does one whose stamp was not read again within the window
// when that reading outlasts its wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/fleet.hpp"
#include "ctl/serve/context.hpp"
#include "ctl/serve/server.hpp"
#include "ctl/serve/stamp.hpp"

namespace ostrem_ctl::serve {

// The fleet cache's timings; the defaults are the real values, tests pass shorter ones.
struct FleetTimings {
  // A new scan starts only this long after the previous one started.
  std::chrono::milliseconds start_gap{2000};
  // How long a request waits for a scan's first pass before it is answered 503 (when no first
  // pass was ever done) or from the entries as they are, their stamps read again.
  std::chrono::milliseconds wait{3000};
  // A snapshot answers a request only when the scan it was made by started less than this long
  // before the request, or when that scan is still running past its first pass; a request
  // that finds it older waits for a newer scan's first pass.
  std::chrono::milliseconds fresh{3000};
  // An unchanged, settled host is summarised again once its entry is this old.
  std::chrono::milliseconds entry_age{60000};
  // A request answered from a running scan that started more than `fresh` before it first
  // reads again the stamps of the hosts whose stamp was last read this long ago or longer.
  std::chrono::milliseconds recheck{1000};
  // How long a request gives that reading (its own, or the one at work when it came to read),
  // on top of `wait`: with the time its head may take, the answer still leaves within the
  // exchange's deadline. When it runs out, the hosts not read again are shown pending.
  std::chrono::milliseconds reread_wait{2000};
  // The monotonic clock of the start rule and the entry age.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Log verification budgets of the scan's two passes: a little per host so the first snapshot
// is ready soon, then everything for the hosts the first pass left unsettled.
inline constexpr uint64_t kFirstPassBudget = 1048576;
inline constexpr uint64_t kFullBudget = UINT64_MAX;

// The address space a scan needs left to summarise hosts on more threads than its own: each
// further one maps a stack of util::kWorkerStack and takes what a host's summary takes beside
// the others. With less, the scan summarises one host after another.
inline constexpr size_t kScanRoom = size_t{64} << 20;

// What the cache knows of one host.
struct HostEntry {
  Stamp stamp;                  // the directory's stamp as last read
  Clock::time_point refreshed;  // when the record was made
  std::shared_ptr<const fleet::FleetHost> host;
  std::shared_ptr<const std::string> json;  // compact, always valid JSON
  bool unsettled = false;  // the log's verification was not settled after the refresh
  // When `stamp` was last read (at the latest): every change made before then moved it.
  Clock::time_point checked;
  // The stamp moved after the record was made: `host` shows the log's verification pending
  // until the host is refreshed (and `unsettled` is set, so the next scan refreshes it).
  bool changed = false;
};

// An immutable view of the cache that requests answer from.
struct Snapshot {
  std::vector<
      std::pair<std::shared_ptr<const fleet::FleetHost>, std::shared_ptr<const std::string>>>
      hosts;                                        // in host-id order
  std::shared_ptr<const std::string> array_body;    // "[" host JSON joined by "," "]"
  std::shared_ptr<const std::string> summary_body;  // the roll-up, keys sorted
  uint64_t generation = 0;
};

// The fleet cache of one server; every field is guarded by `mu`.
struct FleetState {
  explicit FleetState(FleetTimings t = {}) : timings(std::move(t)) {}

  const FleetTimings timings;
  // Called on the scan thread once the first pass is done and waiters are woken, before the
  // second pass starts. Set before the first request; none in the server.
  std::function<void()> after_first_pass;
  // Instead of address_space_room(), as a scan starts; none in the server.
  std::function<std::optional<size_t>()> address_room;
  // Called by a request, outside the mutex, as it comes to each host whose stamp it reads again
  // (before it looks whether its wait ran out); none in the server.
  std::function<void(const std::string& id)> rereading;
  // Called by a request, under the mutex, each time it is about to wait (for a first pass or for
  // another request's reading of the stamps); none in the server.
  std::function<void()> waiting;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;  // of the last scan, sorted
  std::optional<Clock::time_point> last_start;
  std::map<std::string, HostEntry> entries;
  uint64_t generation = 0;  // raised whenever the host list or an entry changes
  std::shared_ptr<const Snapshot> snapshot;
  bool running = false;
  bool checking = false;  // a request is reading the hosts' stamps again
  uint64_t readings = 0;  // readings of the hosts' stamps begun by requests
  bool ready = false;     // set once the first scan's first pass is done; never reset
  // When the scan whose first pass was done last started: every change made before it shows.
  std::optional<Clock::time_point> as_of;
  uint64_t scans = 0;  // scans started
};

// The compact JSON of a host record; text that is not valid UTF-8 is written with U+FFFD, so
// the result is always a valid JSON object.
std::string host_json(const fleet::FleetHost& host);

// The fleet summary: counts of flags, states, integrity words, modes and platforms, the record
// total and the newest event time; keys sorted at every level.
std::string summary_body(const std::vector<std::shared_ptr<const fleet::FleetHost>>& hosts);

// The record shown for a host whose files changed after `host` was made, until it is
// refreshed: its log's verification pending (no record count, no base, not enforcing) and its
// state no better than it was.
fleet::FleetHost changed_host(const fleet::FleetHost& host);

// Summarises one host into the cache with the given log verification budget (never a
// background walk) and returns whether its log's verification was left unsettled. `stamp` is
// the directory's stamp read at `stamped` or later, before the summary; the entry counts as read
// at `stamped`, or at the host's last reading when that found the same stamp.
bool refresh_fleet(FleetState& state, const Routes& routes, const std::string& id,
                   const fs::path& dir, const Stamp& stamp, Clock::time_point stamped,
                   uint64_t budget);

// One scan of the fleet root: list, stamp, refresh what changed (two passes, then once more
// the hosts found changed while the scan ran), then mark the scan ended. Runs on the scan
// thread; `routes.fleet` and `routes.fleet_state` are set.
void fleet_snapshot(const Routes& routes);

// The snapshot a request answers from: starts a scan when the start rule allows; when no scan
// that started within the freshness window before the request has done its first pass, and no
// running scan has, waits for one (starting it once the start rule allows); answered from a
// running scan that started longer ago than that, first reads again the stamps of the hosts
// whose stamp was last read `recheck` ago or longer and marks those whose stamp moved as
// changed; so it does too with the entries as they are when the wait runs out (or no scan can
// be started) after a first pass was ever done. That reading has a wait of its own
// (`reread_wait`); a request that comes while another request reads takes that reading's result.
// A host whose stamp was last read the freshness window or longer before the request (the
// reading ran out of time) is answered as changed, in a snapshot of the request's own; otherwise
// the shared snapshot is answered, rebuilt when the cache moved on. None only when no first pass
// was ever done within the wait.
std::shared_ptr<const Snapshot> request_snapshot(const Routes& routes);

// "/api/fleet" and "/api/fleet/summary" from a snapshot; `query` is none without a "?".
Reply fleet_page(const Snapshot& snap, std::string_view path,
                 std::optional<std::string_view> query);

// The fleet routes of a server with a fleet root: the snapshot (or 503), then fleet_page.
Reply fleet_reply(const Routes& routes, std::string_view path,
                  std::optional<std::string_view> query);

// Waits until no scan is running; false when `limit` passed first.
bool wait_scan_end(FleetState& state, std::chrono::milliseconds limit);

}  // namespace ostrem_ctl::serve
