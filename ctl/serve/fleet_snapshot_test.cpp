#include "ctl/serve/fleet_snapshot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctl/serve/routes.hpp"
#include "ctl/serve/test_client.hpp"
#include "ctl/serve/test_memory.hpp"
#include "ctl/serve/views.hpp"
#include "ctl/test_support.hpp"
#include "ctl/verify.hpp"
#include "log/test_support.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"
#include "platform/spawn.hpp"

namespace ostrem_ctl::serve {
namespace {

using namespace std::chrono_literals;
using fleet::FleetHost;
using nlohmann::json;
using ostrem_log::testing::TempDir;
using ostrem_log::testing::write_file;

const std::string kMacPath = "/Applications/A.app/Contents/MacOS/A";

std::shared_ptr<const FleetHost> make_host(std::string id, std::function<void(FleetHost&)> edit) {
  FleetHost h;
  h.host_id = std::move(id);
  h.integrity = "absent";
  h.anchors = "host";
  h.state = "attention";
  edit(h);
  return std::make_shared<const FleetHost>(std::move(h));
}

Snapshot snapshot_of(const std::vector<std::shared_ptr<const FleetHost>>& hosts) {
  Snapshot s;
  std::string array = "[";
  for (const auto& h : hosts) {
    auto j = std::make_shared<const std::string>(host_json(*h));
    if (array.size() > 1) array += ',';
    array += *j;
    s.hosts.emplace_back(h, j);
  }
  s.array_body = std::make_shared<const std::string>(array + "]");
  s.summary_body = std::make_shared<const std::string>(summary_body(hosts));
  return s;
}

std::vector<std::string> ids_of(const json& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h["host_id"].get<std::string>());
  return out;
}

TEST(FleetSummary, EmptyFleetAndCounts) {
  EXPECT_EQ(summary_body({}),
            "{\"default_allow\":0,\"enforcing\":0,\"expired\":0,\"hosts\":0,\"initialized\":0,"
            "\"integrity\":{},\"last_event_ts\":null,\"modes\":{},\"not_observing\":0,"
            "\"platforms\":{},\"records\":0,\"signature_unverified\":0,\"stale\":0,"
            "\"states\":{\"attention\":0,\"enforcing\":0,\"integrity\":0,\"uninit\":0}}");

  const std::vector<std::shared_ptr<const FleetHost>> hosts = {
      make_host("a",
                [](FleetHost& h) {
                  h.initialized = true;
                  h.mode = "enforce";
                  h.signature_verified = true;
                  h.default_deny = true;
                  h.enforcing = true;
                  h.integrity = "ok";
                  h.records = 5;
                  h.last_event_ts = -7;
                  h.platform = "macos";
                  h.state = "enforcing";
                }),
      make_host("b",
                [](FleetHost& h) {
                  h.initialized = true;
                  h.mode = "observe";
                  h.default_deny = false;
                  h.expired = true;
                  h.stale = true;
                  h.integrity = "pending";
                  h.records = 7;
                  h.last_event_ts = 1700000000;
                  h.observer = "observer_unavailable:no permission";
                }),
      make_host("c",
                [](FleetHost& h) {
                  h.initialized = true;
                  h.observer = "observer_ok";
                  h.state = "weird";
                }),
      make_host("d", [](FleetHost& h) { h.state = "uninit"; }),
  };
  const json s = json::parse(summary_body(hosts));
  EXPECT_EQ(s, json::parse(R"({
    "hosts": 4, "initialized": 3, "enforcing": 1, "expired": 1, "stale": 1,
    "signature_unverified": 1, "default_allow": 1, "not_observing": 1, "records": 12,
    "last_event_ts": 1700000000,
    "states": {"attention": 1, "enforcing": 1, "integrity": 0, "uninit": 1, "weird": 1},
    "integrity": {"absent": 2, "ok": 1, "pending": 1},
    "modes": {"enforce": 1, "none": 2, "observe": 1},
    "platforms": {"macos": 1, "unknown": 3}})"));
  // Keys are sorted at every level.
  EXPECT_TRUE(summary_body(hosts).starts_with("{\"default_allow\":1,\"enforcing\":1,"));
  EXPECT_NE(summary_body(hosts).find(
                "\"states\":{\"attention\":1,\"enforcing\":1,\"integrity\":0,\"uninit\":1,"
                "\"weird\":1}"),
            std::string::npos);
}

// A record whose texts are not UTF-8 still gives a valid JSON object, with U+FFFD in their place.
TEST(FleetHostJson, InvalidTextIsReplaced) {
  auto bad = make_host("bad", [](FleetHost& h) {
    h.arch = "x86\xff";
    h.data_dir_error = "state/ \xc3";
    h.observer = "observer_\xe2\x82";
  });
  const std::string text = host_json(*bad);
  ASSERT_FALSE(text.empty());
  const json j = json::parse(text);
  EXPECT_EQ(j["host_id"], "bad");
  EXPECT_EQ(j["arch"], "x86\xEF\xBF\xBD");
  EXPECT_EQ(j["data_dir_error"], "state/ \xEF\xBF\xBD");
  const Snapshot snap = snapshot_of({make_host("a", [](FleetHost&) {}), bad});
  EXPECT_EQ(json::parse(*snap.array_body).size(), 2u);
}

TEST(FleetPage, PagingFiltersAndRefusals) {
  const Snapshot snap = snapshot_of({
      make_host("host-a", [](FleetHost& h) { h.platform = "macos"; }),
      make_host("host-b",
                [](FleetHost& h) {
                  h.stale = true;
                  h.state = "integrity";
                }),
      make_host("host-c", [](FleetHost& h) { h.arch = "ARM64"; }),
  });
  struct Case {
    std::string path;
    std::optional<std::string> query;
    uint16_t status;
    std::string body;  // the exact body, or for paging "total offset limit ids..."
  };
  const std::vector<Case> cases = {
      {"/api/fleet", std::nullopt, 200, *snap.array_body},
      {"/api/fleet", "", 200, *snap.array_body},
      {"/api/fleet/summary", "offset=x&stale=bad", 200, *snap.summary_body},
      {"/api/fleet", "offset=5", 200, "3 5 3"},
      {"/api/fleet", "x=1", 200, "3 0 3 host-a host-b host-c"},
      {"/api/fleet", "offset=1&limit=1", 200, "3 1 1 host-b"},
      {"/api/fleet", "offset=%2B1&limit=%2b0", 200, "3 1 0"},
      {"/api/fleet", "limit=18446744073709551615", 200,
       "3 0 18446744073709551615 host-a host-b "
       "host-c"},
      {"/api/fleet", "stale=1", 200, "1 0 1 host-b"},
      {"/api/fleet", "stale=false", 200, "2 0 2 host-a host-c"},
      {"/api/fleet", "state=integrity", 200, "1 0 1 host-b"},
      {"/api/fleet", "platform=unknown&offset=1", 200, "2 1 2 host-c"},
      {"/api/fleet", "q=arm", 200, "1 0 1 host-c"},
      {"/api/fleet", "q=HOST%2DA", 200, "1 0 1 host-a"},
      {"/api/fleet", "q=", 200, "3 0 3 host-a host-b host-c"},
      {"/api/fleet", "stale=yes", 400, "{\"error\":\"stale: want true or false\"}"},
      {"/api/fleet", "stale=TRUE", 400, "{\"error\":\"stale: want true or false\"}"},
      {"/api/fleet", "state=bogus&stale=2", 400, "{\"error\":\"stale: want true or false\"}"},
      {"/api/fleet", "offset=x&state=bogus", 400,
       "{\"error\":\"state \\\"bogus\\\": want one of enforcing, attention, integrity, "
       "uninit\"}"},
      {"/api/fleet", "platform=mac", 400,
       "{\"error\":\"platform \\\"mac\\\": want one of windows, linux, macos, unknown\"}"},
      {"/api/fleet", "limit=x&offset=-1", 400, "{\"error\":\"offset: not a number\"}"},
      {"/api/fleet", "limit=1x", 400, "{\"error\":\"limit: not a number\"}"},
      {"/api/fleet", "limit=%2B", 400, "{\"error\":\"limit: not a number\"}"},
      {"/api/fleet", "limit=+1", 400, "{\"error\":\"limit: not a number\"}"},  // "+" is a space
      {"/api/fleet", "limit=", 400, "{\"error\":\"limit: not a number\"}"},
      {"/api/fleet", "limit=18446744073709551616", 400, "{\"error\":\"limit: not a number\"}"},
      {"/api/fleet", "offset=%201", 400, "{\"error\":\"offset: not a number\"}"},
  };
  for (const Case& c : cases) {
    const std::string where = c.path + "?" + c.query.value_or("(none)");
    const Reply r = fleet_page(snap, c.path, c.query);
    ASSERT_EQ(r.status, c.status) << where << " " << r.body_view();
    EXPECT_EQ(r.content_type, kJson) << where;
    if (c.status != 200 || c.body.starts_with("[") || c.body.starts_with("{")) {
      EXPECT_EQ(r.body_view(), c.body) << where;
      continue;
    }
    const json page = json::parse(r.body_view());
    std::string got = fmt::format("{} {} {}", page["total"].get<uint64_t>(),
                                  page["offset"].get<uint64_t>(), page["limit"].get<uint64_t>());
    for (const std::string& id : ids_of(page["hosts"])) got += " " + id;
    EXPECT_EQ(got, c.body) << where;
    EXPECT_TRUE(r.body_view().starts_with("{\"total\":")) << where;
    EXPECT_NE(r.body_view().find("\"hosts\":["), std::string::npos) << where;
  }
  // The host objects are the prepared ones, unchanged.
  const Reply one = fleet_page(snap, "/api/fleet", "q=host-c");
  EXPECT_EQ(one.body_view(),
            "{\"total\":1,\"offset\":0,\"limit\":1,\"hosts\":[" + *snap.hosts[2].second + "]}");
  // The plain array and the summary are the snapshot's own bodies, not copies.
  EXPECT_EQ(fleet_page(snap, "/api/fleet", std::nullopt).body, snap.array_body);
  EXPECT_EQ(fleet_page(snap, "/api/fleet/summary", std::nullopt).body, snap.summary_body);
}

// ---- Scans over real directories ----

struct Gate;

class FleetScan : public ::testing::Test {
 protected:
  void SetUp() override { verify::testing::reset(); }

  // Routes over the fixture's root with the given timings and the fixture's clock.
  Routes routes(FleetTimings t = {}) {
    Routes r;
    r.data = root_.path() / "no-such-data";
    r.fleet = root_.path();
    r.fleet_trust = status::Trust::self_attested();
    t.now = [ms = ms_, base = base_] { return base + std::chrono::milliseconds(ms->load()); };
    r.fleet_state = std::make_shared<FleetState>(std::move(t));
    return r;
  }
  void advance(std::chrono::milliseconds d) { ms_->fetch_add(d.count()); }
  Clock::time_point at(int64_t ms) const { return base_ + std::chrono::milliseconds(ms); }

  // The settled fleet's next scan, held at `gate` once its first pass is done, and the clock 5 s
  // past its start: requests are answered from it with the hosts' stamps read again first.
  void hold_running_scan(const Routes& r, const std::shared_ptr<Gate>& gate);

  // One request; then waits for any scan to end so the test sees its whole result.
  std::shared_ptr<const Snapshot> request(const Routes& r) {
    auto snap = request_snapshot(r);
    EXPECT_TRUE(wait_scan_end(*r.fleet_state, 120s));
    return snap;
  }
  // The snapshot after the scan that `request` started, taken without starting another.
  std::shared_ptr<const Snapshot> settled(const Routes& r) {
    (void)request(r);
    return request(r);
  }

  fs::path host(const std::string& id, size_t events = 1, int64_t ts = 1700000000) {
    const fs::path d = root_.path() / id;
    fs::create_directories(d / "state");
    write_file(d / "state" / "replay.json", "{}");
    std::vector<std::string> lines;
    for (size_t i = 0; i < events; ++i)
      lines.push_back(
          testing::event_json(false, "allow", kMacPath, "allow_rule", "observe", 1, ts));
    if (events > 0) testing::write_events(d, lines);
    return d;
  }
  // A host whose log holds more than the first pass verifies (300 records of long paths).
  fs::path big_host(const std::string& id) {
    const fs::path d = host(id, 0);
    const std::string path = "/Applications/" + std::string(4000, 'b') + "/B";
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i)
      lines.push_back(
          testing::event_json(false, "allow", path, "allow_rule", "observe", 1, 1700000000));
    testing::write_events(d, lines);
    return d;
  }
  uint64_t scans(const Routes& r) {
    std::lock_guard lock(r.fleet_state->mu);
    return r.fleet_state->scans;
  }
  HostEntry entry(const Routes& r, const std::string& id) {
    std::lock_guard lock(r.fleet_state->mu);
    auto it = r.fleet_state->entries.find(id);
    return it == r.fleet_state->entries.end() ? HostEntry{} : it->second;
  }

  TempDir root_{ostrem_log::testing::memory_dir()};
  std::shared_ptr<std::atomic<int64_t>> ms_ = std::make_shared<std::atomic<int64_t>>(0);
  Clock::time_point base_ = Clock::now();
};

std::vector<std::string> snapshot_ids(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& [h, j] : s.hosts) out.push_back(h->host_id);
  return out;
}

// Links, files and bad names are not hosts; a removed host leaves with the next scan, not
// before; a new one arrives with it.
TEST_F(FleetScan, HostListFollowsTheRoot) {
  host("a");
  host("b", 0);
  host("c", 3);
  fs::create_directory_symlink(root_.path() / "a", root_.path() / "link");
  write_file(root_.path() / "file", "x");
  fs::create_directory(root_.path() / "bad name");
  const Routes r = routes();
  auto snap = settled(r);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snapshot_ids(*snap), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids_of(json::parse(*snap->array_body)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(json::parse(*snap->summary_body)["hosts"], 3);
  EXPECT_EQ(json::parse(*snap->summary_body)["records"], 4);

  fs::remove_all(root_.path() / "b");
  host("d");
  snap = request(r);  // within the start rule: no scan, the cache as it was
  EXPECT_EQ(snapshot_ids(*snap), (std::vector<std::string>{"a", "b", "c"}));
  advance(2s);
  snap = settled(r);
  EXPECT_EQ(snapshot_ids(*snap), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(json::parse(*snap->summary_body)["hosts"], 3);
  EXPECT_EQ(scans(r), 2u);
  EXPECT_FALSE(entry(r, "b").host);
}

// Under an address-space limit that leaves less than kScanRoom, the scan summarises one host
// after another on its own thread: no worker maps a stack of its own or summarises a host beside
// it. With more room the hosts are shared among the workers.
TEST_F(FleetScan, UnderATightAddressSpaceLimitTheScanAloneSummarisesTheHosts) {
  for (int i = 0; i < 12; ++i) host(fmt::format("h{:02}", i), 40);
  struct Case {
    std::optional<size_t> room;
    size_t most;  // threads that summarise a host, at most
  };
  const Case cases[] = {{kScanRoom - 1, 1}, {0, 1}, {std::nullopt, util::workers()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room ? std::to_string(*c.room) : "no limit");
    auto mu = std::make_shared<std::mutex>();
    auto summarisers = std::make_shared<std::set<std::thread::id>>();
    FleetTimings t;
    // The clock is read by the thread that stores a host's entry.
    t.now = [mu, summarisers] {
      std::lock_guard lock(*mu);
      summarisers->insert(std::this_thread::get_id());
      return Clock::now();
    };
    Routes r = routes();
    r.fleet_state = std::make_shared<FleetState>(std::move(t));
    r.fleet_state->address_room = [room = c.room] { return room; };
    auto snap = request(r);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->hosts.size(), 12u);
    std::lock_guard lock(*mu);
    summarisers->erase(std::this_thread::get_id());  // the request's own reading
    EXPECT_GE(summarisers->size(), 1u);
    EXPECT_LE(summarisers->size(), c.most);
  }
}

// A scan starts only when none runs and the last one started at least 2 s before.
TEST_F(FleetScan, StartRule) {
  host("a");
  const Routes r = routes();
  ASSERT_TRUE(request_snapshot(r));
  ASSERT_TRUE(request_snapshot(r));  // possibly while the first scan still runs
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  EXPECT_EQ(scans(r), 1u);
  advance(1999ms);
  (void)request(r);
  EXPECT_EQ(scans(r), 1u);
  advance(1ms);
  (void)request(r);
  EXPECT_EQ(scans(r), 2u);
  (void)request(r);
  EXPECT_EQ(scans(r), 2u);
  std::lock_guard lock(r.fleet_state->mu);
  EXPECT_EQ(r.fleet_state->last_start, at(2000));
}

// A settled host is summarised again only when its stamp changes or its entry is 60 s old; a
// scan that changes nothing leaves the very same snapshot in place.
TEST_F(FleetScan, UnchangedHostsWaitForTheirEntryToAge) {
  host("quiet");
  const fs::path busy = host("busy", 2);
  const Routes r = routes();
  auto first = settled(r);
  EXPECT_EQ(entry(r, "quiet").refreshed, at(0));
  EXPECT_EQ(entry(r, "busy").refreshed, at(0));
  EXPECT_FALSE(entry(r, "quiet").unsettled);

  advance(2s);
  auto second = settled(r);
  EXPECT_EQ(scans(r), 2u);
  EXPECT_EQ(second, first);  // nothing refreshed: same generation, same snapshot
  EXPECT_EQ(entry(r, "quiet").refreshed, at(0));

  testing::write_events(busy, {testing::event_json(false, "deny", kMacPath, "default_deny",
                                                   "observe", 1, 1700000001)});
  write_file(busy / "state" / "extra", "x");
  advance(2s);
  auto third = settled(r);
  EXPECT_EQ(entry(r, "quiet").refreshed, at(0));
  EXPECT_EQ(entry(r, "busy").refreshed, at(4000));
  EXPECT_NE(third, second);
  EXPECT_EQ(third->hosts[0].first->last_event_ts, 1700000001);

  advance(55999ms);  // quiet's entry is 59.999 s old
  (void)settled(r);
  EXPECT_EQ(entry(r, "quiet").refreshed, at(0));
  advance(2s);  // now 61.999 s old, busy's 57.999 s
  (void)settled(r);
  EXPECT_EQ(entry(r, "quiet").refreshed, at(61999));
  EXPECT_EQ(entry(r, "busy").refreshed, at(4000));
}

// A log with more than 1 MiB to verify is listed after the first pass as pending and is
// verified in full by the same scan.
TEST_F(FleetScan, LargeLogIsPendingThenVerifiedInTheSameScan) {
  const fs::path big = big_host("big");
  ASSERT_GT(fs::file_size(big / "events.log"), kFirstPassBudget);
  host("small");
  Routes r = routes();
  std::shared_ptr<const Snapshot> between;
  bool unsettled_between = false;
  r.fleet_state->after_first_pass = [&] {
    between = request_snapshot(r);
    unsettled_between = entry(r, "big").unsettled;
  };
  const auto first = request_snapshot(r);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  ASSERT_TRUE(between);
  ASSERT_EQ(snapshot_ids(*between), (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(between->hosts[0].first->integrity, "pending");
  EXPECT_EQ(between->hosts[1].first->integrity, "ok");
  EXPECT_TRUE(unsettled_between);

  const auto after = request(r);
  EXPECT_EQ(scans(r), 1u);
  EXPECT_EQ(after->hosts[0].first->integrity, "ok");
  EXPECT_EQ(after->hosts[0].first->records, 300u);
  EXPECT_FALSE(entry(r, "big").unsettled);
  EXPECT_NE(after->generation, between->generation);
}

// Hosts whose logs hold 800 small segments each: the fleet cache keeps a record, its JSON and
// a fixed-size stamp per host, never a copy of the host's listing, and the whole server stays
// within a few MiB per host, verification cache included.
TEST_F(FleetScan, ManySegmentsCostLittlePerHost) {
  static_assert(std::is_trivially_copyable_v<decltype(HostEntry::stamp)>);
  if (!test_memory::live_heap_bytes()) GTEST_SKIP() << "the allocator does not tell its bytes";
  constexpr size_t kHosts = 3;
  for (size_t i = 0; i < kHosts; ++i) {
    const fs::path d = host(fmt::format("h{}", i), 0);
    test_memory::write_segmented_log(d, 799, 1);
  }
  const size_t before = *test_memory::live_heap_bytes();
  {
    Routes r = routes();
    auto snap = settled(r);
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->hosts.size(), kHosts);
    EXPECT_EQ(snap->hosts[0].first->integrity, "ok");
    EXPECT_EQ(snap->hosts[0].first->records, 800u);
    snap.reset();
    // What the cache holds alone: the scan thread lets go of its copy and of what it took as it
    // ends, and a background walk of a host may still run; both are waited for before the
    // reading, and each reading is the least of several, so that a block another thread holds
    // for a moment is not counted.
    for (int i = 0;
         i < 20000 && (r.fleet_state.use_count() > 1 || verify::testing::background_walks() != 0);
         ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(r.fleet_state.use_count(), 1);
    ASSERT_EQ(verify::testing::background_walks(), 0u);
    auto least_live = [] {
      size_t least = *test_memory::live_heap_bytes();
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(2ms);
        least = std::min(least, *test_memory::live_heap_bytes());
      }
      return least;
    };
    const size_t with_fleet = least_live();
    EXPECT_LT(with_fleet - std::min(with_fleet, before), kHosts * (size_t(3) << 20));
    r.fleet_state.reset();  // the last reference: the cache and its snapshot go
    const size_t without = least_live();
    EXPECT_LT(with_fleet - std::min(with_fleet, without), kHosts * 16384)
        << "what the fleet cache held for " << kHosts << " hosts";
  }
}

// 2048 hosts: the first request may be told to retry (503, Retry-After: 1); data follows.
TEST_F(FleetScan, ManyHostsRetryThenData) {
  for (int i = 0; i < 2048; ++i) {
    const fs::path d = root_.path() / fmt::format("h{:04}", i);
    fs::create_directory(d);
    if (i % 256 == 0) host(d.filename().string());
  }
  const Routes r = routes(FleetTimings{.wait = 0ms});
  const Reply first = fleet_reply(r, "/api/fleet", std::nullopt);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body_view(), "{\"error\":\"fleet scan in progress; retry shortly\"}");
  EXPECT_EQ(first.extra, "Retry-After: 1\r\n");
  Reply got = first;
  for (int i = 0; i < 12000 && got.status == 503; ++i) {
    std::this_thread::sleep_for(10ms);
    got = fleet_reply(r, "/api/fleet", std::nullopt);
  }
  ASSERT_EQ(got.status, 200);
  const json hosts = json::parse(got.body_view());
  ASSERT_EQ(hosts.size(), 2048u);
  EXPECT_EQ(hosts[0]["host_id"], "h0000");
  EXPECT_EQ(hosts[2047]["host_id"], "h2047");
  EXPECT_EQ(hosts[256]["integrity"], "ok");
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  EXPECT_EQ(scans(r), 1u);
}

// A place a test holds a scan's thread at until it opens it again (open to begin with).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return open; });
  }
};

void FleetScan::hold_running_scan(const Routes& r, const std::shared_ptr<Gate>& gate) {
  (void)settled(r);
  gate->close();
  r.fleet_state->after_first_pass = [gate] { gate->pass(); };
  advance(3s);
  ASSERT_TRUE(request_snapshot(r));
  advance(5s);
}

// Freshness counts from the start of the scan that made the entries, not from the end of its
// first pass: here that pass takes 2.5 s of the fleet's clock, a host is tampered with after
// the scan, and a request 3.5 s after its start waits for the next scan's first pass.
TEST_F(FleetScan, FreshnessCountsFromTheScanStart) {
  const fs::path a = host("a", 3);
  const Routes r = routes();
  std::atomic<bool> slow{true};
  verify::testing::set_segment_walk(
      [&](const ostrem_log::ListedSegment& seg, const ostrem_log::ChainState& start,
          const std::optional<ostrem_log::Checkpoint>& base, const ostrem_log::Resume& resume) {
        if (slow.exchange(false)) advance(2500ms);
        return ostrem_log::verify_segment(seg, start, base, resume);
      });
  auto first = request(r);
  ASSERT_TRUE(first);
  EXPECT_FALSE(slow.load()) << "the first pass walked the log";
  EXPECT_EQ(first->hosts[0].first->integrity, "ok");
  {
    std::lock_guard lock(r.fleet_state->mu);
    EXPECT_EQ(r.fleet_state->as_of, at(0));
  }
  ASSERT_NO_FATAL_FAILURE(ostrem_log::testing::flip_in_place(a / "events.log", "\"ts\":17", '0', '9'));
  advance(1000ms);  // 3.5 s after the scan started, 1 s after its first pass ended
  auto second = request_snapshot(r);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hosts[0].first->integrity, "tampered");
  EXPECT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  EXPECT_EQ(scans(r), 2u);
  verify::testing::set_segment_walk({});
}

// A scan whose first pass does not end within the wait, once a first pass was ever done: the
// request is answered from the entries as they are, never with 503 and never with the old "ok"
// of a host whose files changed since (its stamp is read again: "pending"); an unchanged host
// keeps its verdict.
TEST_F(FleetScan, NoFirstPassWithinTheWaitAnswersTheEntriesWithChangedHostsPending) {
  const fs::path a = host("a", 2);
  host("b", 2);
  const Routes r = routes(FleetTimings{.wait = 300ms});
  ASSERT_TRUE(settled(r));
  auto gate = std::make_shared<Gate>();
  verify::testing::set_segment_walk(
      [gate](const ostrem_log::ListedSegment& seg, const ostrem_log::ChainState& start,
             const std::optional<ostrem_log::Checkpoint>& base, const ostrem_log::Resume& resume) {
        gate->pass();
        return ostrem_log::verify_segment(seg, start, base, resume);
      });
  gate->close();
  testing::write_events(
      a, {testing::event_json(false, "deny", kMacPath, "default_deny", "observe", 1, 1700000001)});
  advance(5s);
  for (const char* route : {"/api/fleet", "/api/fleet/summary"}) {
    SCOPED_TRACE(route);
    const Reply held = fleet_reply(r, route, std::nullopt);
    ASSERT_EQ(held.status, 200) << held.body_view();
    const json j = json::parse(held.body_view());
    if (j.is_array()) {
      ASSERT_EQ(j.size(), 2u);
      EXPECT_EQ(j[0]["integrity"], "pending");
      EXPECT_EQ(j[1]["integrity"], "ok");
    } else {
      EXPECT_EQ(j["integrity"].value("ok", 0), 1) << j.dump();
      EXPECT_EQ(j["integrity"].value("pending", 0), 1) << j.dump();
    }
  }
  gate->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  const Reply after = fleet_reply(r, "/api/fleet", std::nullopt);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(json::parse(after.body_view())[0]["last_event_ts"], 1700000001);
  EXPECT_EQ(json::parse(after.body_view())[0]["integrity"], "ok");
  verify::testing::set_segment_walk({});
}

// The running scan is known by the start its request recorded, whatever the clock reads when
// the scan's thread begins: with a clock that moves on at every reading, a request long after
// the start, while the scan is held between its passes, is answered at once from it.
TEST_F(FleetScan, TheRunningScanIsTheOneItsRequestStarted) {
  host("a");
  Routes r = routes();
  FleetTimings ticking;
  ticking.now = [ms = ms_, base = base_] {
    return base + std::chrono::milliseconds(ms->fetch_add(1));
  };
  r.fleet_state = std::make_shared<FleetState>(std::move(ticking));
  auto gate = std::make_shared<Gate>();
  gate->close();
  r.fleet_state->after_first_pass = [gate] { gate->pass(); };
  ASSERT_TRUE(request_snapshot(r));
  {
    std::lock_guard lock(r.fleet_state->mu);
    EXPECT_TRUE(r.fleet_state->as_of.has_value());
    EXPECT_EQ(r.fleet_state->as_of, r.fleet_state->last_start);
  }
  advance(5s);
  const auto t0 = std::chrono::steady_clock::now();
  const Reply got = fleet_reply(r, "/api/fleet", std::nullopt);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got.status, 200) << got.body_view();
  EXPECT_LT(took, FleetTimings{}.wait) << "answered without waiting for another scan";
  EXPECT_EQ(scans(r), 1u);
  gate->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
}

// A host a scan left unsettled (here the scan failed between its passes) is refreshed by the
// next scan though its files did not change, not left pending until its entry ages.
TEST_F(FleetScan, HostsLeftUnsettledAreRefreshedByTheNextScan) {
  const fs::path big = big_host("big");
  ASSERT_GT(fs::file_size(big / "events.log"), kFirstPassBudget);
  const Routes r = routes();
  auto fail = std::make_shared<std::atomic<bool>>(true);
  r.fleet_state->after_first_pass = [fail] {
    if (fail->exchange(false)) throw std::runtime_error("no memory for the second pass");
  };
  const auto first = request(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hosts[0].first->integrity, "pending");
  EXPECT_TRUE(entry(r, "big").unsettled);
  advance(2s);
  const auto next = settled(r);
  EXPECT_EQ(scans(r), 2u);
  EXPECT_EQ(next->hosts[0].first->integrity, "ok");
  EXPECT_EQ(next->hosts[0].first->records, 300u);
  EXPECT_FALSE(entry(r, "big").unsettled);
}

// Requests answered from a running scan read the hosts' stamps again at most once per
// `recheck`, however many requests come: one reading per host for many requests at one moment,
// the next once the interval passed.
TEST_F(FleetScan, RunningScanRereadsStampsOncePerInterval) {
  for (const char* id : {"a", "b", "c"}) host(id);
  const Routes r = routes();
  auto gate = std::make_shared<Gate>();
  (void)settled(r);
  gate->close();
  r.fleet_state->after_first_pass = [gate] { gate->pass(); };
  advance(3s);
  ASSERT_TRUE(request_snapshot(r));  // starts a scan and waits for its first pass; held after it
  auto readings = std::make_shared<std::atomic<int>>(0);
  stamp_testing::set_listing_hook([readings](const fs::path&) { ++*readings; });
  advance(5s);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(request_snapshot(r));
  EXPECT_EQ(readings->load(), 3) << "each host read once for ten requests";
  advance(999ms);
  ASSERT_TRUE(request_snapshot(r));
  EXPECT_EQ(readings->load(), 3);
  advance(1ms);
  ASSERT_TRUE(request_snapshot(r));
  EXPECT_EQ(readings->load(), 6);
  stamp_testing::set_listing_hook(nullptr);
  gate->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
}

// A count a test waits to reach; `add` may be called from any thread (a hook under the fleet
// mutex included) and returns the new count.
struct Count {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  int add() {
    int now;
    {
      std::lock_guard lock(mu);
      now = ++n;
    }
    cv.notify_all();
    return now;
  }
  int get() {
    std::lock_guard lock(mu);
    return n;
  }
  bool reach(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return n >= want; });
  }
};

// A "/api/fleet" request on a thread of its own whose reading of the hosts' stamps is held at its
// first host (made once the request is held there) until `release`.
class HeldReading {
 public:
  explicit HeldReading(const Routes& r) : routes_(r) {
    hold_->close();
    r.fleet_state->rereading = [readings = readings_, hold = hold_](const std::string&) {
      readings->add();
      hold->pass();
    };
    thread_ = std::thread([this] { reply_ = fleet_reply(routes_, "/api/fleet", std::nullopt); });
    held_ = readings_->reach(1);
  }
  HeldReading(const HeldReading&) = delete;
  HeldReading& operator=(const HeldReading&) = delete;
  ~HeldReading() { (void)release(); }

  bool held() const { return held_; }
  // Lets the reading go on and gives the request's reply once it is sent.
  const Reply& release() {
    hold_->release();
    if (thread_.joinable()) thread_.join();
    routes_.fleet_state->rereading = nullptr;
    return reply_;
  }
  // Hosts the reading came to.
  int readings() { return readings_->get(); }

 private:
  const Routes& routes_;
  std::shared_ptr<Count> readings_ = std::make_shared<Count>();
  std::shared_ptr<Gate> hold_ = std::make_shared<Gate>();
  std::thread thread_;
  Reply reply_;
  bool held_ = false;
};

// The integrity word of every host of "/api/fleet" by id, and the summary's count of a word.
std::map<std::string, std::string> integrity_by_id(const Reply& got) {
  std::map<std::string, std::string> out;
  EXPECT_EQ(got.status, 200) << got.body_view();
  if (got.status != 200) return out;
  for (const auto& h : json::parse(got.body_view()))
    out[h["host_id"].get<std::string>()] = h["integrity"].get<std::string>();
  return out;
}
int summary_count(const Reply& got, const char* group, const char* word) {
  EXPECT_EQ(got.status, 200) << got.body_view();
  if (got.status != 200) return -1;
  return json::parse(got.body_view())[group].value(word, 0);
}
using Words = std::map<std::string, std::string>;

// Requests that come while another reads the hosts' stamps again take that reading's result,
// however long after the reading began, woken together when it ends: no host is read twice, and
// the changed host found by the reading is pending in every answer.
TEST_F(FleetScan, RequestsTakeTheStampReadingAtWorkWhenTheyCame) {
  const fs::path a = host("a", 2);
  host("b", 2);
  host("c", 2);
  const Routes r = routes(FleetTimings{.reread_wait = 60s});
  auto scan = std::make_shared<Gate>();
  ASSERT_NO_FATAL_FAILURE(hold_running_scan(r, scan));
  testing::write_events(
      a, {testing::event_json(false, "deny", kMacPath, "default_deny", "observe", 1, 1700000001)});
  auto readings = std::make_shared<Count>();
  auto waits = std::make_shared<Count>();
  auto hold = std::make_shared<Gate>();
  hold->close();
  r.fleet_state->rereading = [readings, hold](const std::string&) {
    if (readings->add() == 1) hold->pass();
  };
  r.fleet_state->waiting = [waits] { waits->add(); };
  constexpr int kLater = 6;
  Reply list;
  std::vector<Reply> later(kLater);
  std::thread first([&] { list = fleet_reply(r, "/api/fleet", std::nullopt); });
  ASSERT_TRUE(readings->reach(1));  // the first request is at its first host
  advance(1500ms);                  // past the recheck interval after that reading began
  std::vector<std::thread> others;
  for (int i = 0; i < kLater; ++i)
    others.emplace_back([&, i] {
      later[i] = fleet_reply(r, i % 2 ? "/api/fleet/summary" : "/api/fleet", std::nullopt);
    });
  ASSERT_TRUE(waits->reach(kLater));  // each waits for the first request's reading
  hold->release();
  first.join();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(readings->get(), 3) << "each host read again once, by the first request alone";
  const Words want = {{"a", "pending"}, {"b", "ok"}, {"c", "ok"}};
  EXPECT_EQ(integrity_by_id(list), want);
  for (int i = 0; i < kLater; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_EQ(integrity_by_id(later[i]), want);
    } else {
      EXPECT_EQ(summary_count(later[i], "integrity", "ok"), 2);
      EXPECT_EQ(summary_count(later[i], "integrity", "pending"), 1);
    }
  }
  r.fleet_state->rereading = nullptr;
  r.fleet_state->waiting = nullptr;
  scan->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
}

// A reading of the stamps that outlasts the wait (held here before its first host): the requests
// that wait for it are answered when their wait runs out, never with 503, from the entries as
// they are while the hosts' last reading is within the freshness window, and with every host
// "pending" once it is older (never the "ok" of a host changed since); the reader stops where it
// is when its own wait runs out.
TEST_F(FleetScan, AStampReadingThatOutlastsTheWaitLeavesOldHostsPendingNeverOk) {
  const fs::path a = host("a", 2);
  host("b", 2);
  const Routes r = routes(FleetTimings{.reread_wait = 50ms});
  auto scan = std::make_shared<Gate>();
  ASSERT_NO_FATAL_FAILURE(hold_running_scan(r, scan));
  // Every host read again now, unchanged; then `a` changes.
  EXPECT_EQ(integrity_by_id(fleet_reply(r, "/api/fleet", std::nullopt)),
            (Words{{"a", "ok"}, {"b", "ok"}}));
  testing::write_events(
      a, {testing::event_json(false, "deny", kMacPath, "default_deny", "observe", 1, 1700000001)});
  advance(1500ms);
  HeldReading reading(r);
  ASSERT_TRUE(reading.held());
  // 1.5 s after the last reading: the entries as they are.
  EXPECT_EQ(integrity_by_id(fleet_reply(r, "/api/fleet", std::nullopt)),
            (Words{{"a", "ok"}, {"b", "ok"}}));
  advance(2s);  // 3.5 s after the last reading and the change
  EXPECT_EQ(integrity_by_id(fleet_reply(r, "/api/fleet", std::nullopt)),
            (Words{{"a", "pending"}, {"b", "pending"}}));
  const Reply summary = fleet_reply(r, "/api/fleet/summary", std::nullopt);
  EXPECT_EQ(summary_count(summary, "integrity", "pending"), 2);
  EXPECT_EQ(summary_count(summary, "integrity", "ok"), 0);
  const Reply& held = reading.release();
  EXPECT_EQ(held.status, 200) << held.body_view();
  EXPECT_EQ(reading.readings(), 1) << "the reader went on past its wait";
  scan->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
}

// A host whose stamp is read again, unchanged, while a long first pass summarises it: the entry
// that pass makes counts as read when that reading was, not when the scan started, so a later
// answer whose own reading is held past its wait shows the host as it is, not "pending".
TEST_F(FleetScan, AnEntryMadeAfterAnUnchangedReadingCountsFromThatReading) {
  host("a", 2);
  host("b", 2);
  const Routes r = routes(FleetTimings{.wait = 50ms, .reread_wait = 50ms});
  (void)settled(r);
  advance(61s);              // every entry due for a new summary
  verify::testing::reset();  // so that it walks the logs again, where it is held
  auto walks = std::make_shared<Gate>();
  walks->close();
  verify::testing::set_segment_walk(
      [walks](const ostrem_log::ListedSegment& seg, const ostrem_log::ChainState& start,
              const std::optional<ostrem_log::Checkpoint>& base, const ostrem_log::Resume& resume) {
        walks->pass();
        return ostrem_log::verify_segment(seg, start, base, resume);
      });
  auto first_passes = std::make_shared<Count>();
  auto after = std::make_shared<Gate>();
  after->close();
  r.fleet_state->after_first_pass = [first_passes, after] {
    first_passes->add();
    after->pass();
  };
  // Starts the scan and, its first pass held, reads the stamps; so does a request 2.5 s later.
  EXPECT_EQ(integrity_by_id(fleet_reply(r, "/api/fleet", std::nullopt)),
            (Words{{"a", "ok"}, {"b", "ok"}}));
  advance(2500ms);
  EXPECT_EQ(integrity_by_id(fleet_reply(r, "/api/fleet", std::nullopt)),
            (Words{{"a", "ok"}, {"b", "ok"}}));
  walks->release();
  ASSERT_TRUE(first_passes->reach(1));
  advance(1s);  // 3.5 s after the scan started, 1 s after the last reading
  {
    HeldReading reading(r);
    ASSERT_TRUE(reading.held());
    EXPECT_EQ(integrity_by_id(fleet_reply(r, "/api/fleet", std::nullopt)),
              (Words{{"a", "ok"}, {"b", "ok"}}));
  }
  after->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  verify::testing::set_segment_walk({});
}

// Hosts that enforce (a sealed enforce policy verified against the console's anchors): one whose
// files changed, and one whose stamp could not be read again within the wait, are shown with
// their verification pending, not enforcing and in "attention", and counted so by the summary,
// until a scan refreshes them.
TEST_F(FleetScan, AnEnforcingHostShownPendingIsNoLongerEnforcing) {
  if (!testing::have_python_tools()) GTEST_SKIP() << "needs /usr/bin/python3 with nacl and cbor2";
  TempDir console;
  testing::seal(console.path(), "verified");
  auto trust = status::console_trust(console.path() / "trust");
  ASSERT_TRUE(trust && *trust);
  for (const char* id : {"e", "f"}) {
    const fs::path d = host(id, 0);
    testing::seal(d, "verified");
    write_file(d / "state" / "replay.json", R"({"log_hwm":1})");
    testing::write_events(
        d, {testing::event_json(false, "allow", kMacPath, "allow_rule", "enforce", 4, 1700000000)});
  }
  Routes r = routes(FleetTimings{.reread_wait = 50ms});
  r.fleet_trust = **trust;
  auto scan = std::make_shared<Gate>();
  ASSERT_NO_FATAL_FAILURE(hold_running_scan(r, scan));
  auto states = [&] {
    const Reply got = fleet_reply(r, "/api/fleet", std::nullopt);
    std::map<std::string, std::string> out;
    EXPECT_EQ(got.status, 200) << got.body_view();
    if (got.status != 200) return out;
    for (const auto& h : json::parse(got.body_view()))
      out[h["host_id"].get<std::string>()] =
          fmt::format("{} {} {}", h["state"].get<std::string>(), h["integrity"].get<std::string>(),
                      h["enforcing"].get<bool>());
    return out;
  };
  auto summary = [&] { return fleet_reply(r, "/api/fleet/summary", std::nullopt); };
  ASSERT_EQ(states(), (Words{{"e", "enforcing ok true"}, {"f", "enforcing ok true"}}));
  ASSERT_EQ(summary_count(summary(), "states", "enforcing"), 2);

  testing::write_events(
      r.fleet.value() / "e",
      {testing::event_json(false, "allow", kMacPath, "allow_rule", "enforce", 4, 1700000001)});
  advance(1500ms);  // e's stamp is read again and found moved
  EXPECT_EQ(states(), (Words{{"e", "attention pending false"}, {"f", "enforcing ok true"}}));
  EXPECT_EQ(summary_count(summary(), "states", "enforcing"), 1);
  EXPECT_EQ(summary_count(summary(), "states", "attention"), 1);
  EXPECT_EQ(json::parse(summary().body_view())["enforcing"], 1);

  // The next reading held past the wait and the window: f, not read again, is not enforcing.
  advance(1500ms);
  {
    HeldReading reading(r);
    ASSERT_TRUE(reading.held());
    advance(2s);
    EXPECT_EQ(states(),
              (Words{{"e", "attention pending false"}, {"f", "attention pending false"}}));
    EXPECT_EQ(summary_count(summary(), "states", "enforcing"), 0);
    EXPECT_EQ(summary_count(summary(), "states", "attention"), 2);
    EXPECT_EQ(json::parse(summary().body_view())["enforcing"], 0);
  }
  scan->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  EXPECT_EQ(entry(r, "e").host->state, "enforcing") << "refreshed by the same scan";
  EXPECT_EQ(entry(r, "e").host->last_event_ts, 1700000001);
}

// ---- Hosts whose logs are well over the first pass's budget ----

// Three hosts with daemon-made logs: sealed segments of 2 MiB, pruned (the base checkpoint
// attested in the chain) and an active file of more than 1 MiB, each with its writer kept to
// append more. The scan's second pass can be held at `second_pass_`.
class LargeFleet : public FleetScan {
 protected:
  static constexpr size_t kHosts = 3;
  static constexpr uint64_t kSegment = 2 << 20;

  void SetUp() override {
    FleetScan::SetUp();
    const std::string path = "/Applications/" + std::string(4000, 'p') + "/P";
    std::vector<ostrem_proto::EnforcementEvent> events;
    for (int i = 0; i < 2200; ++i)
      events.push_back(ostrem_log::testing::event_at(1700000000 + i, path));
    for (size_t h = 0; h < kHosts; ++h) {
      const fs::path d = host(fmt::format("h{}", h), 0);
      logs_.push_back(std::make_unique<ostrem_log::EventLog>(
          d / "events.log", ostrem_log::GENESIS, 0, kSegment,
          ostrem_log::Retention{std::nullopt, 3 * kSegment}, std::nullopt));
      ASSERT_TRUE(logs_.back()->append_batch(events));
      dirs_.push_back(d);
    }
    const fs::path log = dirs_[0] / "events.log";
    const auto segs = ostrem_log::segments(log);
    ASSERT_TRUE(segs);
    uint64_t total = 0;
    for (const auto& seg : *segs) total += seg.size;
    ASSERT_TRUE(fs::exists(ostrem_log::base_path(log))) << total;
    ASSERT_GT(fs::file_size(log), kFirstPassBudget);
    ASSERT_GE(segs->size(), 3u) << total;
  }
  void TearDown() override { second_pass_->release(); }

  Routes large_routes(FleetTimings t = {}) {
    Routes r = routes(std::move(t));
    r.fleet_state->after_first_pass = [gate = second_pass_] { gate->pass(); };
    return r;
  }
  // The oldest retained archive of a host.
  fs::path first_archive(const fs::path& d) {
    auto listed = ostrem_log::segments(d / "events.log");
    return listed && !listed->empty() && !listed->front().active
               ? listed->front().path(d / "events.log")
               : fs::path();
  }
  // The integrity word of every host in a fleet route's answer.
  static std::vector<std::string> words(const Reply& r, std::string_view path) {
    std::vector<std::string> out;
    if (r.status != 200) return {"status " + std::to_string(r.status)};
    const json j = json::parse(r.body_view());
    if (path == "/api/fleet") {
      for (const auto& h : j) out.push_back(h["integrity"].get<std::string>());
    } else {
      for (const auto& [word, n] : j["integrity"].items())
        for (int i = 0; i < n.get<int>(); ++i) out.push_back(word);
    }
    return out;
  }
  static std::vector<std::string> all(const std::string& word) {
    return std::vector<std::string>(kHosts, word);
  }

  std::vector<std::unique_ptr<ostrem_log::EventLog>> logs_;
  std::vector<fs::path> dirs_;
  std::shared_ptr<Gate> second_pass_ = std::make_shared<Gate>();
};

// Every base forged during two quiet minutes: the first answers of both routes show no forged
// host as "ok" (their first pass cannot walk them within its budget: "pending"), and the
// second pass finds them tampered.
TEST_F(LargeFleet, ForgedBasesAreNeverOkAfterAQuietSpell) {
  const Routes r = large_routes();
  for (const char* p : {"/api/fleet", "/api/fleet/summary"}) {
    (void)settled(r);
    EXPECT_EQ(words(fleet_reply(r, p, std::nullopt), p), all("ok")) << p;
  }
  advance(120s);
  for (const fs::path& d : dirs_) {
    const fs::path base = ostrem_log::base_path(d / "events.log");
    auto forged = ostrem_log::parse_checkpoint(ostrem_log::testing::read_file(base));
    ASSERT_TRUE(forged);
    ++forged->pruned_at;
    write_file(base.string() + ".new", ostrem_log::checkpoint_json(*forged));
    fs::rename(base.string() + ".new", base);
  }
  second_pass_->close();
  for (const char* p : {"/api/fleet", "/api/fleet/summary"}) {
    const std::vector<std::string> got = words(fleet_reply(r, p, std::nullopt), p);
    EXPECT_EQ(got, all("pending")) << p;
  }
  second_pass_->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  EXPECT_EQ(words(fleet_reply(r, "/api/fleet", std::nullopt), "/api/fleet"), all("tampered"));
}

// A byte flipped in an archive of every host, its size and times kept: no answer 3 s after the
// change shows one as "ok".
TEST_F(LargeFleet, FlippedArchiveBytesAreNeverOkThreeSecondsAfter) {
  const Routes r = large_routes();
  (void)settled(r);
  ASSERT_EQ(words(fleet_reply(r, "/api/fleet", std::nullopt), "/api/fleet"), all("ok"));
  for (const fs::path& d : dirs_)
    ASSERT_NO_FATAL_FAILURE(ostrem_log::testing::flip_in_place(first_archive(d), "/Applications/pp", 'p', 'q'));
  advance(3s);
  second_pass_->close();
  for (const char* p : {"/api/fleet", "/api/fleet/summary"})
    EXPECT_EQ(words(fleet_reply(r, p, std::nullopt), p), all("pending")) << p;
  second_pass_->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  advance(3s);
  EXPECT_EQ(words(fleet_reply(r, "/api/fleet", std::nullopt), "/api/fleet"), all("tampered"));
}

// Records appended to every host's active file, poll after poll: each answer shows every host
// "ok" with all its records, from the first pass already (the appended bytes are walked from
// where the last walk stopped), never "pending" and never the count before the appends.
TEST_F(LargeFleet, AppendedHostsStayOkInEveryAnswer) {
  const Routes r = large_routes();
  (void)settled(r);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<ostrem_proto::EnforcementEvent> more;
    for (int i = 0; i < 5; ++i)
      more.push_back(ostrem_log::testing::event_at(1700100000 + 10 * round + i));
    for (auto& log : logs_) ASSERT_TRUE(log->append_batch(more));
    advance(3s);
    second_pass_->close();
    const Reply got = fleet_reply(r, "/api/fleet", std::nullopt);
    EXPECT_EQ(words(got, "/api/fleet"), all("ok"));
    const json hosts = json::parse(got.body_view());
    for (size_t h = 0; h < kHosts && h < hosts.size(); ++h)
      EXPECT_EQ(hosts[h]["records"], logs_[h]->seq()) << h;
    EXPECT_EQ(words(fleet_reply(r, "/api/fleet/summary", std::nullopt), "/api/fleet/summary"),
              all("ok"));
    second_pass_->release();
    ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  }
}

// While a scan's second pass runs (held here), requests are answered at once from the entries
// refreshed so far, however long after the scan's start: changed hosts "pending", the others
// as they are.
TEST_F(LargeFleet, DuringTheSecondPassRequestsAreAnsweredAtOnce) {
  const Routes r = large_routes();
  (void)settled(r);
  for (size_t h = 0; h < 2; ++h)
    ASSERT_NO_FATAL_FAILURE(ostrem_log::testing::flip_in_place(first_archive(dirs_[h]), "/Applications/pp", 'p', 'q'));
  advance(3s);
  second_pass_->close();
  const std::vector<std::string> want = {"pending", "pending", "ok"};
  EXPECT_EQ(words(fleet_reply(r, "/api/fleet", std::nullopt), "/api/fleet"), want);
  for (auto later : {5s, 30s}) {
    SCOPED_TRACE(later.count());
    advance(later);
    for (const char* p : {"/api/fleet", "/api/fleet/summary"}) {
      const auto t0 = std::chrono::steady_clock::now();
      const Reply got = fleet_reply(r, p, std::nullopt);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, FleetTimings{}.wait)
          << p << ": answered without waiting out the wait";
      std::vector<std::string> words_got = words(got, p);
      std::sort(words_got.begin(), words_got.end());
      EXPECT_EQ(words_got, (std::vector<std::string>{"ok", "pending", "pending"})) << p;
    }
  }
  EXPECT_EQ(scans(r), 2u) << "no scan starts while one runs";
  second_pass_->release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
}

// Hosts changed while a long second pass walks another one (held here in its walk): no answer
// more than 3 s after a change shows a changed host "ok" or counts it as ok, whichever way it
// changed (a forged base, a byte flipped in an archive with its times put back, the active file
// replaced by rename, a byte flipped in place later on), while the unchanged hosts stay "ok";
// the per-host view says the same, and the same scan refreshes the changed hosts once its
// pass is done.
TEST_F(LargeFleet, HostsChangedDuringALongSecondPassAreNeverOkThreeSecondsAfter) {
  const fs::path s1 = host("s1", 3);
  const fs::path s2 = host("s2", 3);
  host("s3", 3);
  Routes r = routes();
  r.views = std::make_shared<ViewState>();
  r.views->clock = r.fleet_state->timings.now;
  (void)settled(r);
  auto by_id = [&](std::string_view path) {
    std::map<std::string, std::string> out;
    const Reply got = fleet_reply(r, path, std::nullopt);
    EXPECT_EQ(got.status, 200) << got.body_view();
    if (got.status != 200) return out;
    for (const auto& h : json::parse(got.body_view()))
      out[h["host_id"].get<std::string>()] = h["integrity"].get<std::string>();
    return out;
  };
  auto summary_ok = [&] {
    const Reply got = fleet_reply(r, "/api/fleet/summary", std::nullopt);
    EXPECT_EQ(got.status, 200) << got.body_view();
    if (got.status != 200) return -1;
    return json::parse(got.body_view())["integrity"].value("ok", 0);
  };
  using Words = std::map<std::string, std::string>;
  ASSERT_EQ(
      by_id("/api/fleet"),
      (Words{{"h0", "ok"}, {"h1", "ok"}, {"h2", "ok"}, {"s1", "ok"}, {"s2", "ok"}, {"s3", "ok"}}));

  // h0's next walk is long: a byte of its oldest archive flipped leaves it to the second pass,
  // whose walk of it is held until released.
  struct Held {
    Gate gate;
    std::atomic<bool> second{false};
    std::string dir;
  };
  auto held = std::make_shared<Held>();
  held->dir = dirs_[0].native() + "/";
  held->gate.close();
  verify::testing::set_segment_walk(
      [held](const ostrem_log::ListedSegment& seg, const ostrem_log::ChainState& start,
             const std::optional<ostrem_log::Checkpoint>& base, const ostrem_log::Resume& resume) {
        if (held->second && seg.path().native().starts_with(held->dir)) held->gate.pass();
        return ostrem_log::verify_segment(seg, start, base, resume);
      });
  r.fleet_state->after_first_pass = [held] { held->second = true; };
  ASSERT_NO_FATAL_FAILURE(ostrem_log::testing::flip_in_place(first_archive(dirs_[0]), "/Applications/pp", 'p', 'q'));
  advance(3s);
  Words words = by_id("/api/fleet");  // the scan's first pass is done; its second pass held
  EXPECT_EQ(words["h0"], "pending");
  EXPECT_EQ(words["h1"], "ok");

  // Changes while the second pass runs (3 s into the scan).
  {
    const fs::path base = ostrem_log::base_path(dirs_[1] / "events.log");
    auto forged = ostrem_log::parse_checkpoint(ostrem_log::testing::read_file(base));
    ASSERT_TRUE(forged);
    ++forged->pruned_at;
    write_file(base.string() + ".new", ostrem_log::checkpoint_json(*forged));
    fs::rename(base.string() + ".new", base);
  }
  ASSERT_NO_FATAL_FAILURE(ostrem_log::testing::flip_in_place(first_archive(dirs_[2]), "/Applications/pp", 'p', 'q'));
  {
    std::string text = ostrem_log::testing::read_file(s1 / "events.log");
    const size_t at = text.find("/Applications/A.app");
    ASSERT_NE(at, std::string::npos);
    text[at + 14] = 'Z';
    write_file(s1 / "events.log.new", text);
    fs::rename(s1 / "events.log.new", s1 / "events.log");
  }
  const std::vector<std::string> changed = {"h1", "h2", "s1"};
  advance(1s);
  (void)by_id("/api/fleet");  // 1 s after the changes: may show them as they were
  advance(2500ms);            // 3.5 s after the changes
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    words = by_id("/api/fleet");
    for (const std::string& id : changed) EXPECT_NE(words[id], "ok") << id;
    EXPECT_EQ(words["h0"], "pending");
    EXPECT_EQ(words["s2"], "ok");
    EXPECT_EQ(words["s3"], "ok");
    EXPECT_EQ(summary_ok(), 2) << "only s2 and s3 counted ok";
    advance(10s);
  }
  for (const std::string& id : changed) {
    uint64_t budget = verify::kRequestBudget;
    const Reply st = host_route(r, id + "/status", std::nullopt, {&budget});
    ASSERT_EQ(st.status, 200) << id;
    EXPECT_NE(json::parse(st.body_view())["log"]["integrity"], "ok") << id;
  }

  // A later change, made once the stamps were read again: found by the next reading.
  ASSERT_NO_FATAL_FAILURE(ostrem_log::testing::flip_in_place(s2 / "events.log", "/Applications/", 'A', 'Q'));
  advance(3500ms);
  words = by_id("/api/fleet");
  EXPECT_NE(words["s2"], "ok");
  EXPECT_EQ(words["s3"], "ok");
  EXPECT_EQ(summary_ok(), 1);
  EXPECT_EQ(scans(r), 2u) << "no scan starts while one runs";

  held->gate.release();
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  verify::testing::set_segment_walk({});
  EXPECT_EQ(scans(r), 2u);
  for (const char* id : {"h0", "h1", "h2", "s1", "s2"}) {
    const HostEntry e = entry(r, id);
    ASSERT_TRUE(e.host) << id;
    EXPECT_EQ(e.host->integrity, "tampered") << id << ": refreshed by the same scan";
    EXPECT_FALSE(e.changed) << id;
  }
  EXPECT_EQ(entry(r, "s3").host->integrity, "ok");
}

// The server's router hands the fleet paths over with their raw query.
TEST_F(FleetScan, RoutedByTheServer) {
  host("a");
  host("b");
  const Routes r = routes();
  auto get = [&](std::string target) {
    return respond(Request{"GET", std::move(target), std::nullopt, std::nullopt}, r);
  };
  const Reply plain = get("/api/fleet");
  ASSERT_EQ(plain.status, 200);
  ASSERT_TRUE(wait_scan_end(*r.fleet_state, 120s));
  EXPECT_EQ(get("/api/fleet?").body_view(), get("/api/fleet").body_view());
  EXPECT_EQ(json::parse(get("/api/fleet?limit=1").body_view())["hosts"].size(), 1u);
  EXPECT_EQ(get("/api/fleet?limit=z").body_view(), "{\"error\":\"limit: not a number\"}");
  EXPECT_EQ(json::parse(get("/api/fleet/summary?limit=z").body_view())["hosts"], 2);
  EXPECT_EQ(get("/api/fleet/").status, 404);
}

// ---- The program: "/api/fleet" against `ostrem-ctl fleet --json` on the same root ----

// Status code and body of one GET.
std::pair<int, std::string> http_get(uint16_t port, const std::string& target) {
  const test_client::Response r = test_client::get(port, target, 30);
  return {r.status(), r.body};
}

// The daemon's state file of a host whose log has had `appended` records.
void state_file(const fs::path& host, uint64_t appended) {
  fs::create_directories(host / "state");
  write_file(
      host / "state" / "replay.json",
      fmt::format(R"({{"versions":{{}},"format":2,"time_floor":0,"log_hwm":{}}})", appended));
}

TEST(FleetProgram, FleetViewEqualsFleetJson) {
  const std::string prog = std::string(OSTREM_BINARY_DIR) + "/ctl/ostrem-ctl";
  TempDir root;
  const bool sealed = testing::have_python_tools();
  auto make = [&](const std::string& id, const std::string& which, int64_t ts) {
    const fs::path d = root.path() / id;
    fs::create_directory(d);
    if (!which.empty() && sealed) testing::seal(d, which);
    if (ts != 0)
      testing::write_events(
          d, {testing::event_json(false, "allow", kMacPath, "allow_rule", "enforce", 4, ts)});
    // A daemon's directory holds its state file beside its sealed caches.
    if (!which.empty() && sealed) state_file(d, ts != 0 ? 1 : 0);
  };
  make("empty", "", 0);
  make("plain", "", 1700000000);
  make("old", "", 1000);
  make("sealed", "verified", 1700000000);
  make("corrupt", "corrupt", 1700000000);
  make("observe", "observe",
       std::chrono::duration_cast<std::chrono::seconds>(
           std::chrono::system_clock::now().time_since_epoch())
           .count());
  // One record on disk where the daemon counted five appended.
  make("truncated", "verified", 1700000000);
  state_file(root.path() / "truncated", 5);
  fs::create_directory_symlink(root.path() / "plain", root.path() / "linked");

  // Each host as both must show it, written out: the state and what it rests on. Without
  // --anchors a host's own anchors vouch for nothing, so no sealed policy counts as verified
  // and no host enforces. The console shows the policy error relative to the host directory,
  // the program with the whole path.
  struct Want {
    std::string host_id;
    std::string state;
    std::string integrity;
    uint64_t records;
    bool stale;
    std::optional<std::string> policy_error;  // as the console shows it
  };
  const std::string corrupt_cause =
      "malformed document: decode: invalid type: integer, expected str or bytes";
  const std::vector<Want> hosts = {
      {"corrupt", sealed ? "integrity" : "attention", "ok", 1, true,
       sealed ? std::optional<std::string>("corrupt state/policy.ozb: " + corrupt_cause)
              : std::nullopt},
      {"empty", "uninit", "absent", 0, false, std::nullopt},
      {"observe", "attention", "ok", 1, false, std::nullopt},
      {"old", "attention", "ok", 1, true, std::nullopt},
      {"plain", "attention", "ok", 1, true, std::nullopt},
      {"sealed", "attention", "ok", 1, true, std::nullopt},
      {"truncated", "integrity", "truncated", 1, true, std::nullopt},
  };
  auto check = [&](const json& got, const std::string& who, bool console) {
    ASSERT_EQ(got.size(), hosts.size()) << who;
    for (size_t i = 0; i < hosts.size(); ++i) {
      const Want& w = hosts[i];
      const json& h = got[i];
      const std::string at = who + " " + w.host_id;
      EXPECT_EQ(h["host_id"], w.host_id) << at;
      EXPECT_EQ(h["state"], w.state) << at << "\n" << h.dump();
      EXPECT_EQ(h["integrity"], w.integrity) << at;
      EXPECT_EQ(h["records"], w.records) << at;
      EXPECT_EQ(h["stale"], w.stale) << at;
      EXPECT_EQ(h["enforcing"], false) << at;
      if (!w.policy_error) {
        EXPECT_TRUE(h["policy_error"].is_null()) << at << " " << h["policy_error"];
      } else {
        const std::string shown =
            console ? *w.policy_error
                    : "corrupt " + (root.path() / w.host_id / "state" / "policy.ozb").string() +
                          ": " + corrupt_cause;
        EXPECT_EQ(h["policy_error"], shown) << at;
      }
    }
  };

  const auto cli = testing::run("'" + prog + "' fleet --json --fleet '" + root.path().string() +
                                "' 2>/dev/null");
  ASSERT_TRUE(cli);
  const json want = json::parse(*cli);
  check(want, "fleet --json", false);

  ostrem_platform::SpawnOptions o;
  o.program = prog;
  o.args = {
      "serve",  "--fleet",    root.path().string(), "--data", (root.path() / "empty").string(),
      "--addr", "127.0.0.1:0"};
  o.stderr_mode = ostrem_platform::Stdio::Pipe;
  auto child = ostrem_platform::ChildProcess::spawn(o);
  ASSERT_TRUE(child) << child.error().one_line();
  const std::string banner = test_client::read_banner(child->stderr_pipe().get(), 1, 30s);
  ASSERT_TRUE(banner.starts_with(test_client::kBannerPrefix)) << banner;
  const uint16_t port = uint16_t(std::stoi(banner.substr(test_client::kBannerPrefix.size())));

  std::pair<int, std::string> got;
  for (int i = 0; i < 600; ++i) {
    got = http_get(port, "/api/fleet");
    if (got.first != 503) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(got.first, 200) << got.second;
  const json served = json::parse(got.second);
  check(served, "/api/fleet", true);
  // Every other member as the program has it, the policy error aside (checked above).
  ASSERT_EQ(served.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    json a = served[i], b = want[i];
    a.erase("policy_error");
    b.erase("policy_error");
    EXPECT_EQ(a, b) << i;
  }
  if (sealed) {
    EXPECT_EQ(served[0]["host_id"], "corrupt");
    ASSERT_TRUE(served[0]["policy_error"].is_string());
    EXPECT_EQ(served[0]["policy_error"].get<std::string>().find(root.path().string()),
              std::string::npos);
  }
  const auto summary = http_get(port, "/api/fleet/summary");
  ASSERT_EQ(summary.first, 200);
  const json s = json::parse(summary.second);
  EXPECT_EQ(s["hosts"], 7);
  EXPECT_EQ(s["stale"], 5);
  EXPECT_EQ(s["states"]["attention"], sealed ? 4 : 5);
  EXPECT_EQ(s["states"]["integrity"], sealed ? 2 : 1);
  (void)child->terminate(2000ms);
}

}  // namespace
}  // namespace ostrem_ctl::serve
