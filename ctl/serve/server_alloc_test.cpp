// The console under allocation failure: for one request of every route, each allocation the
// request makes (on the accept loop, its handler, the fleet scan and its workers, and inside
// OpenSSL) is failed in turn. Whichever fails, the server answers or drops that connection
// alone, says so once on standard error, and answers the same request once memory is back.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "ctl/serve/fleet_snapshot.hpp"
#include "ctl/serve/routes.hpp"
#include "ctl/serve/server.hpp"
#include "ctl/serve/test_client.hpp"
#include "ctl/serve/test_memory.hpp"
#include "ctl/serve/views.hpp"
#include "ctl/test_support.hpp"
#include "ctl/verify.hpp"
#include "log/test_support.hpp"
#include "platform/memory_reserve.hpp"
#include "testing/fail_alloc.hpp"
#include "testing/support.hpp"

namespace ostrem_ctl::serve {
namespace {

namespace fs = std::filesystem;
namespace fail_alloc = ostrem_testing::fail_alloc;
using namespace std::chrono_literals;
using ostrem_log::testing::TempDir;

void write_log(const fs::path& dir, int n) {
  std::vector<std::string> events;
  for (int i = 0; i < n; ++i)
    events.push_back(ostrem_ctl::testing::event_json(false, "deny", "/opt/tool" + std::to_string(i),
                                                     "default_deny", "audit", 4, 1700000000 + i));
  ostrem_ctl::testing::write_events(dir, events);
}

// A data directory with a sealed policy and a short log, a fleet root of two such hosts, and an
// accept loop serving both on a loopback port. The test's own thread is exempt from failures.
class AllocServer {
 public:
  // `fleet`: serve the fleet root as well (the fleet routes and per-host views).
  explicit AllocServer(bool fleet = true) {
    write_log(data_.path(), 3);
    fs::create_directories(fleet_.path() / "a");
    fs::create_directories(fleet_.path() / "b");
    write_log(fleet_.path() / "a", 2);
    write_log(fleet_.path() / "b", 1);
    if (ostrem_ctl::testing::have_python_tools()) {
      ostrem_ctl::testing::seal(data_.path(), "verified");
      ostrem_ctl::testing::seal(fleet_.path() / "a", "verified");
    }
    auto l = bind_listener("127.0.0.1:0");
    if (!l) std::abort();
    port_ = uint16_t(std::stoi(l->shown.substr(10)));
    fd_ = std::move(l->fd);
    routes_.data = data_.path();
    routes_.views = std::make_shared<ViewState>();
    if (fleet) {
      routes_.fleet = fleet_.path();
      // No gap between scans, so that every request of the loop starts a scan of its own.
      routes_.fleet_state = std::make_shared<FleetState>(FleetTimings{0ms, 5000ms});
    }
    thread_ = std::thread([this] { accept_loop(fd_.get(), routes_, Timings{}, live_, &stop_); });
  }
  ~AllocServer() {
    fail_alloc::disarm();
    stop_ = true;
    const int fd = test_client::connect_to(port_);
    if (fd >= 0) ::close(fd);
    thread_.join();
    if (routes_.fleet_state) (void)wait_scan_end(*routes_.fleet_state, 10s);
  }

  // Everything the server answers to a GET of `target`; empty when the connection was dropped.
  std::string get(const std::string& target) {
    return test_client::exchange(port_, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }

  // Waits until no connection is live and no fleet scan runs, so that nothing of a request is
  // still allocating.
  bool settle() {
    for (int i = 0; i < 100000 && live_->load() != 0; ++i) std::this_thread::sleep_for(50us);
    return live_->load() == 0 && (!routes_.fleet_state || wait_scan_end(*routes_.fleet_state, 10s));
  }

  // Empties every cache, so that the next request does all of its work again.
  void forget() {
    verify::testing::reset();
    ViewState& v = *routes_.views;
    {
      std::lock_guard lock(v.mu);
      v.plain = ViewCache(512, 64u << 20);
      v.filtered = ViewCache(64, 16u << 20);
      v.learned.clear();
    }
    if (!routes_.fleet_state) return;
    FleetState& f = *routes_.fleet_state;
    std::lock_guard lock(f.mu);
    f.ids.clear();
    f.entries.clear();
    f.snapshot.reset();
    f.ready = false;
    f.last_start.reset();
    ++f.generation;
  }

 private:
  TempDir data_;
  TempDir fleet_;
  Routes routes_;
  ostrem_platform::UniqueFd fd_;
  uint16_t port_ = 0;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int status_of(const std::string& raw) { return test_client::split(raw).status(); }

// Standard error redirected to a file while one lives. A connection dropped on the accept loop
// is closed (as the exception leaves the scope that owns it) just before the report is written,
// so a reader may wait for the report.
class StderrFile {
 public:
  StderrFile() : file_(std::tmpfile()), saved_(::dup(2)) {
    if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), 2) < 0) std::abort();
  }
  ~StderrFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  // Waits (boundedly) until something was written.
  void wait_for_report() const {
    struct stat st {};
    for (int i = 0; i < 2000; ++i) {
      if (::fstat(::fileno(file_), &st) == 0 && st.st_size > 0) return;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n)
      out.append(buf, size_t(n));
    return out;
  }

 private:
  FILE* file_;
  int saved_;
};

size_t lines_of(const std::string& text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

// The reports of dropped connections in what the server wrote to standard error.
size_t drop_reports(const std::string& said) {
  size_t reports = 0;
  for (size_t at = 0; (at = said.find("dropping connection", at)) != std::string::npos; ++at)
    ++reports;
  return reports;
}

TEST(ServeAllocFailure, AllocatorCoversOpenssl) { EXPECT_TRUE(fail_alloc::covers_openssl()); }

// Every route, every allocation of the request failed in turn (every one up to a cap, then a
// stride that still spreads over the whole request), and the request answered again after each.
TEST(ServeAllocFailure, EveryRouteSurvivesEachFailedAllocation) {
  // The JSON library's destructor allocates (it unrolls a tree onto a vector), and a destructor
  // cannot report a failure: no caller can make that safe, so those allocations are not failed.
  fail_alloc::spare("10json_value7destroyE");
  fail_alloc::Exempt exempt;
  AllocServer server;
  struct Route {
    std::string target;
    size_t most;  // failed allocations tried at most
  };
  // The explanation is the smallest request that reads the sealed policy (the file's digest,
  // the anchors, the signature): every one of its allocations fails in turn. The others are
  // sampled at a stride that spreads over the whole request.
  const std::vector<Route> routes = {
      {"/api/explain?path=/opt/tool1", 1000},
      {"/api/status", 20},
      {"/api/compliance", 20},
      {"/api/events", 20},
      {"/api/baseline", 20},
      {"/api/draft-policy", 20},
      {"/api/fleet", 20},
      {"/api/fleet/summary", 20},
      {"/api/host/a/status", 20},
  };
  for (const Route& route : routes) {
    const uint64_t spared_before = fail_alloc::spared();
    server.forget();
    fail_alloc::arm(0);  // count only
    const std::string clean = server.get(route.target);
    ASSERT_TRUE(server.settle()) << route.target;
    const uint64_t total = fail_alloc::counted();
    fail_alloc::disarm();
    const int want = status_of(clean);
    ASSERT_GT(want, 0) << route.target << ": " << clean;
    ASSERT_GT(total, 0u) << route.target;
    const uint64_t stride = std::max<uint64_t>(1, (total + route.most - 1) / route.most);
    size_t dropped = 0, tried = 0;
    for (uint64_t n = 1; n <= total; n += stride) {
      server.forget();
      std::string raw, said;
      bool settled = false;
      {
        StderrFile err;
        fail_alloc::arm(n);
        raw = server.get(route.target);
        settled = server.settle();
        fail_alloc::disarm();
        if (raw.empty()) err.wait_for_report();
        said = err.text();
      }
      ASSERT_TRUE(settled) << route.target << " failing allocation " << n;
      ++tried;
      if (raw.empty()) {
        ++dropped;
        EXPECT_EQ(lines_of(said), 1u)
            << route.target << " failing allocation " << n << ": " << said;
      } else {
        EXPECT_GT(status_of(raw), 0) << route.target << " failing allocation " << n << ": " << raw;
        EXPECT_LE(lines_of(said), 1u)
            << route.target << " failing allocation " << n << ": " << said;
      }
      server.forget();
      const std::string again = server.get(route.target);
      ASSERT_TRUE(server.settle());
      ASSERT_EQ(status_of(again), want)
          << route.target << " after failing allocation " << n << ": " << again;
    }
    RecordProperty(route.target, std::to_string(tried) + " of " + std::to_string(total) + ", " +
                                     std::to_string(dropped) + " dropped");
    std::printf("%s: %zu of %llu allocations failed, %zu connections dropped, %llu spared\n",
                route.target.c_str(), tried, static_cast<unsigned long long>(total), dropped,
                static_cast<unsigned long long>(fail_alloc::spared() - spared_before));
  }
}

// Failures as a real shortage brings them: every allocation of a run fails (from the N-th to the
// N+k-th, k up to a few hundred), on eight requests over every route at once, with no reserve
// and nothing spared. For every run the process lives, each connection is answered or dropped
// alone with one report line, and once the run is over every route answers as before, caches
// and slots as the failures left them.
TEST(ServeAllocFailure, RunsOfFailuresOnConcurrentRequests) {
  fail_alloc::Exempt exempt;
  const std::vector<std::string> data_routes = {
      "/api/status",
      "/api/compliance",
      "/api/events",
      "/api/events?q=tool1",
      "/api/baseline",
      "/api/draft-policy",
      "/api/explain?path=/opt/tool1",
      "/",
      "/healthz",
  };
  const std::vector<std::string> fleet_routes = {
      "/api/fleet",
      "/api/fleet/summary",
      "/api/fleet?state=attention&limit=1",
      "/api/host/a/status",
      "/api/host/b/events",
      "/api/host/a/compliance",
      "/api/host/a/explain?path=/opt/tool1",
  };
  constexpr int kConcurrent = 8;
  constexpr int kRuns = 40;  // runs tried per mode, spread over a batch's allocations
  constexpr uint64_t kLengths[] = {1, 4, 40, 150, 400};
  for (const bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "--fleet" : "--data");
    std::vector<std::string> routes = data_routes;
    if (fleet) routes.insert(routes.end(), fleet_routes.begin(), fleet_routes.end());
    AllocServer server(fleet);
    // What each route answers one at a time, with memory.
    std::vector<int> want;
    for (const std::string& r : routes) {
      server.forget();
      want.push_back(status_of(server.get(r)));
      ASSERT_TRUE(server.settle());
      ASSERT_GT(want.back(), 0) << r;
    }
    // Eight requests at once, from `first` on in the route list.
    auto batch = [&](size_t first) {
      std::vector<std::string> replies(kConcurrent);
      std::vector<std::thread> clients;
      for (int i = 0; i < kConcurrent; ++i)
        clients.emplace_back([&, i] {
          fail_alloc::Exempt mine;
          replies[size_t(i)] = server.get(routes[(first + size_t(i)) % routes.size()]);
        });
      for (auto& c : clients) c.join();
      return replies;
    };
    server.forget();
    fail_alloc::arm(0);  // count only
    (void)batch(0);
    ASSERT_TRUE(server.settle());
    const uint64_t total = fail_alloc::counted();
    fail_alloc::disarm();
    ASSERT_GT(total, 0u);
    size_t dropped_all = 0;
    for (int run = 0; run < kRuns; ++run) {
      // Spread over the batch, first allocations included.
      const uint64_t first = 1 + total * uint64_t(run) / uint64_t(kRuns);
      const uint64_t length = kLengths[size_t(run) % std::size(kLengths)];
      SCOPED_TRACE("allocations " + std::to_string(first) + " to " +
                   std::to_string(first + length - 1) + " of " + std::to_string(total));
      server.forget();
      std::vector<std::string> replies;
      std::string said;
      size_t dropped = 0;
      {
        StderrFile err;
        fail_alloc::arm_run(first, length);
        replies = batch(size_t(run));
        const bool settled = server.settle();
        fail_alloc::disarm();
        ASSERT_TRUE(settled);
        for (const std::string& raw : replies) dropped += raw.empty();
        // A dropped connection is closed just before its report is written. Other lines (a
        // failed fleet scan) are no such report, so only the reports are counted.
        for (int i = 0; i < 2000; ++i) {
          said = err.text();
          if (drop_reports(said) >= dropped) break;
          std::this_thread::sleep_for(1ms);
        }
      }
      dropped_all += dropped;
      const size_t reports = drop_reports(said);
      EXPECT_EQ(reports, dropped) << said;
      for (size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].empty()) continue;
        EXPECT_GT(status_of(replies[i]), 0)
            << routes[(size_t(run) + i) % routes.size()] << ": " << replies[i];
      }
      // The shortage is over: every route answers as it did, without anything forgotten.
      for (size_t r = 0; r < routes.size(); ++r) {
        const std::string again = server.get(routes[r]);
        ASSERT_TRUE(server.settle());
        EXPECT_EQ(status_of(again), want[r]) << routes[r] << " after the run: " << again;
      }
      if (HasFailure()) return;
    }
    std::printf("%s: %d runs over %llu allocations, %zu connections dropped\n",
                fleet ? "--fleet" : "--data", kRuns, static_cast<unsigned long long>(total),
                dropped_all);
  }
}

// With the server's reserve installed, no failed allocation costs a request, not even one made
// where no failure can be reported (the JSON writer's destructor, spared above): the reserve
// meets it, and is set aside again after the connection.
TEST(ServeAllocFailure, TheReserveMeetsAFailedAllocationAnywhere) {
  fail_alloc::Exempt exempt;
  ASSERT_TRUE(ostrem_platform::memory_reserve::install(size_t{1} << 20));
  AllocServer server;
  const std::vector<std::string> routes = {
      "/api/explain?path=/opt/tool1",
      "/api/status",
      "/api/compliance",
      "/api/events",
      "/api/baseline",
      "/api/draft-policy",
      "/api/fleet",
      "/api/fleet/summary",
      "/api/host/a/status",
  };
  for (const std::string& route : routes) {
    server.forget();
    fail_alloc::arm(0);  // count only
    const std::string clean = server.get(route);
    ASSERT_TRUE(server.settle()) << route;
    const uint64_t total = fail_alloc::counted();
    fail_alloc::disarm();
    const int want = status_of(clean);
    ASSERT_GT(want, 0) << route << ": " << clean;
    const uint64_t stride = std::max<uint64_t>(1, total / 40);
    size_t failed = 0;
    for (uint64_t n = 1; n <= total; n += stride) {
      // The reserve comes back once the connection before has ended.
      for (int i = 0; i < 2000 && !ostrem_platform::memory_reserve::held(); ++i)
        std::this_thread::sleep_for(500us);
      ASSERT_TRUE(ostrem_platform::memory_reserve::held()) << route << " before allocation " << n;
      server.forget();
      fail_alloc::arm(n);
      const std::string raw = server.get(route);
      ASSERT_TRUE(server.settle()) << route << " failing allocation " << n;
      const bool fired = fail_alloc::fired();
      const bool in_openssl = fail_alloc::fired_in_openssl();
      fail_alloc::disarm();
      if (in_openssl && status_of(raw) != want) {
        // No reserve reaches OpenSSL's own allocations: the route says it ran out of memory.
        EXPECT_NE(raw.find("out of memory"), std::string::npos)
            << route << " failing allocation " << n << ": " << raw;
      } else {
        EXPECT_EQ(status_of(raw), want) << route << " failing allocation " << n << ": " << raw;
      }
      failed += fired;
    }
    EXPECT_GT(failed, 0u) << route;
  }
}

// The reserve is a mapping of its own: set aside again after a load, a block taken from the
// heap would sit at its top and keep what the load took from being given back.
TEST(ServeAllocFailure, TheReserveIsNoPartOfTheHeap) {
  namespace reserve = ostrem_platform::memory_reserve;
  constexpr size_t kBytes = size_t{1} << 20;
  ASSERT_TRUE(reserve::install(kBytes));
  std::get_new_handler()();  // a failed allocation spends the block
  ASSERT_FALSE(reserve::held());
  const std::optional<size_t> before = test_memory::live_heap_bytes();
  const long mapped = ostrem_tests::self_status("VmSize");
  reserve::replenish();
  ASSERT_TRUE(reserve::held());
  const std::optional<size_t> after = test_memory::live_heap_bytes();
  ASSERT_TRUE(before && after);
  EXPECT_LT(*after, *before + kBytes / 2) << "the block came from the heap";
  EXPECT_GE(ostrem_tests::self_status("VmSize") - mapped, long(kBytes / 1024));
}

}  // namespace
}  // namespace ostrem_ctl::serve
