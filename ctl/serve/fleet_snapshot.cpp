#include "ctl/serve/fleet_snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "ctl/status.hpp"
#include "ctl/util.hpp"
#include "ctl/verify.hpp"
#include "platform/error.hpp"
#include "platform/json_emitter.hpp"
#include "platform/memory_reserve.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace ostrem_ctl::serve {

namespace {

constexpr size_t kScanStack = 2 * 1024 * 1024;

int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using HostPair =
    std::pair<std::shared_ptr<const fleet::FleetHost>, std::shared_ptr<const std::string>>;

// A snapshot of these hosts, in this order.
std::shared_ptr<const Snapshot> make_snapshot(std::vector<HostPair> hosts, uint64_t generation) {
  auto snap = std::make_shared<Snapshot>();
  std::vector<std::shared_ptr<const fleet::FleetHost>> records;
  records.reserve(hosts.size());
  std::string array = "[";
  for (const auto& [host, json] : hosts) {
    if (array.size() > 1) array += ',';
    array += *json;
    records.push_back(host);
  }
  array += ']';
  snap->hosts = std::move(hosts);
  snap->array_body = std::make_shared<const std::string>(std::move(array));
  snap->summary_body = std::make_shared<const std::string>(summary_body(records));
  snap->generation = generation;
  return snap;
}

// Built under the state's mutex: the hosts of the last listing that have an entry.
std::shared_ptr<const Snapshot> build_snapshot(const FleetState& st) {
  std::vector<HostPair> hosts;
  for (const std::string& id : st.ids) {
    auto it = st.entries.find(id);
    if (it != st.entries.end()) hosts.emplace_back(it->second.host, it->second.json);
  }
  return make_snapshot(std::move(hosts), st.generation);
}

// Marks the scan ended (and wakes the waiters) after a scan that failed.
void scan_failed(FleetState& st, const char* what) noexcept {
  std::fprintf(stderr, "console: fleet scan failed (%s)\n", what);
  {
    std::lock_guard lock(st.mu);
    st.running = false;
  }
  st.cv.notify_all();
}

// The scan on its own thread, over a copy of `routes`. Nothing escapes it: a scan that fails
// (for want of memory) is reported once and ends like any other, so the next request can start
// a new one. False when no thread could be started.
bool start_scan(const Routes& routes) {
  auto copy = std::make_shared<Routes>(routes);
  return ostrem_platform::start_detached(kScanStack,
                                         [copy]() mutable noexcept {
                                           try {
                                             fleet_snapshot(*copy);
                                           } catch (const std::exception& e) {
                                             scan_failed(*copy->fleet_state, e.what());
                                           } catch (...) {
                                             scan_failed(*copy->fleet_state, "unknown exception");
                                           }
                                           copy.reset();
                                           // A shortage during the scan may have spent the server's
                                           // memory reserve.
                                           ostrem_platform::memory_reserve::replenish();
                                         })
      .has_value();
}

// An unsigned decimal number with an optional leading "+" and nothing else.
std::optional<uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Reply body_reply(std::shared_ptr<const std::string> body) {
  Reply r;
  r.status = 200;
  r.content_type = kJson;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string host_json(const fleet::FleetHost& host) {
  std::string out;
  ostrem_platform::json::TextEmitter w(out, ostrem_platform::json::Layout::compact,
                                       ostrem_platform::json::BadUtf8::replace);
  fleet::write(w, host);
  return out;
}

std::string summary_body(const std::vector<std::shared_ptr<const fleet::FleetHost>>& hosts) {
  uint64_t initialized = 0, enforcing = 0, expired = 0, stale = 0, unverified = 0,
           default_allow = 0, not_observing = 0, records = 0;
  std::optional<int64_t> last;
  std::map<std::string, uint64_t> states = {
      {"enforcing", 0}, {"attention", 0}, {"integrity", 0}, {"uninit", 0}};
  std::map<std::string, uint64_t> integrity, modes, platforms;
  for (const auto& h : hosts) {
    initialized += h->initialized;
    enforcing += h->enforcing;
    expired += h->expired;
    stale += h->stale;
    unverified += h->mode.has_value() && !h->signature_verified;
    default_allow += h->default_deny == false;
    not_observing += status::observer_down(h->observer).has_value();
    records += h->records;
    if (h->last_event_ts && (!last || *h->last_event_ts > *last)) last = h->last_event_ts;
    ++states[h->state];
    ++integrity[h->integrity];
    ++modes[h->mode.value_or("none")];
    ++platforms[h->platform.value_or("unknown")];
  }
  // Keys in ascending byte order at every level, as a sorted map writes them.
  std::string out;
  ostrem_platform::json::TextEmitter w(out, ostrem_platform::json::Layout::compact,
                                       ostrem_platform::json::BadUtf8::replace);
  auto counts = [&](std::string_view name, const std::map<std::string, uint64_t>& m) {
    w.key(name);
    w.begin_object();
    for (const auto& [k, v] : m) w.member(k, v);
    w.end_object();
  };
  w.begin_object();
  w.member("default_allow", default_allow);
  w.member("enforcing", enforcing);
  w.member("expired", expired);
  w.member("hosts", hosts.size());
  w.member("initialized", initialized);
  counts("integrity", integrity);
  w.member("last_event_ts", last);
  counts("modes", modes);
  w.member("not_observing", not_observing);
  counts("platforms", platforms);
  w.member("records", records);
  w.member("signature_unverified", unverified);
  w.member("stale", stale);
  counts("states", states);
  w.end_object();
  return out;
}

fleet::FleetHost changed_host(const fleet::FleetHost& host) {
  fleet::FleetHost h = host;
  h.integrity = "pending";
  h.records = 0;
  h.log_base.reset();
  h.enforcing = false;
  if (h.state == "enforcing") h.state = "attention";
  return h;
}

bool refresh_fleet(FleetState& st, const Routes& routes, const std::string& id, const fs::path& dir,
                   const Stamp& stamp, Clock::time_point stamped, uint64_t budget) {
  // This host's own budget; a log over it is left unsettled, never walked in the background.
  uint64_t left = budget;
  fleet::FleetHost h = fleet::fleet_summary(id, dir, routes.fleet_trust, routes.stale_after,
                                            wall_now(), verify::Options{&left, false});
  if (h.policy_error) h.policy_error = redact(*h.policy_error, dir);
  auto json = std::make_shared<const std::string>(host_json(h));
  const bool unsettled = !verify::chain_settled(dir);
  auto record = std::make_shared<const fleet::FleetHost>(std::move(h));
  std::lock_guard lock(st.mu);
  HostEntry& e = st.entries[id];
  // A reading of the stamp made since `stamped` that found this very stamp shows that nothing
  // changed up to that reading either: the record stands for the files as they were then.
  const Clock::time_point checked =
      e.host && e.stamp == stamp ? std::max(stamped, e.checked) : stamped;
  e = HostEntry{stamp, st.timings.now(), std::move(record), std::move(json), unsettled, checked,
                false};
  ++st.generation;
  return unsettled;
}

void fleet_snapshot(const Routes& routes) {
  OSTREM_CHECK(routes.fleet && routes.fleet_state);
  FleetState& st = *routes.fleet_state;
  const std::optional<size_t> room = st.address_room ? st.address_room() : address_space_room();
  const size_t nworkers = room && *room < kScanRoom ? 1 : util::workers();
  Clock::time_point started;
  {
    std::lock_guard lock(st.mu);
    started = st.last_start.value_or(st.timings.now());
  }
  const fleet::HostList hosts = fleet::fleet_dirs(*routes.fleet);
  // Each host's stamp, and when what it shows was read at the latest: a stamp taken from a
  // reading under way shows the host as it was when that reading began, maybe before `started`.
  const std::vector<StampReading> readings = util::par_map(
      hosts,
      [&](const std::pair<std::string, fs::path>& h) {
        StampReading r = stamp_reading(h.second, st.timings.now);
        r.began = std::min(r.began, started);
        return r;
      },
      nworkers);

  std::vector<size_t> selected;
  {
    std::lock_guard lock(st.mu);
    const bool same = st.ids.size() == hosts.size() &&
                      std::equal(st.ids.begin(), st.ids.end(), hosts.begin(),
                                 [](const std::string& a, const auto& b) { return a == b.first; });
    if (!same) {
      st.ids.clear();
      for (const auto& h : hosts) st.ids.push_back(h.first);
      std::erase_if(st.entries, [&](const auto& e) {
        return !std::binary_search(st.ids.begin(), st.ids.end(), e.first);
      });
      ++st.generation;
    }
    const Clock::time_point now = st.timings.now();
    for (size_t i = 0; i < hosts.size(); ++i) {
      auto it = st.entries.find(hosts[i].first);
      if (it == st.entries.end() || it->second.stamp != readings[i].stamp || it->second.unsettled ||
          now - it->second.refreshed >= st.timings.entry_age) {
        selected.push_back(i);
      } else {
        it->second.checked = std::max(it->second.checked, readings[i].began);  // found unchanged
      }
    }
  }

  // The first pass summarises for the stamps read above; later ones read each host's stamp
  // again right before its summary, so that a change made in between is not taken for one the
  // summary saw.
  auto refresh_all = [&](const std::vector<size_t>& which, uint64_t budget, bool restamp) {
    return util::par_map(
        which,
        [&](size_t i) {
          const auto& [id, dir] = hosts[i];
          if (!restamp)
            return refresh_fleet(st, routes, id, dir, readings[i].stamp, readings[i].began, budget);
          const Clock::time_point at = st.timings.now();
          const StampReading r = stamp_reading(dir, st.timings.now);
          return refresh_fleet(st, routes, id, dir, r.stamp, std::min(at, r.began), budget);
        },
        nworkers);
  };
  const std::vector<bool> unsettled = refresh_all(selected, kFirstPassBudget, false);
  {
    std::lock_guard lock(st.mu);
    st.ready = true;
    st.as_of = started;
  }
  st.cv.notify_all();
  if (st.after_first_pass) st.after_first_pass();

  std::vector<size_t> again;
  for (size_t k = 0; k < selected.size(); ++k)
    if (unsettled[k]) again.push_back(selected[k]);
  if (!again.empty()) (void)refresh_all(again, kFullBudget, true);
  // The hosts that requests found changed while the passes ran, refreshed once more; those
  // found changed after this are left to the next scan (they are unsettled).
  std::vector<size_t> changed;
  {
    std::lock_guard lock(st.mu);
    for (size_t i = 0; i < hosts.size(); ++i) {
      auto it = st.entries.find(hosts[i].first);
      if (it != st.entries.end() && it->second.changed) changed.push_back(i);
    }
  }
  if (!changed.empty()) (void)refresh_all(changed, kFullBudget, true);
  {
    std::lock_guard lock(st.mu);
    st.running = false;
  }
  st.cv.notify_all();
}

namespace {

// Reads again, outside the mutex and one host at a time, the stamps of the hosts whose stamp was
// last read `recheck` or longer before (those read longest ago first), and marks each whose
// stamp moved as changed as soon as it is read. One request reads at a time: a request that comes
// while another reads takes that reading's result (it waits for its end) and reads nothing itself.
// Either gives up once `reread_wait` has passed: the reader stops where it is, keeping what it
// read. Called and returns with `lock` held.
void reread_stamps(const Routes& routes, std::unique_lock<std::mutex>& lock) {
  FleetState& st = *routes.fleet_state;
  const auto until = Clock::now() + st.timings.reread_wait;
  if (st.checking) {
    const uint64_t reading = st.readings;
    if (st.waiting) st.waiting();
    st.cv.wait_until(lock, until, [&] { return !st.checking || st.readings != reading; });
    return;
  }
  const Clock::time_point asked = st.timings.now();
  std::vector<std::pair<Clock::time_point, std::string>> due;  // oldest reading first
  try {
    for (const std::string& id : st.ids) {
      auto it = st.entries.find(id);
      if (it != st.entries.end() && asked - it->second.checked >= st.timings.recheck)
        due.emplace_back(it->second.checked, id);
    }
  } catch (const std::bad_alloc&) {
    return;  // answered from the entries as they are
  }
  // A reading cut short by its wait leaves the hosts read longest ago to the next one.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (due.empty()) return;
  st.checking = true;
  ++st.readings;
  lock.unlock();
  // Clears `checking` and wakes the waiters however this ends, with `lock` held again.
  struct Done {
    FleetState& st;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      st.checking = false;
      st.cv.notify_all();
    }
  } done{st, lock};
  try {
    for (const auto& [last, id] : due) {
      if (st.rereading) st.rereading(id);
      if (Clock::now() >= until) break;
      const Clock::time_point asked = st.timings.now();
      const StampReading reading = stamp_reading(*routes.fleet / id, st.timings.now);
      const Clock::time_point began = std::min(asked, reading.began);
      const Stamp& now = reading.stamp;
      lock.lock();
      auto it = st.entries.find(id);
      // Not when the host left the listing meanwhile, or was refreshed for a stamp read after
      // this one began.
      if (it != st.entries.end() && it->second.checked <= began) {
        HostEntry& e = it->second;
        if (e.stamp != now && !e.changed) {
          auto host = std::make_shared<const fleet::FleetHost>(changed_host(*e.host));
          e.json = std::make_shared<const std::string>(host_json(*host));
          e.host = std::move(host);
          e.changed = true;
          e.unsettled = true;
          ++st.generation;
        }
        e.stamp = now;
        e.checked = began;
      }
      lock.unlock();
    }
  } catch (const std::bad_alloc&) {
    // The hosts not read again are answered as the window allows, below.
  }
}

// The snapshot for a request that came at `arrived`, once it is done with the stamps: the shared
// one (rebuilt when the cache moved on) when every host's stamp was read within the freshness
// window before the request or the host is already shown changed; otherwise one of its own in
// which the hosts read longer ago are shown as changed too, so that no host reads "ok" on the
// strength of a stamp older than the window. Called with `lock` held.
std::shared_ptr<const Snapshot> answer(FleetState& st, std::unique_lock<std::mutex>& lock,
                                       Clock::time_point arrived) {
  auto old = [&](const HostEntry& e) {
    return !e.changed && arrived - e.checked >= st.timings.fresh;
  };
  if (std::none_of(st.entries.begin(), st.entries.end(),
                   [&](const auto& kv) { return old(kv.second); })) {
    if (!st.snapshot || st.snapshot->generation != st.generation) st.snapshot = build_snapshot(st);
    return st.snapshot;
  }
  std::vector<HostPair> hosts;
  std::vector<bool> shown_changed;
  for (const std::string& id : st.ids) {
    auto it = st.entries.find(id);
    if (it == st.entries.end()) continue;
    hosts.emplace_back(it->second.host, it->second.json);
    shown_changed.push_back(old(it->second));
  }
  const uint64_t generation = st.generation;
  lock.unlock();
  for (size_t k = 0; k < hosts.size(); ++k) {
    if (!shown_changed[k]) continue;
    auto host = std::make_shared<const fleet::FleetHost>(changed_host(*hosts[k].first));
    hosts[k] = {host, std::make_shared<const std::string>(host_json(*host))};
  }
  return make_snapshot(std::move(hosts), generation);
}

}  // namespace

std::shared_ptr<const Snapshot> request_snapshot(const Routes& routes) {
  OSTREM_CHECK(routes.fleet && routes.fleet_state);
  FleetState& st = *routes.fleet_state;
  std::unique_lock lock(st.mu);
  const Clock::time_point arrived = st.timings.now();
  auto start_if_allowed = [&] {
    const Clock::time_point now = st.timings.now();
    if (st.running || (st.last_start && now - *st.last_start < st.timings.start_gap)) return;
    st.running = true;
    st.last_start = now;
    bool started = false;
    try {
      started = start_scan(routes);
    } catch (...) {
      // No memory for the scan's copy of the routes: as if no thread could be started.
    }
    if (started)
      ++st.scans;
    else
      st.running = false;
  };
  // Whether the entries show every change made more than the freshness window before the
  // request.
  auto current = [&] { return st.ready && st.as_of && arrived - *st.as_of < st.timings.fresh; };
  // Whether the running scan has done its first pass: the entries are as new as a scan can make
  // them until it ends (a host it left unsettled reads "pending" until its second pass), so
  // they are served while it goes on, however long ago it started.
  auto first_pass_done = [&] { return st.running && st.as_of && st.as_of == st.last_start; };
  auto answerable = [&] { return current() || first_pass_done(); };
  start_if_allowed();
  const auto until = Clock::now() + st.timings.wait;
  while (!answerable()) {
    // Without a running scan (none could be started) there is nothing to wait for; once a
    // first pass was ever done, neither is a scan that does not end its first pass within the
    // wait: the entries are answered, their stamps read again below.
    if (!st.running) {
      if (!st.ready) return nullptr;
      break;
    }
    if (st.waiting) st.waiting();
    const bool timed_out = st.cv.wait_until(lock, until) == std::cv_status::timeout;
    if (answerable()) break;
    if (timed_out) {
      if (!st.ready) return nullptr;
      break;
    }
    // A scan that ended without making the entries current leaves room for the next one.
    start_if_allowed();
  }
  if (current()) {
    if (!st.snapshot || st.snapshot->generation != st.generation) st.snapshot = build_snapshot(st);
    return st.snapshot;
  }
  // Answered from entries whose stamps may not show every change (a running scan that started
  // too long ago, or the last scan's): the hosts' stamps are read again first, with a wait of
  // their own, and a host whose stamp moved, or was not read within the window, reads "pending".
  reread_stamps(routes, lock);
  return answer(st, lock, arrived);
}

Reply fleet_page(const Snapshot& snap, std::string_view path,
                 std::optional<std::string_view> query) {
  if (path == "/api/fleet/summary") return body_reply(snap.summary_body);
  if (!query || query->empty()) return body_reply(snap.array_body);

  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto raw = param(*query, name);
    if (!raw) return std::nullopt;
    return ostrem_platform::utf8_lossy(percent_decode(*raw));
  };
  std::optional<bool> stale;
  if (auto s = text("stale")) {
    if (*s == "true" || *s == "1") {
      stale = true;
    } else if (*s == "false" || *s == "0") {
      stale = false;
    } else {
      return Reply::error(400, "stale: want true or false");
    }
  }
  auto filter = fleet::FleetFilter::create(text("state"), text("platform"), text("q"), stale);
  if (!filter) return Reply::error(400, filter.error());
  std::optional<uint64_t> offset, limit;
  for (auto [name, out] : {std::pair{"offset", &offset}, std::pair{"limit", &limit}}) {
    auto s = text(name);
    if (!s) continue;
    *out = parse_count(*s);
    if (!*out) return Reply::error(400, fmt::format("{}: not a number", name));
  }

  std::vector<const std::string*> matching;
  for (const auto& [host, json] : snap.hosts)
    if (filter->matches(*host)) matching.push_back(json.get());
  const uint64_t total = matching.size();
  const uint64_t skip = offset.value_or(0);
  const uint64_t take = limit.value_or(total);
  std::string body =
      fmt::format("{{\"total\":{},\"offset\":{},\"limit\":{},\"hosts\":[", total, skip, take);
  const uint64_t first = std::min(skip, total);
  const uint64_t count = std::min(take, total - first);
  for (uint64_t i = first; i < first + count; ++i) {
    if (i != first) body += ',';
    body += *matching[i];
  }
  body += "]}";
  return Reply::with_body(200, kJson, std::move(body));
}

Reply fleet_reply(const Routes& routes, std::string_view path,
                  std::optional<std::string_view> query) {
  auto snap = request_snapshot(routes);
  if (!snap) return Reply::error(503, "fleet scan in progress; retry shortly");
  return fleet_page(*snap, path, query);
}

bool wait_scan_end(FleetState& st, std::chrono::milliseconds limit) {
  std::unique_lock lock(st.mu);
  return st.cv.wait_for(lock, limit, [&] { return !st.running; });
}

}  // namespace ostrem_ctl::serve
