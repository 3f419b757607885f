// Heavy bodies on threads of their own: a body not made by the time its request must be answered
// is a 429 while its computation goes on under its slot; one computation per key and per
// directory; what the next request reads from (the kept tallies of sealed segments) and what it
// must not take on trust (a sealed segment changed since).

#include "ctl/serve/heavy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctl/serve/learned.hpp"
#include "ctl/serve/routes.hpp"
#include "ctl/serve/test_client.hpp"
#include "ctl/serve/views.hpp"
#include "ctl/verify.hpp"
#include "log/test_support.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"

namespace ostrem_ctl::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrem_log::testing::TempDir;

// A verdict a policy in audit mode would have blocked: a learning candidate.
ostrem_proto::EnforcementEvent denied(int64_t ts, const std::string& path) {
  ostrem_proto::EnforcementEvent e;
  e.ts = ts;
  e.surface = ostrem_proto::Surface::Exec;
  e.subject.path = path;
  e.decision = ostrem_proto::Decision::Deny;
  e.reason = ostrem_proto::Reason::DefaultDeny;
  e.mode = ostrem_proto::Mode::Audit;
  e.policy_version = 1;
  return e;
}

// A log written by the daemon's writer, sealed into small archives as it grows.
class Log {
 public:
  explicit Log(const fs::path& dir)
      : log_(dir / "events.log", ostrem_log::GENESIS, 0, 2048, std::nullopt, std::nullopt) {}
  // Appends `n` verdicts about new paths.
  void add(int n) {
    for (int i = 0; i < n; ++i) {
      auto r = log_.append(denied(ts_, fmt::format("/opt/tool{}", ts_ - 1700000000)));
      ASSERT_TRUE(r) << r.error().one_line();
      ++ts_;
    }
  }
  uint64_t records() const { return log_.seq(); }

 private:
  ostrem_log::EventLog log_;
  int64_t ts_ = 1700000000;
};

size_t archives(const fs::path& dir) {
  auto segs = ostrem_log::segments(dir / "events.log");
  return segs ? segs->size() - 1 : 0;
}

// A computation the test holds: the first computation of the view named `name` waits in its
// hook until released.
class Hold {
 public:
  explicit Hold(ViewState& state, std::string name) : state_(state) {
    state.computed_hook = [released = released_, entered = entered_, name = std::move(name),
                           first = std::make_shared<std::atomic<bool>>(true)](std::string_view v) {
      if (v != name || !first->exchange(false)) return;
      entered->set_value();
      released.wait();
    };
  }
  // Waits until the held computation is in its hook.
  void entered() { entered_->get_future().wait(); }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }
  ~Hold() {
    release();
    state_.heavy_runs->wait_idle();
    state_.computed_hook = nullptr;
  }

 private:
  ViewState& state_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  bool done_ = false;
};

class HeavyBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    verify::testing::reset();
    state_.clock = [this] { return now_; };
  }
  void TearDown() override { state_.heavy_runs->wait_idle(); }

  // A request whose answer is due at `answer_by`, with a request's budget.
  ViewResult get(const fs::path& dir, std::string_view name,
                 std::optional<std::string_view> query = std::nullopt,
                 Clock::time_point answer_by = kNoLimit) {
    uint64_t budget = verify::kRequestBudget;
    return view(state_, heavy_, dir, status::Trust::host(), name, query, {&budget}, answer_by);
  }
  nlohmann::json json(const ViewResult& r) {
    if (!r) return {{"refused", r.error().message}};
    return nlohmann::json::parse(**r);
  }

  ViewState state_;
  Clock::time_point now_ = Clock::now();
  std::shared_ptr<std::atomic<int>> heavy_ = std::make_shared<std::atomic<int>>(0);
  // Already past: a body not made at once is answered 429.
  const Clock::time_point past_ = Clock::now() - 1s;
};

const Refusal kBusy{429, "server busy; retry shortly"};

// A compliance body held beyond its request's time: 429 with Retry-After while the computation
// keeps its slot; the same body and any other heavy body of its directory are refused at once,
// while another directory takes the other slot. Once the computation ends its body is not
// answered; the next request's body is made from the tally it kept of the sealed segments and
// reads the active file as it is now, and later the archives sealed since.
TEST_F(HeavyBodies, BeyondItsTimeA429ThenTheNextBodyFromTheKeptTally) {
  TempDir d(ostrem_log::testing::memory_dir());
  Log log(d.path());
  log.add(40);
  ASSERT_GE(archives(d.path()), 3u);
  TempDir other;
  Log(other.path()).add(2);
  {
    Hold hold(state_, "compliance");
    const ViewResult late = get(d.path(), "compliance", std::nullopt, past_);
    hold.entered();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kBusy);
    const Reply reply = view_reply(late);
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.extra, "Retry-After: 1\r\n");
    EXPECT_EQ(heavy_->load(), 1) << "the computation keeps its slot";
    EXPECT_EQ(state_.heavy_runs->started(), 1u);

    // Refused at once, nothing started: the same body, and the directory's other heavy bodies.
    EXPECT_EQ(get(d.path(), "compliance").error(), kBusy);
    EXPECT_EQ(get(d.path(), "baseline").error(), kBusy);
    EXPECT_EQ(get(d.path(), "events", "q=tool").error(),
              (Refusal{429, "search busy; retry shortly"}));
    EXPECT_EQ(state_.heavy_runs->started(), 1u);
    EXPECT_EQ(heavy_->load(), 1);
    // Another directory takes the other slot.
    EXPECT_EQ(json(get(other.path(), "compliance"))["summary"]["events"], 2);
    EXPECT_EQ(state_.heavy_runs->started(), 2u);

    log.add(1);  // the active file changes while the computation is held
  }
  EXPECT_EQ(heavy_->load(), 0);
  EXPECT_EQ(state_.plain.find(fmt::format("compliance:h:{}", d.path().string())), nullptr)
      << "a body no request took is not kept";
  ASSERT_EQ(state_.compliance_runs->size(), 1u) << "the sealed segments' tally is";

  auto events = [&] { return json(get(d.path(), "compliance"))["summary"]["events"]; };
  EXPECT_EQ(events(), log.records());
  EXPECT_EQ(state_.compliance_runs->taken(), 1u);
  const size_t sealed = archives(d.path());
  log.add(40);  // new archives
  ASSERT_GT(archives(d.path()), sealed);
  now_ += 3s;
  EXPECT_EQ(events(), log.records());
  EXPECT_EQ(state_.compliance_runs->taken(), 2u);
}

// Learning keeps its aggregate of the sealed segments the same way: the next run reads what was
// appended and sealed since, and its candidates are those of the whole log.
TEST_F(HeavyBodies, ALearningRunReadsOnlyWhatChangedSinceItsKeptAggregate) {
  TempDir d(ostrem_log::testing::memory_dir());
  Log log(d.path());
  log.add(30);
  auto candidates = [&] {
    const nlohmann::json j = json(get(d.path(), "baseline"));
    EXPECT_TRUE(j["error"].is_null()) << j;
    return j["candidates"].size();
  };
  EXPECT_EQ(candidates(), 30u);
  EXPECT_EQ(state_.learning_runs->size(), 1u);
  log.add(25);
  now_ += 3s;
  EXPECT_EQ(candidates(), 55u);
  EXPECT_EQ(state_.learning_runs->taken(), 1u);
}

// A sealed segment rewritten after its tally was kept (a byte of an event changed, its size and
// modification time put back): the kept tally is not taken, and the evidence is never "verified"
// nor the learning run a success.
TEST_F(HeavyBodies, ATamperedSealedSegmentAfterAKeptTallyIsNeverShownOk) {
  TempDir d(ostrem_log::testing::memory_dir());
  Log log(d.path());
  log.add(40);
  ASSERT_EQ(json(get(d.path(), "compliance"))["posture"]["evidence_integrity"], "verified");
  ASSERT_TRUE(json(get(d.path(), "baseline"))["error"].is_null());
  ASSERT_EQ(state_.compliance_runs->size(), 1u);
  ASSERT_EQ(state_.learning_runs->size(), 1u);

  const fs::path archive =
      ostrem_log::segments(d.path() / "events.log")->at(1).path(d.path() / "events.log");
  ASSERT_NO_FATAL_FAILURE(ostrem_log::testing::flip_in_place(archive, "/opt/too", 'l', 'k'));

  now_ += 3s;
  const nlohmann::json e = json(get(d.path(), "compliance"));
  EXPECT_NE(e["posture"]["evidence_integrity"], "verified") << e["posture"];
  EXPECT_EQ(e["summary"]["events"], 40);
  EXPECT_EQ(state_.compliance_runs->taken(), 0u) << "the changed segment is read again";
  const nlohmann::json b = json(get(d.path(), "baseline"));
  EXPECT_FALSE(b["error"].is_null()) << b;
}

// Each heavy computation owns what it reads: its request is answered 429 and everything the
// request held (the directory's path, the query) is gone before the computation goes on.
TEST_F(HeavyBodies, AComputationOutlivesItsRequest) {
  TempDir d(ostrem_log::testing::memory_dir());
  Log(d.path()).add(12);
  struct Case {
    std::string view;
    std::string query;
    std::string hook;
    Refusal refusal;
  };
  const std::vector<Case> cases = {
      {"compliance", "", "compliance", kBusy},
      {"baseline", "", "learn", kBusy},
      {"events",
       "q=" + std::string(40, 'o') + "&limit=5",
       "events",
       {429, "search busy; retry shortly"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    state_.learned.clear();
    Hold hold(state_, c.hook);
    {
      // Copies on the heap, gone once the request is answered.
      auto dir = std::make_unique<fs::path>(d.path().string() + "/.");
      auto query = std::make_unique<std::string>(c.query);
      std::optional<std::string_view> q;
      if (!query->empty()) q = *query;
      EXPECT_EQ(get(*dir, c.view, q, past_).error(), c.refusal);
    }
    hold.entered();
    hold.release();
    state_.heavy_runs->wait_idle();
    EXPECT_EQ(heavy_->load(), 0);
  }
}

// The console's accept loop on a loopback port, stopped and joined when it goes.
struct Loop {
  Loop(const Routes& routes, const Timings& t) {
    auto l = bind_listener("127.0.0.1:0");
    if (!l) std::abort();
    port = uint16_t(std::stoi(l->shown.substr(l->shown.rfind(':') + 1)));
    fd = std::move(l->fd);
    thread = std::thread([this, routes, t] { accept_loop(fd.get(), routes, t, live, &stop); });
  }
  ~Loop() {
    stop = true;
    const int c = test_client::connect_to(port);
    if (c >= 0) ::close(c);
    thread.join();
  }
  uint16_t port = 0;
  ostrem_platform::UniqueFd fd;
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Over the wire, on a fleet host's route, with a short exchange: a body held past the time left
// to send is answered 429 with Retry-After within the exchange, never a connection closed
// without a reply; the next request after the computation ended is answered 200.
TEST_F(HeavyBodies, OverTheWireAHeldBodyIsA429InTime) {
  TempDir root;
  TempDir data;
  fs::create_directory(root.path() / "h1");
  Log(root.path() / "h1").add(3);
  Routes routes;
  routes.data = data.path();
  routes.fleet = root.path();
  routes.views = std::make_shared<ViewState>();
  Timings t;
  t.response = 2500ms;
  t.send_margin = 1500ms;
  Loop loop(routes, t);
  {
    Hold hold(*routes.views, "compliance");
    const test_client::Response r = test_client::get(loop.port, "/api/host/h1/compliance");
    hold.entered();
    ASSERT_FALSE(r.head.empty()) << "answered";
    EXPECT_EQ(r.head[0], "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(r.header("Retry-After"), "1");
    EXPECT_EQ(r.body, "{\"error\":\"server busy; retry shortly\"}");
  }
  const test_client::Response again = test_client::get(loop.port, "/api/host/h1/compliance");
  ASSERT_FALSE(again.head.empty());
  EXPECT_EQ(again.head[0], "HTTP/1.1 200 OK") << again.body;
}

}  // namespace
}  // namespace ostrem_ctl::serve
