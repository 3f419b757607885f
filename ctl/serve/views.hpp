#pragma once
// The console's JSON views of one data directory ("status", "compliance", "events",
// "baseline"), the explanation route and the per-host routes of a fleet, with the caches that
// let a polling page cost one change stamp and one lookup while the directory is unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <variant>

#include "ctl/baseline.hpp"
#include "ctl/compliance.hpp"
#include "ctl/search.hpp"
#include "ctl/serve/context.hpp"
#include "ctl/serve/heavy.hpp"
#include "ctl/serve/server.hpp"
#include "ctl/serve/stamp.hpp"
#include "ctl/single_flight.hpp"
#include "ctl/status.hpp"

namespace ostrem_ctl::serve {

// A refusal of a route: status and message, answered through Reply::error.
struct Refusal {
  uint16_t status = 500;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

using Body = std::shared_ptr<const std::string>;
using ViewResult = std::expected<Body, Refusal>;

// 200 with the body, or the error reply of the refusal.
Reply view_reply(const ViewResult& r);

// One rendered view and what it was made from.
struct CacheEntry {
  Stamp stamp;
  Clock::time_point made;
  Body body;
};

// Rendered views by key, bounded in count and in body bytes; the entry made longest ago goes
// first when one more does not fit.
class ViewCache {
 public:
  ViewCache(size_t max_entries, size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  const CacheEntry* find(const std::string& key) const;
  // Replaces any entry of the key; a body over the byte limit is not stored.
  void store(const std::string& key, CacheEntry entry);
  size_t size() const { return map_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  std::unordered_map<std::string, CacheEntry> map_;
  size_t bytes_ = 0;
  size_t max_entries_;
  size_t max_bytes_;
};

// What one learning run gave: its error text (causes joined by ": ") or what was learned.
using LearnedResult = std::variant<std::string, baseline::Learned>;

// The learned cache's entry: the stamp and instant of the run, and its shared result.
struct LearnedEntry {
  Stamp stamp;
  Clock::time_point made;
  std::shared_ptr<const LearnedResult> result;
};
inline constexpr size_t kLearnedEntries = 8;

// The caches of one server, shared by every connection thread behind one mutex that is never
// held while a view is computed.
struct ViewState {
  std::mutex mu;
  ViewCache plain{512, 64u << 20};
  ViewCache filtered{64, 16u << 20};
  std::unordered_map<std::string, LearnedEntry> learned;  // at most kLearnedEntries
  // The view bodies being computed, shared by the requests that ask for one together (with
  // whether the body may be kept).
  SingleFlight<std::pair<ViewResult, bool>> bodies;
  // The heavy bodies being computed on threads of their own (heavy.hpp), and what they keep for
  // later readings of the same logs: the compliance tally and the learning aggregate of each
  // log's sealed segments, bounded in number and bytes (compliance.hpp, baseline.hpp).
  std::shared_ptr<HeavyRuns> heavy_runs = std::make_shared<HeavyRuns>();
  std::shared_ptr<compliance::Runs> compliance_runs =
      std::make_shared<compliance::Runs>(compliance::kKeptRuns, compliance::kKeptRunBytes);
  std::shared_ptr<baseline::Runs> learning_runs =
      std::make_shared<baseline::Runs>(baseline::kKeptRuns, baseline::kKeptRunBytes);

  Freshness freshness;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // Test seam: run once a view's body, a learning run or an explanation has been computed,
  // before it is stored, with the heavy slot (if any) still held; on the computation's own thread
  // for a heavy one. Gets the view name ("learn" for a learning run, "explain" for an
  // explanation).
  std::function<void(std::string_view)> computed_hook;

  // Whether an entry made at `made` with `cached` may answer now, the directory's stamp being
  // `current`: the rule of `fresh` under this state's clock and limits.
  bool is_fresh(const Stamp& cached, Clock::time_point made, const Stamp& current) const;
};

// The one-letter tag of a trust in cache keys: "h" host, "s" self-attested, "c" console.
std::string_view trust_tag(const status::Trust& trust);

// The "limit" of an event view: 150 when absent or not a plain unsigned number, at least 1, at
// most 1000.
size_t parse_limit(std::optional<std::string_view> raw);

// The event filter of a query; the first bad parameter gives its 400 refusal.
std::expected<search::Filter, Refusal> parse_filter(std::optional<std::string_view> query);

// The verification options of a heavy body's computation, which outlives its request: what is
// left of the request's budget becomes the computation's own, and it collects its own
// settledness.
struct OwnOptions {
  std::optional<uint64_t> budget;
  bool spawn_walks = true;
  verify::Settledness settled;

  explicit OwnOptions(const verify::Options& request)
      : budget(request.budget ? std::optional(*request.budget) : std::nullopt),
        spawn_walks(request.spawn_walks) {}
  // Valid while this lives (it is not copied meanwhile).
  verify::Options options() { return {budget ? &*budget : nullptr, spawn_walks, &settled}; }
};

// The time by which a request must have its answer: a heavy body not computed by then is
// answered 429 while its computation goes on (heavy.hpp). None: no limit.
inline constexpr Clock::time_point kNoLimit = Clock::time_point::max();

// The data views of `dir` under `trust`: "status", "compliance", "events" or "baseline". The
// log is verified as `opts` says (a request passes its budget; a heavy body's computation takes
// what is left of it as its own).
ViewResult view(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
                const std::filesystem::path& dir, const status::Trust& trust, std::string_view name,
                std::optional<std::string_view> query, verify::Options opts = {},
                Clock::time_point answer_by = kNoLimit);

// A dry-run explanation against the policy in force of `dir`.
Reply explain(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
              const std::filesystem::path& dir, const status::Trust& trust,
              std::optional<std::string_view> query, Clock::time_point answer_by = kNoLimit);

// "/api/host/{id}/{view}": `rest` is the path after "/api/host/".
Reply host_route(const Routes& routes, std::string_view rest, std::optional<std::string_view> query,
                 verify::Options opts = {}, Clock::time_point answer_by = kNoLimit);

}  // namespace ostrem_ctl::serve
