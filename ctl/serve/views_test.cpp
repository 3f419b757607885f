// The console's data views: parameters, caches and their freshness, the settled-only store,
// heavy slots, explanations, per-host routes, the learned baseline and the draft download.

#include "ctl/serve/views.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctl/fleet.hpp"
#include "ctl/search.hpp"
#include "ctl/serve/fleet_snapshot.hpp"
#include "ctl/serve/learned.hpp"
#include "ctl/serve/routes.hpp"
#include "ctl/serve/test_client.hpp"
#include "ctl/serve/test_memory.hpp"
#include "ctl/test_support.hpp"
#include "ctl/verify.hpp"
#include "log/record.hpp"
#include "log/test_support.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"

namespace ostrem_ctl::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrem_ctl::testing::event_json;
using ostrem_log::testing::TempDir;

// A data directory whose log holds `n` default-deny verdicts of distinct paths.
void write_log(const fs::path& dir, int n, const std::string& prefix = "/opt/tool") {
  std::vector<std::string> events;
  for (int i = 0; i < n; ++i)
    events.push_back(event_json(false, "deny", prefix + std::to_string(i), "default_deny", "audit",
                                1, 1700000000 + i));
  ostrem_ctl::testing::write_events(dir, events);
}

void append_event(const fs::path& dir, int n_before) {
  std::vector<std::string> events;
  for (int i = 0; i <= n_before; ++i)
    events.push_back(event_json(false, "deny", "/opt/tool" + std::to_string(i), "default_deny",
                                "audit", 1, 1700000000 + i));
  ostrem_ctl::testing::write_events(dir, events);
}

nlohmann::json parse(const std::string& s) { return nlohmann::json::parse(s); }

// A ViewState on a clock the test moves.
struct FakeClock {
  Clock::time_point now = Clock::now();
  void install(ViewState& s) {
    s.clock = [this] { return now; };
  }
};

// Each test starts with an empty verification cache; its calls share one request's budget.
class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    verify::testing::reset();
    clock_.install(state_);
  }
  void TearDown() override {
    // No computation of the test may outlive it.
    state_.heavy_runs->wait_idle();
    verify::testing::set_background_hook(nullptr);
  }
  // The verification options of the test's requests: one request budget, shared.
  verify::Options request() { return {&budget_}; }
  ViewResult get(const fs::path& dir, std::string_view name,
                 std::optional<std::string_view> query = std::nullopt,
                 const status::Trust& trust = status::Trust::host()) {
    return view(state_, heavy_, dir, trust, name, query, request());
  }
  std::string body(const ViewResult& r) { return r ? **r : "refused: " + r.error().message; }

  ViewState state_;
  uint64_t budget_ = verify::kRequestBudget;
  FakeClock clock_;
  std::shared_ptr<std::atomic<int>> heavy_ = std::make_shared<std::atomic<int>>(0);
};

TEST(ViewParams, Limit) {
  struct Case {
    std::optional<std::string_view> raw;
    size_t want;
  };
  const Case cases[] = {
      {std::nullopt, 150},
      {"0", 1},
      {"5000", 1000},
      {"1000", 1000},
      {"999", 999},
      {"+5", 5},
      {"abc", 150},
      {"-5", 150},
      {" 5", 150},
      {"", 150},
      {"++5", 150},
      {"18446744073709551615", 1000},
      {"18446744073709551616", 150},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_limit(c.raw), c.want) << c.raw.value_or("(none)");
}

TEST(ViewParams, FilterRefusalsInOrder) {
  struct Case {
    std::string query;
    std::string refusal;  // empty: accepted
  };
  const std::string long_value(40, 'x');
  const std::vector<Case> cases = {
      {"q=%20%20", "q: blank or over 256 bytes"},
      {"q=", "q: blank or over 256 bytes"},
      {"q=" + std::string(257, 'a'), "q: blank or over 256 bytes"},
      {"q=" + std::string(256, 'a'), ""},
      {"decision=Deny", "decision: unknown value Deny"},
      {"decision=" + long_value, "decision: unknown value " + std::string(32, 'x')},
      {"enforced=yes", "enforced: not a number: yes"},
      {"enforced=1", "enforced: not a number: 1"},
      {"reason=x", "reason: unknown value x"},
      {"surface=EXEC", "surface: unknown value EXEC"},
      {"mode=x", "mode: unknown value x"},
      {"image=x", "image: unknown value x"},
      {"since=abc", "since: not a number: abc"},
      {"until=9223372036854775808", "until: not a number: 9223372036854775808"},
      {"before=-1", "before: not a number: -1"},
      {"after=x", "after: not a number: x"},
      // The first bad parameter in the fixed order is reported, whatever the query's order.
      {"after=x&enforced=yes&decision=no", "decision: unknown value no"},
      {"since=-9223372036854775808&until=+5&before=+1&after=0&image=gone&decision=deny", ""},
      {"limit=5", ""},
  };
  for (const Case& c : cases) {
    auto f = parse_filter(c.query);
    if (c.refusal.empty()) {
      EXPECT_TRUE(f) << c.query << ": " << f.error().message;
    } else {
      ASSERT_FALSE(f) << c.query;
      EXPECT_EQ(f.error(), (Refusal{400, c.refusal})) << c.query;
    }
  }
  auto f = parse_filter("q=%20Mixed%20CASE+%C3%84%20&enforced=false");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "mixed case \xc3\xa4");
  EXPECT_EQ(f->enforced, false);
  EXPECT_TRUE(parse_filter("limit=5")->empty());
}

TEST(ViewCacheTest, EvictsOldestUnderCountAndBytes) {
  const auto t0 = Clock::now();
  auto entry = [&](int age, size_t size) {
    return CacheEntry{{}, t0 + std::chrono::seconds(age), std::make_shared<std::string>(size, 'x')};
  };
  ViewCache c(3, 100);
  c.store("b", entry(2, 10));
  c.store("a", entry(1, 10));
  c.store("c", entry(3, 10));
  c.store("d", entry(4, 10));  // a, made first, goes
  EXPECT_EQ(c.find("a"), nullptr);
  EXPECT_NE(c.find("b"), nullptr);
  EXPECT_EQ(c.bytes(), 30u);
  c.store("b", entry(5, 20));  // replacing a key never evicts another
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.bytes(), 40u);
  c.store("e", entry(6, 75));  // needs room for 75 bytes: c then d go
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.bytes(), 95u);
  EXPECT_NE(c.find("b"), nullptr);
  c.store("f", entry(7, 101));  // over the limit: not stored, nothing evicted
  EXPECT_EQ(c.find("f"), nullptr);
  EXPECT_NE(c.find("e"), nullptr);
}

TEST(ViewCacheTest, FreshnessIsTheStampRule) {
  ViewState s;
  FakeClock clock;
  clock.install(s);
  const Stamp a = Stamp::of({{"x", std::nullopt}});
  const Stamp b = Stamp::of({{"y", std::nullopt}});
  for (auto age : {0ms, 2999ms, 3000ms, 30000ms, 59999ms, 60000ms, 90000ms}) {
    const auto made = clock.now - age;
    for (const Stamp* current : {&a, &b})
      EXPECT_EQ(s.is_fresh(a, made, *current), fresh(a, made, *current, clock.now))
          << age.count() << (current == &a ? " same" : " changed");
  }
}

TEST_F(Views, StatusIsCachedWithinThreeSecondsThenSeesTheChange) {
  TempDir parent;
  // A directory of a known name: the label shown for it is that name.
  const fs::path dir = parent.path() / "host-a7";
  fs::create_directory(dir);
  write_log(dir, 2);
  // The first request verifies the log within its budget; its body, made from that walk, is
  // kept.
  auto first = get(dir, "status");
  ASSERT_TRUE(first) << body(first);
  EXPECT_EQ(state_.plain.size(), 1u);
  const auto j = parse(**first);
  EXPECT_EQ(j["data_dir"], "host-a7");
  EXPECT_EQ(j["log"]["records"], 2);
  EXPECT_EQ(j["log"]["integrity"], "ok");

  append_event(dir, 2);
  clock_.now += 2999ms;
  auto second = get(dir, "status");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get()) << "the same shared body from the cache";

  clock_.now += 1ms;
  auto third = get(dir, "status");
  ASSERT_TRUE(third);
  EXPECT_EQ(parse(**third)["log"]["records"], 3);

  // Made from a walk of what was appended, and kept: answered from the cache for 60 s while
  // unchanged.
  auto kept = get(dir, "status");
  EXPECT_EQ(kept->get(), third->get());
  clock_.now += 59s;
  EXPECT_EQ(get(dir, "status")->get(), kept->get());
  clock_.now += 1s;
  EXPECT_NE(get(dir, "status")->get(), kept->get());
}

// Beside many archive files every listing of the log's directory costs: a status body over a
// settled log reads it once, for its stamp (the verification, which finds its cached walk still
// describes the files, takes its listing from the stamp's reading), and is kept.
TEST_F(Views, ABodyOverASettledLogReadsTheDirectoryForItsStampOnly) {
  struct Case {
    const char* view;
    const char* settled;  // a text of the body
  };
  for (const Case& c : {Case{"status", "\"integrity\":\"ok\""},
                        Case{"compliance", "\"evidence_integrity\":\"verified\""},
                        Case{"baseline", "\"error\":null"}}) {
    SCOPED_TRACE(c.view);
    verify::testing::reset();
    TempDir d;
    write_log(d.path(), 3);
    ASSERT_EQ(serve::test_memory::write_empty_archives(d.path(), 50), std::nullopt);
    uint64_t warm = verify::kRequestBudget;
    ASSERT_EQ(verify::verify_log(d.path(), {&warm}).chain.kind, verify::Chain::Kind::Intact);
    const uint64_t before = ostrem_log::testing::directory_reads();
    auto r = get(d.path(), c.view);
    ASSERT_TRUE(r) << body(r);
    EXPECT_NE(r->get()->find(c.settled), std::string::npos) << **r;
    EXPECT_EQ(ostrem_log::testing::directory_reads() - before, 1u);
    EXPECT_EQ(get(d.path(), c.view)->get(), r->get()) << "kept";
  }
}

// A pruned log: small segments under a byte budget, so retention removed the oldest archives
// under a base checkpoint that a record of the chain attests.
void write_pruned_log(const fs::path& dir) {
  ostrem_log::EventLog log(dir / "events.log", ostrem_log::GENESIS, 0, 600,
                           ostrem_log::Retention{std::nullopt, 1500}, std::nullopt);
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(log.append(ostrem_log::testing::event_at(1700000000 + i)));
  ASSERT_TRUE(fs::is_regular_file(ostrem_log::base_path(dir / "events.log")));
}

// Changes of the base checkpoint alone, each of which `verify-log` reports at once.
struct BaseTamper {
  const char* name;
  std::function<void(const fs::path& base)> apply;
};
std::vector<BaseTamper> base_tampers() {
  using ostrem_log::Checkpoint;
  auto replace = [](const fs::path& b, const std::string& text) {
    const fs::path tmp = b.string() + ".new";
    ostrem_log::testing::write_file(tmp, text);
    fs::rename(tmp, b);
  };
  auto edit = [replace](const fs::path& b, const std::function<void(Checkpoint&)>& f) {
    auto c = ostrem_log::parse_checkpoint(ostrem_log::testing::read_file(b));
    ASSERT_TRUE(c);
    f(*c);
    replace(b, ostrem_log::checkpoint_json(*c));
  };
  return {
      {"pruned_at changed",
       [edit](const fs::path& b) { edit(b, [](Checkpoint& c) { ++c.pruned_at; }); }},
      {"head changed",
       [edit](const fs::path& b) {
         edit(b, [](Checkpoint& c) { c.head.back() = c.head.back() == '0' ? '1' : '0'; });
       }},
      {"removed", [](const fs::path& b) { fs::remove(b); }},
      {"a directory",
       [](const fs::path& b) {
         fs::remove(b);
         fs::create_directory(b);
       }},
      {"over 4096 bytes",
       [replace](const fs::path& b) {
         replace(b, ostrem_log::testing::read_file(b) + std::string(4096, ' '));
       }},
      {"a link to a copy",
       [](const fs::path& b) {
         fs::copy_file(b, b.string() + ".copy");
         fs::remove(b);
         fs::create_symlink(b.string() + ".copy", b);
       }},
  };
}

// A forged, removed or replaced base checkpoint shows on every view of a warm console within
// the 3 s in which any cached answer may still be given, as `verify-log` reports it at once.
TEST_F(Views, BaseCheckpointTamperingShowsWithinThreeSeconds) {
  struct View {
    std::string name;
    std::string good;  // in the body while the log verifies
  };
  const View views[] = {
      {"status", "\"integrity\":\"ok\""},
      {"compliance", "\"evidence_integrity\":\"verified\""},
      {"baseline", "\"error\":null"},
  };
  for (const BaseTamper& t : base_tampers()) {
    for (const View& v : views) {
      SCOPED_TRACE(std::string(t.name) + " / " + v.name);
      verify::testing::reset();
      TempDir d;
      ASSERT_NO_FATAL_FAILURE(write_pruned_log(d.path()));
      (void)get(d.path(), v.name);  // verifies the log: not kept
      auto warm = get(d.path(), v.name);
      ASSERT_TRUE(warm) << body(warm);
      ASSERT_NE(warm->get()->find(v.good), std::string::npos) << **warm;
      ASSERT_EQ(get(d.path(), v.name)->get(), warm->get()) << "answered from the cache";
      ASSERT_NO_FATAL_FAILURE(t.apply(ostrem_log::base_path(d.path() / "events.log")));
      clock_.now += 3s;
      auto after = get(d.path(), v.name);
      ASSERT_TRUE(after) << body(after);
      EXPECT_EQ(after->get()->find(v.good), std::string::npos) << **after;
    }
  }
}

// The routes of a fleet root whose fleet and view clocks stand at `*ms` milliseconds.
Routes fleet_routes_on_clock(const fs::path& root, std::shared_ptr<std::atomic<int64_t>> ms) {
  const Clock::time_point t0 = Clock::now();
  auto now = [ms, t0] { return t0 + std::chrono::milliseconds(ms->load()); };
  Routes r;
  r.data = root / "no-such-data";
  r.fleet = root;
  r.fleet_trust = status::Trust::self_attested();
  r.fleet_state = std::make_shared<FleetState>(FleetTimings{.now = now});
  r.views = std::make_shared<ViewState>();
  r.views->clock = now;
  return r;
}

// The same through the fleet: the list and the per-host status of a warm fleet.
TEST(ViewsFleet, BaseCheckpointTamperingShowsWithinThreeSeconds) {
  for (const BaseTamper& t : base_tampers()) {
    SCOPED_TRACE(t.name);
    verify::testing::reset();
    TempDir root;
    const fs::path host = root.path() / "h";
    fs::create_directory(host);
    ASSERT_NO_FATAL_FAILURE(write_pruned_log(host));
    auto ms = std::make_shared<std::atomic<int64_t>>(0);
    Routes r = fleet_routes_on_clock(root.path(), ms);
    auto integrity = [&] {
      const Reply list = fleet_reply(r, "/api/fleet", std::nullopt);
      EXPECT_TRUE(wait_scan_end(*r.fleet_state, 120s));
      const auto hosts = parse(std::string(list.body_view()));
      return hosts.size() == 1 ? hosts[0]["integrity"].get<std::string>() : "no host";
    };
    auto host_integrity = [&] {
      // A request's budget, as the server gives it.
      uint64_t budget = verify::kRequestBudget;
      const Reply st = host_route(r, "h/status", std::nullopt, {&budget});
      return parse(std::string(st.body_view()))["log"]["integrity"].get<std::string>();
    };
    (void)integrity();  // starts the first scan, which settles the host
    ASSERT_EQ(integrity(), "ok");
    (void)host_integrity();
    ASSERT_EQ(host_integrity(), "ok");
    ASSERT_NO_FATAL_FAILURE(t.apply(ostrem_log::base_path(host / "events.log")));
    ms->fetch_add(3000);
    EXPECT_NE(host_integrity(), "ok");
    EXPECT_NE(integrity(), "ok") << "the first request after the change waits for the scan";
  }
}

// After a quiet spell nobody polled through, the first request of either fleet route already
// shows a base checkpoint forged in that spell, as the host's own status does in the same
// second: a snapshot made by a scan that started more than 3 s before is never answered.
TEST(ViewsFleet, FirstRequestAfterAQuietSpellShowsTheForgery) {
  for (const std::string first : {"/api/fleet", "/api/fleet/summary"}) {
    SCOPED_TRACE(first);
    verify::testing::reset();
    TempDir root;
    const fs::path host = root.path() / "h";
    fs::create_directory(host);
    ASSERT_NO_FATAL_FAILURE(write_pruned_log(host));
    auto ms = std::make_shared<std::atomic<int64_t>>(0);
    Routes r = fleet_routes_on_clock(root.path(), ms);
    // The host's integrity word as the route tells it, the scan it starts left to finish.
    auto integrity = [&](const std::string& path) -> std::string {
      const Reply reply = fleet_reply(r, path, std::nullopt);
      EXPECT_TRUE(wait_scan_end(*r.fleet_state, 120s));
      if (reply.status != 200) return "status " + std::to_string(reply.status);
      const auto j = parse(std::string(reply.body_view()));
      if (path == "/api/fleet") return j.size() == 1 ? j[0]["integrity"].get<std::string>() : "";
      const auto& words = j["integrity"];
      return words.size() == 1 ? words.begin().key() : words.dump();
    };
    auto host_integrity = [&] {
      uint64_t budget = verify::kRequestBudget;
      const Reply st = host_route(r, "h/status", std::nullopt, {&budget});
      return parse(std::string(st.body_view()))["log"]["integrity"].get<std::string>();
    };
    (void)integrity("/api/fleet");
    ASSERT_EQ(integrity("/api/fleet"), "ok");
    ASSERT_EQ(integrity("/api/fleet/summary"), "ok");

    ms->fetch_add(120000);
    const fs::path base = ostrem_log::base_path(host / "events.log");
    auto forged = ostrem_log::parse_checkpoint(ostrem_log::testing::read_file(base));
    ASSERT_TRUE(forged);
    ++forged->pruned_at;
    ostrem_log::testing::write_file(base.string() + ".new", ostrem_log::checkpoint_json(*forged));
    fs::rename(base.string() + ".new", base);

    EXPECT_EQ(integrity(first), "tampered");
    EXPECT_EQ(host_integrity(), "tampered");
    EXPECT_EQ(integrity("/api/fleet"), "tampered");
    EXPECT_EQ(integrity("/api/fleet/summary"), "tampered");
  }
}

// While polled, scans stay 2 s apart and a request answers at once from a snapshot whose scan
// started less than 3 s before it; one that finds it older waits for the scan it starts.
TEST(ViewsFleet, PolledFleetKeepsTheScanSpacing) {
  TempDir root;
  fs::create_directory(root.path() / "h");
  write_log(root.path() / "h", 1);
  auto ms = std::make_shared<std::atomic<int64_t>>(0);
  const Clock::time_point t0 = Clock::now();
  auto at = [t0](int64_t m) { return t0 + std::chrono::milliseconds(m); };
  Routes r;
  r.data = root.path() / "no-such-data";
  r.fleet = root.path();
  r.fleet_trust = status::Trust::self_attested();
  r.fleet_state = std::make_shared<FleetState>(FleetTimings{.now = [ms, at] { return at(*ms); }});
  FleetState& st = *r.fleet_state;
  ASSERT_TRUE(request_snapshot(r));
  ASSERT_TRUE(wait_scan_end(st, 120s));
  struct Step {
    int64_t at;      // ms
    uint64_t scans;  // started after the request
    bool waits;      // the request waited for the scan it started
  };
  const Step steps[] = {
      {500, 1, false},  {1999, 1, false}, {2000, 2, false}, {3500, 2, false},
      {4000, 3, false}, {5999, 3, false}, {10000, 4, true}, {12500, 5, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    *ms = step.at;
    ASSERT_TRUE(request_snapshot(r));
    if (step.waits) {
      std::lock_guard lock(st.mu);
      EXPECT_EQ(st.as_of, at(step.at)) << "answered only once the new scan's first pass was done";
    }
    ASSERT_TRUE(wait_scan_end(st, 120s));
    std::lock_guard lock(st.mu);
    EXPECT_EQ(st.scans, step.scans);
  }
}

// 300 distinct event views of a log of 1,621 small segments: beside its body an entry keeps a
// key and a fixed-size stamp, never a copy of the directory's listing, so the cache stays far
// below 100 MiB whatever the directory holds. The first views are made by `view` itself; the
// rest are copies of their entries under further limits' keys, which costs the same memory and
// keeps the test fast.
TEST_F(Views, ManySegmentsCostNothingPerEntry) {
  if (!test_memory::live_heap_bytes()) GTEST_SKIP() << "the allocator does not tell its bytes";
  TempDir d(ostrem_log::testing::memory_dir());
  test_memory::write_segmented_log(d.path(), 1620, 30);
  ASSERT_EQ(stamp_listing(d.path()).size(), 1621u + 3) << "segments, base, trust and state";
  ASSERT_TRUE(get(d.path(), "events", "limit=1"));  // one-time allocations out of the count
  std::vector<Body> kept;
  kept.reserve(300);
  std::vector<std::string> keys;
  keys.reserve(300);
  for (int n = 1; n <= 300; ++n)
    keys.push_back(fmt::format("events:{}:{}", n, d.path().string()) + '\0' +
                   search::Filter{}.render());
  const size_t before = *test_memory::live_heap_bytes();
  for (int n = 2; n <= 30; ++n) {
    auto r = get(d.path(), "events", "limit=" + std::to_string(n));
    ASSERT_TRUE(r) << body(r);
    kept.push_back(*r);
  }
  for (int n = 31; n <= 300; ++n) {
    const CacheEntry* made = state_.plain.find(keys[size_t(n % 29 + 1)]);
    ASSERT_NE(made, nullptr) << n;
    CacheEntry copy = *made;
    copy.body = std::make_shared<const std::string>(*made->body);
    kept.push_back(copy.body);
    state_.plain.store(keys[size_t(n - 1)], std::move(copy));
  }
  const size_t held = *test_memory::live_heap_bytes() - before;
  ASSERT_EQ(state_.plain.size(), 300u);
  size_t bodies = 0;
  for (const Body& b : kept) bodies += b->capacity() + 1;
  EXPECT_LT(held, size_t(100) << 20);
  EXPECT_LT(held - std::min(held, bodies), size_t(300) * 2048)
      << "held " << held << " bytes for " << bodies << " bytes of bodies";
}

// The directory's path never leaves the server: the label stands for it, paths inside it are
// shown relative.
TEST_F(Views, StatusShowsTheLabelAndRedactsErrors) {
  TempDir parent;
  const fs::path dir = parent.path() / "edge-07.corp";
  fs::create_directories(dir / "state");
  ostrem_log::testing::write_file(dir / "state" / "policy.ozb", "not a policy");
  auto r = get(dir, "status");
  ASSERT_TRUE(r) << body(r);
  const auto j = parse(**r);
  EXPECT_EQ(j["data_dir"], "edge-07.corp");
  EXPECT_TRUE(j["policy_error"].get<std::string>().starts_with("corrupt state/policy.ozb: "))
      << j["policy_error"];
  EXPECT_EQ(r->get()->find(parent.path().string()), std::string::npos) << **r;
}

// However `--data` is spelled (trailing separators, relative, "./"), no route's error text
// carries the directory's path: paths inside it are shown relative to it.
TEST(ViewsRedaction, EveryRouteForEverySpellingOfTheDirectory) {
  TempDir parent;
  const fs::path dir = parent.path() / "host";
  fs::create_directories(dir / "state");
  ASSERT_NO_FATAL_FAILURE(write_pruned_log(dir));
  ostrem_log::testing::write_file(dir / "state" / "policy.ozb", "not a policy");
  ostrem_log::testing::write_file(ostrem_log::base_path(dir / "events.log"), "{forged");
  // The texts as made hold the path, so each route below has something to redact.
  ASSERT_NE(verify::inspect_log(dir, 0).error.value_or("").find(dir.string()), std::string::npos);
  const std::string secret = parent.path().filename().string();
  const fs::path relative = fs::relative(dir, fs::current_path());
  ASSERT_FALSE(relative.empty());
  const std::vector<std::string> forms = {
      dir.string() + "/",
      dir.string() + "//",
      relative.string() + "/",
      "./" + relative.string() + "/",
      dir.string(),
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    verify::testing::reset();
    Routes routes;
    routes.data = form;
    routes.views = std::make_shared<ViewState>();
    auto get = [&](const std::string& target) {
      const Reply r = respond(Request{"GET", target, std::nullopt, std::nullopt}, routes);
      const std::string text(r.body_view());
      EXPECT_EQ(text.find(secret), std::string::npos) << target << ": " << text;
      return std::pair{r.status, parse(text)};
    };
    const auto [status_code, status] = get("/api/status");
    EXPECT_EQ(status_code, 200);
    EXPECT_EQ(status["data_dir"], "host");
    EXPECT_TRUE(status["policy_error"].get<std::string>().starts_with("corrupt state/policy.ozb: "))
        << status["policy_error"];
    EXPECT_TRUE(status["log"]["error"].get<std::string>().starts_with(
        "events.base.json is corrupt (tampered)"))
        << status["log"]["error"];
    (void)get("/api/compliance");
    const auto [baseline_code, baseline] = get("/api/baseline");
    EXPECT_EQ(baseline_code, 200);
    EXPECT_FALSE(baseline["error"].is_null());
    const auto [draft_code, draft_body] = get("/api/draft-policy");
    EXPECT_EQ(draft_code, 409);
    const auto [explain_code, explain_body] = get("/api/explain?path=%2Fx");
    EXPECT_EQ(explain_code, 409);
    EXPECT_TRUE(explain_body["error"].get<std::string>().starts_with("corrupt state/policy.ozb: "))
        << explain_body["error"];
  }
}

// A body computed while the log's verification ran in the background ("pending") must not be
// answered from the cache once the walk has finished.
TEST_F(Views, BodyComputedWhileUnsettledIsNeverCached) {
  struct Case {
    std::string view;
    std::string unsettled, settled;  // texts of the two bodies
  };
  const std::vector<Case> cases = {
      {"status", "\"integrity\":\"pending\"", "\"integrity\":\"ok\""},
      {"compliance", "\"evidence_integrity\":\"pending\"", "\"evidence_integrity\":\"verified\""},
      {"baseline", "still running", "\"error\":null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    verify::testing::reset();
    TempDir d;
    write_log(d.path(), 3);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    verify::testing::set_background_hook([released](const fs::path&) { released.wait_for(20s); });
    // The walk finishes after the body was computed and before the store decides.
    bool walked = false;
    state_.computed_hook = [&](std::string_view) {
      if (walked) return;
      walked = true;
      release.set_value();
      for (int i = 0; i < 2000 && !verify::chain_settled(d.path()); ++i)
        std::this_thread::sleep_for(5ms);
    };
    budget_ = 0;  // everything over budget: the walk runs in the background
    auto first = get(d.path(), c.view);
    ASSERT_TRUE(first) << body(first);
    EXPECT_NE(first->get()->find(c.unsettled), std::string::npos) << **first;
    ASSERT_TRUE(verify::chain_settled(d.path()));
    auto second = get(d.path(), c.view);  // same instant: a cached body would be answered
    ASSERT_TRUE(second) << body(second);
    EXPECT_NE(second->get()->find(c.settled), std::string::npos) << **second;
    // Settled before and after: now it is cached.
    EXPECT_EQ(get(d.path(), c.view)->get(), second->get());
    state_.computed_hook = nullptr;
  }
}

// The data views hold the fleet's rule under their own budget (a small one here, standing for a
// request's 64 MiB): a log changed beyond the budget reads "pending" while its walk runs in the
// background, never its last "ok"; a log that only grew is walked in what was appended and
// stays "ok" with its new records.
TEST_F(Views, ALogChangedBeyondTheBudgetIsPendingNotItsLastOk) {
  constexpr uint64_t kBudget = 12288;
  TempDir d{ostrem_log::testing::memory_dir()};
  const fs::path active = d.path() / "events.log";
  ostrem_log::EventLog log(active, ostrem_log::GENESIS, 0, 16384, std::nullopt, std::nullopt);
  const std::string path = "/opt/" + std::string(300, 't');
  int64_t ts = 1700000000;
  // Five sealed segments, and an active file over the budget.
  while (ostrem_log::segments(active)->size() < 6 || fs::file_size(active) <= kBudget)
    ASSERT_TRUE(log.append(ostrem_log::testing::event_at(ts++, path)));
  const fs::path archive = ostrem_log::segments(active)->front().path(active);
  ASSERT_GT(fs::file_size(archive), kBudget);

  // The part of a view's body that tells the log's verification, under the small budget.
  auto integrity = [&](std::string_view view, const char* member) {
    budget_ = kBudget;
    auto r = get(d.path(), view);
    if (!r) return body(r);
    const nlohmann::json j = parse(**r);
    return (view == "compliance" ? j["posture"][member] : j[member]).dump();
  };
  budget_ = verify::kRequestBudget;
  ASSERT_EQ(parse(*get(d.path(), "status").value())["log"]["integrity"], "ok");

  // Appended: only the new bytes are walked, within the budget.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.append(ostrem_log::testing::event_at(ts++, path)));
  clock_.now += 3s;
  const nlohmann::json grown = parse(integrity("status", "log"));
  EXPECT_EQ(grown["integrity"], "ok");
  EXPECT_EQ(grown["records"], log.seq());

  // An archive changed (a byte, its size and times kept): "pending" while the walk is held.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  verify::testing::set_background_hook([released](const fs::path&) { released.wait_for(20s); });
  ASSERT_NO_FATAL_FAILURE(ostrem_log::testing::flip_in_place(archive, "/opt/t", 't', 'u'));
  clock_.now += 3s;
  const nlohmann::json changed = parse(integrity("status", "log"));
  EXPECT_EQ(changed["integrity"], "pending");
  EXPECT_EQ(changed["records"], 0);
  EXPECT_EQ(integrity("compliance", "evidence_integrity"), "\"pending\"");
  release.set_value();
  verify::testing::wait_background_walks();
  EXPECT_EQ(parse(integrity("status", "log"))["integrity"], "tampered");
}

// An edit in place of records the last walk read in the active file (about 3 MB), then one
// record more: the data views read "tampered" at once, never the last "ok" (the bytes walked
// before are digested again before the appended ones are walked).
TEST_F(Views, AnEditOfWalkedBytesThenAnAppendIsTamperedAtOnce) {
  TempDir d{ostrem_log::testing::memory_dir()};
  const fs::path active = d.path() / "events.log";
  ostrem_log::EventLog log(active, ostrem_log::GENESIS, 0, 8 << 20, std::nullopt, std::nullopt);
  const std::string path = "/opt/" + std::string(3000, 't');
  int64_t ts = 1700000000;
  std::vector<ostrem_proto::EnforcementEvent> events;
  for (int i = 0; i < 1000; ++i) events.push_back(ostrem_log::testing::event_at(ts++, path));
  ASSERT_TRUE(log.append_batch(events));
  ASSERT_GT(fs::file_size(active), 3000000u);
  ASSERT_EQ(parse(*get(d.path(), "status").value())["log"]["integrity"], "ok");
  {
    std::string text = ostrem_log::testing::read_file(active);
    text[text.find("/opt/tt") + 6] = 'u';
    const int fd = ::open(active.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    ::close(fd);
  }
  ASSERT_TRUE(log.append(ostrem_log::testing::event_at(ts++, path)));
  clock_.now += 3s;
  budget_ = verify::kRequestBudget;
  EXPECT_EQ(parse(*get(d.path(), "status").value())["log"]["integrity"], "tampered");
  budget_ = verify::kRequestBudget;
  EXPECT_EQ(parse(*get(d.path(), "compliance").value())["posture"]["evidence_integrity"],
            "tampered");
}

// A change made while a body was computed from the files before it: the body is answered from the
// cache for no more than three seconds after the change, even when another request's walk
// settled the changed log before the body was stored.
TEST_F(Views, AChangeWhileABodyIsComputedShowsThreeSecondsAfterIt) {
  struct Case {
    std::string view;
    std::string before, after;  // texts of the two bodies
  };
  const std::vector<Case> cases = {
      {"status", "\"integrity\":\"ok\"", "\"integrity\":\"tampered\""},
      {"compliance", "\"evidence_integrity\":\"verified\"", "\"evidence_integrity\":\"tampered\""},
      // The learning run is kept apart from the body: its entry is dated as the body's is.
      {"baseline", "\"error\":null", "refusing to learn from tampered evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    verify::testing::reset();
    TempDir d;
    write_log(d.path(), 3);
    const fs::path active = d.path() / "events.log";
    uint64_t warm = verify::kRequestBudget;  // the log settled, as under a polling page
    ASSERT_EQ(verify::verify_log(d.path(), {&warm}).chain.kind, verify::Chain::Kind::Intact);
    bool changed = false;
    state_.computed_hook = [&](std::string_view) {
      if (changed) return;
      changed = true;
      std::string text = ostrem_log::testing::read_file(active);
      text[text.find("/opt/tool1") + 9] = '7';
      const int fd = ::open(active.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
      ::close(fd);
      // Another request walks the changed log meanwhile: it is settled again when the body
      // computed before the change is stored, two seconds after the change.
      uint64_t budget = verify::kRequestBudget;
      ASSERT_EQ(verify::verify_log(d.path(), {&budget}).chain.kind,
                verify::Chain::Kind::Tampered);
      clock_.now += 2s;
    };
    budget_ = verify::kRequestBudget;
    auto first = get(d.path(), c.view);
    ASSERT_TRUE(first) << body(first);
    EXPECT_NE(first->get()->find(c.before), std::string::npos) << **first;
    state_.computed_hook = nullptr;
    clock_.now += 1500ms;  // 3.5 s after the change
    budget_ = verify::kRequestBudget;
    auto second = get(d.path(), c.view);
    ASSERT_TRUE(second) << body(second);
    EXPECT_NE(second->get()->find(c.after), std::string::npos) << **second;
  }
}

// A request that takes the stamp of a reading already under way (begun for another caller two
// seconds before it asked) dates its body when that reading began: the files may have changed
// since, so three seconds after the reading began the body is made again, not answered from
// the cache on the strength of the later request.
TEST_F(Views, ABodyFromAReadingUnderWayIsDatedWhenTheReadingBegan) {
  // The request is let ask while the reading is held for a moment of real time; a try in which
  // it came too late and read the directory itself shows nothing, and is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    verify::testing::reset();
    TempDir d;
    write_log(d.path(), 2);
    const Clock::time_point t0 = clock_.now;
    std::mutex mu;
    std::condition_variable cv;
    int readings = 0;
    bool release = false;
    stamp_testing::set_listing_hook([&](const fs::path&) {
      std::unique_lock lock(mu);
      if (++readings == 1) {
        cv.notify_all();
        cv.wait(lock, [&] { return release; });  // the first reading is held
      }
    });
    std::thread held([&] { (void)stamp_reading(d.path(), [&] { return t0; }); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return readings == 1; });
    }
    append_event(d.path(), 2);  // after the held reading read the directory
    clock_.now = t0 + 2s;
    int computed = 0;
    state_.computed_hook = [&](std::string_view view) { computed += view == "status"; };
    ViewResult first;
    std::thread asking([&] { first = get(d.path(), "status"); });
    std::this_thread::sleep_for(200ms * (attempt + 1));  // let it take the held reading
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    held.join();
    asking.join();
    stamp_testing::set_listing_hook(nullptr);
    ASSERT_TRUE(first) << body(first);
    ASSERT_EQ(computed, 1);
    if (readings != 1) continue;  // it read the directory itself
    clock_.now = t0 + 3s;
    auto again = get(d.path(), "status");
    ASSERT_TRUE(again) << body(again);
    EXPECT_EQ(computed, 2) << "three seconds after the reading began, the body is made again";
    state_.computed_hook = nullptr;
    return;
  }
  FAIL() << "the request never took the held reading";
}

TEST_F(Views, EventLimitsAndFilters) {
  TempDir d;
  write_log(d.path(), 160);
  auto count = [&](std::string_view query) -> size_t {
    auto r = get(d.path(), "events", query);
    if (!r) return 9999;
    const auto j = parse(**r);
    return j.is_array() ? j.size() : j["events"].size();
  };
  EXPECT_EQ(count("limit=0"), 1u);
  EXPECT_EQ(count("limit=5000"), 160u);
  EXPECT_EQ(count("limit=abc"), 150u);
  EXPECT_EQ(count(""), 150u);
  auto last = parse(**get(d.path(), "events", "limit=1"));
  EXPECT_EQ(last[0]["seq"], 159);
  // Upper-case text matches as its lower-case form; a search answers the Search object.
  EXPECT_EQ(count("q=OPT/TOOL15"), 11u);  // tool15 and tool150..159
  auto search = parse(**get(d.path(), "events", "q=OPT/TOOL15&limit=2"));
  EXPECT_EQ(search["events"].size(), 2u);
  EXPECT_TRUE(search.contains("next_before"));
  EXPECT_EQ(get(d.path(), "events", "decision=Deny").error(),
            (Refusal{400, "decision: unknown value Deny"}));
  EXPECT_EQ(state_.filtered.size(), 2u);
  EXPECT_EQ(state_.plain.size(), 3u);  // limits 1, 1000 and 150
}

TEST_F(Views, HeavyViewsRefusedWhenBothSlotsAreTaken) {
  TempDir d;
  write_log(d.path(), 2);
  heavy_->store(2);
  EXPECT_EQ(get(d.path(), "compliance").error(), (Refusal{429, "server busy; retry shortly"}));
  EXPECT_EQ(get(d.path(), "baseline").error(), (Refusal{429, "server busy; retry shortly"}));
  EXPECT_EQ(get(d.path(), "events", "q=x").error(), (Refusal{429, "search busy; retry shortly"}));
  EXPECT_TRUE(get(d.path(), "events", "limit=3"));
  EXPECT_TRUE(get(d.path(), "status"));
  EXPECT_EQ(heavy_->load(), 2);
  heavy_->store(0);
  EXPECT_TRUE(get(d.path(), "compliance"));
  EXPECT_EQ(heavy_->load(), 0) << "the slot is given back once the answer is made";
  const Reply r = view_reply(get(d.path(), "compliance"));
  EXPECT_EQ(r.status, 200);
  const auto j = parse(std::string(r.body_view()));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 3u);
}

TEST_F(Views, BaselineLearningFailureIsA200WithError) {
  TempDir d;
  auto r = get(d.path(), "baseline");
  ASSERT_TRUE(r) << body(r);
  EXPECT_EQ(**r,
            "{\"error\":\"no decisions logged yet; run the enforcer in observe or audit mode "
            "first\",\"observed\":0,\"candidates\":[],\"draft\":null}");
  write_log(d.path(), 2);
  clock_.now += 3s;
  const auto j = parse(**get(d.path(), "baseline"));
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["observed"], 2);
  ASSERT_EQ(j["candidates"].size(), 2u);
  EXPECT_EQ(j["candidates"][0]["id"].get<std::string>().size(), 16u);
  EXPECT_TRUE(j["draft"]["base_version"].is_null());
  EXPECT_EQ(j["draft"]["hash_rules"].get<int>() + j["draft"]["path_rules"].get<int>(), 2);
}

TEST_F(Views, NinthLearnedDirectoryEvictsTheOldest) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  int learned_runs = 0;
  state_.computed_hook = [&](std::string_view v) { learned_runs += v == "learn"; };
  for (int i = 0; i < 9; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    ASSERT_TRUE(learned(state_, heavy_, dirs.back()->path(), status::Trust::host(), request()));
    clock_.now += 1s;
  }
  EXPECT_EQ(learned_runs, 9);
  EXPECT_EQ(state_.learned.size(), kLearnedEntries);
  auto key = [](const fs::path& p, std::string_view tag) {
    return p.string() + '\0' + std::string(tag);
  };
  EXPECT_FALSE(state_.learned.contains(key(dirs[0]->path(), "h")));
  EXPECT_TRUE(state_.learned.contains(key(dirs[1]->path(), "h")));
  // A hit learns nothing; re-storing a held key (after 60 s) evicts nothing.
  ASSERT_TRUE(learned(state_, heavy_, dirs[8]->path(), status::Trust::host(), request()));
  EXPECT_EQ(learned_runs, 9);
  clock_.now += 60s;
  ASSERT_TRUE(learned(state_, heavy_, dirs[1]->path(), status::Trust::host(), request()));
  EXPECT_EQ(learned_runs, 10);
  EXPECT_EQ(state_.learned.size(), kLearnedEntries);
  EXPECT_TRUE(state_.learned.contains(key(dirs[2]->path(), "h")));
  // The same directory under another trust is another entry: the oldest (dirs[2]) goes.
  ASSERT_TRUE(learned(state_, heavy_, dirs[1]->path(), status::Trust::self_attested(), request()));
  EXPECT_TRUE(state_.learned.contains(key(dirs[1]->path(), "s")));
  EXPECT_FALSE(state_.learned.contains(key(dirs[2]->path(), "h")));
}

TEST(DraftSkip, Parsing) {
  const std::string a(16, 'a');
  auto ids = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("{}{:016x}", i ? "," : "", i);
    return out;
  };
  struct Case {
    std::string query;
    std::string refusal;  // empty: accepted
    size_t held = 0;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"skip=abc", "skip: invalid id \"abc\" (want 16 hex digits)"},
      {"skip=" + std::string(40, 'b'),
       "skip: invalid id \"" + std::string(32, 'b') + "\" (want 16 hex digits)"},
      {"skip=zzzzzzzzzzzzzzzz", "skip: invalid id \"zzzzzzzzzzzzzzzz\" (want 16 hex digits)"},
      {"skip=%22a%0A", "skip: invalid id \"\\\"a\\n\" (want 16 hex digits)"},
      {"skip=%FFa",
       "skip: invalid id \"\xef\xbf\xbd"
       "a\" (want 16 hex digits)"},
      // Upper- and lower-case forms of one id with an empty item between: held once.
      {"skip=AAAAAAAAAAAAAAAA,,aaaaaaaaaaaaaaaa&x=1&skip=", "", 1},
      {"noskip=abc&skip=" + a, "", 1},
      {"skip=" + ids(2000), "", 2000},
      {"skip=" + ids(2001), "skip: more than 2000 ids"},
      // A repeated id counts again toward the limit; the count comes before the length check.
      {"skip=" + ids(2000) + "&skip=" + ids(1), "skip: more than 2000 ids"},
      {"skip=" + ids(1999) + "&skip=" + ids(1), "", 1999},
      {"skip=" + ids(2000) + ",abc", "skip: more than 2000 ids"},
      {"skip=" + ids(1999) + ",abc", "skip: invalid id \"abc\" (want 16 hex digits)"},
  };
  for (const Case& c : cases) {
    auto got = parse_skip(c.query);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << c.query.substr(0, 80) << ": " << got.error();
      EXPECT_EQ(got->size(), c.held) << c.query.substr(0, 80);
    } else {
      ASSERT_FALSE(got) << c.query.substr(0, 80);
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
  EXPECT_EQ(*parse_skip("skip=AAAAAAAAAAAAAAAA"), std::set<std::string>{a});
}

TEST_F(Views, DraftDownload) {
  TempDir d;
  Reply failed = draft(state_, heavy_, d.path(), status::Trust::host(), std::nullopt, request());
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.body_view(),
            "{\"error\":\"no decisions logged yet; run the enforcer in observe or audit mode "
            "first\"}");
  clock_.now += 3s;
  write_log(d.path(), 3);
  Reply r = draft(state_, heavy_, d.path(), status::Trust::host(), std::nullopt, request());
  ASSERT_EQ(r.status, 200) << r.body_view();
  EXPECT_EQ(r.extra, "Content-Disposition: attachment; filename=\"draft-policy.json\"\r\n");
  EXPECT_TRUE(r.body_view().ends_with("}\n"));
  EXPECT_FALSE(r.body_view().ends_with("\n\n"));
  EXPECT_NE(r.body_view().find("\n  \"policy_id\""), std::string_view::npos) << "indented";
  auto j = parse(std::string(r.body_view()));
  EXPECT_EQ(j["rules"].size(), 3u);

  // Leaving one out by its id (in upper case), then every one.
  auto base = parse(**get(d.path(), "baseline"));
  std::string all;
  for (const auto& c : base["candidates"])
    all += (all.empty() ? "" : ",") + c["id"].get<std::string>();
  std::string first = base["candidates"][0]["id"];
  for (char& ch : first) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::string q1 = "skip=" + first;
  j = parse(std::string(
      draft(state_, heavy_, d.path(), status::Trust::host(), q1, request()).body_view()));
  EXPECT_EQ(j["rules"].size(), 2u);
  std::string q = "skip=" + all + "&skip=0123456789abcdef";
  j = parse(std::string(
      draft(state_, heavy_, d.path(), status::Trust::host(), q, request()).body_view()));
  EXPECT_TRUE(j["rules"].empty());
  EXPECT_EQ(j["default_decision"], "deny");
  EXPECT_EQ(draft(state_, heavy_, d.path(), status::Trust::host(), "skip=abc", request()).status,
            400);
}

TEST_F(Views, Explanations) {
  if (!ostrem_ctl::testing::have_python_tools()) GTEST_SKIP() << "python3-nacl/cbor2 missing";
  TempDir d;
  ostrem_ctl::testing::seal(d.path(), "verified");
  TempDir bad;
  ostrem_ctl::testing::seal(bad.path(), "bad_signature");
  TempDir none;
  struct Case {
    const TempDir* dir;
    status::Trust trust;
    std::string query;
    uint16_t status;
    std::string error;  // checked when not empty
  };
  const std::string h63(63, 'a');
  const std::vector<Case> cases = {
      {&d, status::Trust::host(), "", 400, "path: required"},
      {&d, status::Trust::host(), "surface=exec", 400, "path: required"},
      {&d, status::Trust::host(), "path=", 400, "path: empty or over 4096 bytes"},
      {&d, status::Trust::host(), "path=" + std::string(4097, 'a'), 400,
       "path: empty or over 4096 bytes"},
      {&d, status::Trust::host(), "path=%FF", 400, "path: not UTF-8"},
      {&d, status::Trust::host(), "path=/x&surface=both", 400, ""},
      {&d, status::Trust::host(), "path=/x&hash=" + h63, 400, "hash: want 64 hex digits"},
      {&d, status::Trust::host(), "path=/x&hash=" + std::string(64, 'g'), 400, ""},
      {&d, status::Trust::self_attested(), "path=/x", 409,
       "fleet host is self-attested (serve has no --anchors); refusing to explain it"},
      {&none, status::Trust::host(), "path=/x", 409, ""},
      {&bad, status::Trust::host(), "path=/x", 409, ""},
  };
  for (const Case& c : cases) {
    Reply r = explain(state_, heavy_, c.dir->path(), c.trust, c.query);
    EXPECT_EQ(r.status, c.status) << c.query.substr(0, 60) << " " << r.body_view();
    if (!c.error.empty()) {
      EXPECT_EQ(parse(std::string(r.body_view()))["error"], c.error);
    }
    if (c.status == 409 && c.dir != &d) {
      EXPECT_EQ(r.body_view().find(c.dir->path().string()), std::string_view::npos)
          << "redacted: " << r.body_view();
    }
  }
  EXPECT_NE(
      std::string(explain(state_, heavy_, bad.path(), status::Trust::host(), "path=/x").body_view())
          .find("policy does not verify"),
      std::string::npos);
  EXPECT_TRUE(std::string(explain(state_, heavy_, d.path(), status::Trust::host(),
                                  "path=/x&hash=" + std::string(64, 'g'))
                              .body_view())
                  .starts_with("{\"error\":\"hash: "));

  heavy_->store(2);
  EXPECT_EQ(explain(state_, heavy_, d.path(), status::Trust::host(), "path=/x").status, 429);
  heavy_->store(0);
  Reply ok = explain(state_, heavy_, d.path(), status::Trust::host(),
                     "path=%2FApplications%2FA.app%2FContents%2FMacOS%2FA");
  ASSERT_EQ(ok.status, 200) << ok.body_view();
  const auto j = parse(std::string(ok.body_view()));
  EXPECT_EQ(j["policy_id"], "fixture");
  EXPECT_EQ(j["policy_version"], 4);
  EXPECT_EQ(j["signature_verified"], true);
  EXPECT_EQ(j["anchors"], "host");
  EXPECT_EQ(j["signer"].get<std::string>().size(), 16u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(ok.body_view().find(' '), std::string_view::npos) << "compact";
}

TEST_F(Views, PerHostRoutesInOrder) {
  TempDir root;
  fs::create_directory(root.path() / "a");
  write_log(root.path() / "a", 2);
  fs::create_directory_symlink(root.path() / "a", root.path() / "link");
  ostrem_log::testing::write_file(root.path() / "file", "x");
  Routes routes;
  routes.views = std::make_shared<ViewState>();
  routes.fleet_trust = status::Trust::self_attested();
  struct Case {
    std::string rest;
    uint16_t status;
    std::string error;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"a", 404, "not found"},
      {"../status", 400, "bad host id"},
      {"./status", 400, "bad host id"},
      {"a b/status", 400, "bad host id"},
      {"/status", 400, "bad host id"},
      {"a/status/x", 404, "not found"},
      {"zz/status/x", 404, "no such host"},
      {"link/status", 404, "no such host"},
      {"file/status", 404, "no such host"},
      {"a/nope", 404, "not found"},
      {"a/explain", 400, "path: required"},
      {"a/draft-policy?skip=abc", 400, ""},
      {"a/status", 200, ""},
      {"a/events", 200, ""},
  };
  for (const Case& c : cases) {
    const std::string_view rest = c.rest;
    const size_t qm = rest.find('?');
    const auto query =
        qm == std::string_view::npos ? std::nullopt : std::optional(rest.substr(qm + 1));
    EXPECT_EQ(host_route(routes, rest.substr(0, qm), query, request()).status, 404) << "no fleet";
    routes.fleet = root.path();
    Reply r = host_route(routes, rest.substr(0, qm), query, request());
    routes.fleet.reset();
    EXPECT_EQ(r.status, c.status) << c.rest << " " << r.body_view();
    if (!c.error.empty()) {
      EXPECT_EQ(parse(std::string(r.body_view()))["error"], c.error) << c.rest;
    }
  }
  routes.fleet = root.path();
  const auto j =
      parse(std::string(host_route(routes, "a/status", std::nullopt, request()).body_view()));
  EXPECT_EQ(j["data_dir"], "a") << "a host is shown by its id";
  EXPECT_TRUE(routes.views->plain.find("status:s:" + (root.path() / "a").string()));
}

// ---- Through a real socket on loopback ----

namespace wire {

using test_client::connect_to;
using test_client::get;
using test_client::Response;

// A server on an ephemeral loopback port over `routes`, stopped at the end of the scope.
class Server {
 public:
  explicit Server(Routes routes) : routes_(std::move(routes)) {
    auto l = bind_listener("127.0.0.1:0");
    if (!l) std::abort();
    port_ = uint16_t(std::stoi(l->shown.substr(l->shown.rfind(':') + 1)));
    fd_ = std::move(l->fd);
    thread_ = std::thread([this] {
      accept_loop(fd_.get(), routes_, Timings{}, std::make_shared<std::atomic<int>>(0), &stop_);
    });
  }
  ~Server() {
    stop_ = true;
    const int fd = connect_to(port_);
    if (fd >= 0) ::close(fd);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  Routes routes_;
  ostrem_platform::UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wire

// Two heavy requests for two directories compute at once; a third finds both slots taken and
// gets 429.
TEST(ViewsLive, ThirdHeavyRequestIsRefused) {
  verify::testing::reset();
  TempDir d;
  write_log(d.path(), 3);
  TempDir root;
  for (const char* host : {"a", "b"}) {
    fs::create_directory(root.path() / host);
    write_log(root.path() / host, 3);
  }
  Routes routes;
  routes.data = d.path();
  routes.fleet = root.path();
  routes.views = std::make_shared<ViewState>();
  std::atomic<int> entered{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  routes.views->computed_hook = [&entered, released](std::string_view v) {
    if (v != "compliance") return;
    ++entered;
    released.wait_for(8s);
  };
  wire::Server server(routes);
  std::vector<std::future<wire::Response>> busy;
  for (const char* host : {"a", "b"})
    busy.push_back(std::async(std::launch::async, [&server, host] {
      return wire::get(server.port(), fmt::format("/api/host/{}/compliance", host));
    }));
  for (int i = 0; i < 1000 && entered.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered.load(), 2);
  const wire::Response third = wire::get(server.port(), "/api/compliance");
  ASSERT_FALSE(third.head.empty());
  EXPECT_EQ(third.head[0], "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(third.header("Retry-After"), "1");
  EXPECT_EQ(third.body, "{\"error\":\"server busy; retry shortly\"}");
  EXPECT_EQ(wire::get(server.port(), "/api/events?q=x").body,
            "{\"error\":\"search busy; retry shortly\"}");
  EXPECT_EQ(wire::get(server.port(), "/api/status").head.at(0), "HTTP/1.1 200 OK")
      << "status takes no slot";
  release.set_value();
  for (auto& f : busy) {
    const wire::Response r = f.get();
    ASSERT_FALSE(r.head.empty());
    EXPECT_EQ(r.head[0], "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.body.starts_with("{\"posture\":{")) << r.body;
  }
  EXPECT_EQ(wire::get(server.port(), "/api/compliance").head.at(0), "HTTP/1.1 200 OK")
      << "both slots given back";
  routes.views->heavy_runs->wait_idle();
}

// Over the wire, with the real limits on a clock the test moves: a change is not seen within
// 3 s of the cached computation, and is seen after.
TEST(ViewsLive, FreshnessOverTheWire) {
  verify::testing::reset();
  TempDir d;
  write_log(d.path(), 2);
  Routes routes;
  routes.data = d.path();
  routes.views = std::make_shared<ViewState>();
  EXPECT_EQ(routes.views->freshness.young, 3000ms) << "the server's own limits";
  EXPECT_EQ(routes.views->freshness.max, 60000ms);
  auto ms = std::make_shared<std::atomic<int64_t>>(0);
  const Clock::time_point t0 = Clock::now();
  routes.views->clock = [ms, t0] { return t0 + std::chrono::milliseconds(ms->load()); };
  wire::Server server(routes);
  (void)wire::get(server.port(), "/api/status");  // verifies the log; not kept
  const wire::Response kept = wire::get(server.port(), "/api/status");
  ASSERT_EQ(kept.head.at(0), "HTTP/1.1 200 OK");
  const std::string tag = kept.header("ETag");
  EXPECT_EQ(tag.size(), 18u);
  append_event(d.path(), 2);
  ms->store(2999);
  const wire::Response soon = wire::get(server.port(), "/api/status");
  EXPECT_EQ(soon.header("ETag"), tag);
  EXPECT_EQ(parse(soon.body)["log"]["records"], 2);
  ms->store(3000);
  const wire::Response later = wire::get(server.port(), "/api/status");
  EXPECT_NE(later.header("ETag"), tag);
  EXPECT_EQ(parse(later.body)["log"]["records"], 3);
}

// The download over the wire: its disposition line before the tag, one final line feed; a
// learning failure is 200 on the baseline and 409 on the download.
TEST(ViewsLive, DraftAndBaselineReplies) {
  verify::testing::reset();
  TempDir d;
  Routes routes;
  routes.data = d.path();
  routes.views = std::make_shared<ViewState>();
  wire::Server server(routes);
  const wire::Response failed = wire::get(server.port(), "/api/draft-policy");
  EXPECT_EQ(failed.head.at(0), "HTTP/1.1 409 Conflict");
  const wire::Response baseline = wire::get(server.port(), "/api/baseline");
  EXPECT_EQ(baseline.head.at(0), "HTTP/1.1 200 OK");
  EXPECT_TRUE(parse(baseline.body)["draft"].is_null());

  TempDir d2;
  write_log(d2.path(), 2);
  routes.data = d2.path();
  wire::Server server2(routes);
  const wire::Response r = wire::get(server2.port(), "/api/draft-policy?skip=");
  ASSERT_EQ(r.head.at(0), "HTTP/1.1 200 OK") << r.body;
  EXPECT_EQ(r.head.at(r.head.size() - 2),
            "Content-Disposition: attachment; filename=\"draft-policy.json\"");
  EXPECT_TRUE(r.head.back().starts_with("ETag: \""));
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(r.body.ends_with("}\n") && !r.body.ends_with("\n\n"));
  EXPECT_EQ(wire::get(server2.port(), "/api/draft-policy?skip=abc").body,
            "{\"error\":\"skip: invalid id \\\"abc\\\" (want 16 hex digits)\"}");
  EXPECT_EQ(wire::get(server2.port(), "/api/host/a/status").body, "{\"error\":\"not a fleet\"}");
}

// A directory beside thousands of archive files (a host that syncs to a fleet root controls its
// file count) and 40 requests at once over the wire, half /api/status, half /api/events?limit=5, on
// a server with no view cached: all are answered, and the heap the server takes meanwhile stays far
// below what a listing of the directory per request would cost. Each request reads the directory as
// a stream, and the requests share its stamp and its verification.
TEST(ViewsLive, ManyArchivesManyRequestsBoundedMemory) {
  if (!test_memory::live_heap_bytes()) GTEST_SKIP() << "the allocator does not tell its bytes";
  verify::testing::reset();
  TempDir d(ostrem_log::testing::memory_dir());
  test_memory::write_segmented_log(d.path(), 0, 20);
  // 6,000 here: the sanitizer makes the one full walk of the log cost about 5 ms an archive (its
  // reader's buffer); bench/console.sh archives runs the release build beside 60,000.
  ASSERT_EQ(test_memory::write_empty_archives(d.path(), 6000), std::nullopt);
  // The log's one full walk (an open per archive, slow under the sanitizer; more files than a
  // request walks inline) is done first, as a console that has run a while has it from its walk
  // in the background: the requests then find it cached.
  uint64_t budget = std::numeric_limits<uint64_t>::max();
  ASSERT_EQ(verify::verify_log(d.path(), {&budget}).chain.kind, verify::Chain::Kind::Intact);
  Routes routes;
  routes.data = d.path();
  routes.views = std::make_shared<ViewState>();
  wire::Server server(routes);
  ASSERT_EQ(wire::get(server.port(), "/healthz").head.at(0), "HTTP/1.1 200 OK");

  int answered = 0;
  const size_t taken = test_memory::heap_taken_during([&] {
    std::vector<std::future<wire::Response>> replies;
    for (int i = 0; i < 40; ++i)
      replies.push_back(std::async(std::launch::async, [&server, i] {
        return wire::get(server.port(), i % 2 ? "/api/status" : "/api/events?limit=5");
      }));
    for (int i = 0; i < 40; ++i) {
      const wire::Response r = replies[size_t(i)].get();
      ASSERT_FALSE(r.head.empty()) << "request " << i << " got no answer";
      EXPECT_EQ(r.head[0], "HTTP/1.1 200 OK") << i << ": " << r.body;
      if (i % 2) {
        EXPECT_NE(r.body.find("\"integrity\":\"ok\""), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(nlohmann::json::parse(r.body).size(), 5u) << r.body;
      }
      ++answered;
    }
  });
  EXPECT_EQ(answered, 40);
  // A listing of the directory per request would take some 40 x 6,000 x 400 bytes at once; the
  // one verification they share holds the listing and the cache's per-segment records (about
  // 2 KB an archive under the sanitizer).
  EXPECT_LT(taken, size_t(24) << 20) << "heap bytes taken at the peak";
}

// The heavy routes' readers of the log beside tens of thousands of archive files: the
// platform of the explain route and a filtered search read the segments straight from the
// directory, newest first, in memory that does not grow with their number.
TEST(ViewsLive, HeavyReadersBesideManyArchivesHoldNoListing) {
  if (!test_memory::live_heap_bytes()) GTEST_SKIP() << "the allocator does not tell its bytes";
  TempDir d(ostrem_log::testing::memory_dir());
  test_memory::write_segmented_log(d.path(), 0, 20);
  const auto platform_alone = fleet::host_platform(d.path(), nullptr);
  constexpr int kArchives = 30000;
  ASSERT_EQ(test_memory::write_empty_archives(d.path(), kArchives), std::nullopt);
  // A list of the archives' paths alone would take some kArchives x 100 bytes.
  constexpr size_t kBound = size_t(kArchives) * 100 / 4;
  std::optional<std::string_view> platform;
  EXPECT_LT(
      test_memory::heap_taken_during([&] { platform = fleet::host_platform(d.path(), nullptr); }),
      kBound);
  EXPECT_EQ(platform, platform_alone);
  search::Search found;
  search::Filter filter;
  filter.text = "tool1";
  EXPECT_LT(test_memory::heap_taken_during(
                [&] { found = search::search_events(d.path(), filter, 50, 8 << 20); }),
            kBound);
  EXPECT_EQ(found.events.size(), 11u);  // tool1 and tool10 to tool19
  EXPECT_TRUE(found.complete);
}

}  // namespace
}  // namespace ostrem_ctl::serve
