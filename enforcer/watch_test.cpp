#include "enforcer/watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "enforcer/backend/eslogger_fixture.hpp"
#include "ident/testing.hpp"
#include "log/verify.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_enforcer::watch {
namespace {

using namespace std::chrono_literals;
using ostrem_core::policy::Decision;
using ostrem_core::policy::Mode;
using ostrem_tests::Host;
using ostrem_tests::make_policy;

// A backend that hands the sink prepared observations, running `before` ahead of each one.
class Scripted : public backend::EnforcementBackend {
 public:
  std::vector<backend::ObservedExec> script;
  std::function<void(size_t)> before;
  // Indexes after whose observation nothing more is waiting for now.
  std::set<size_t> caught_up_after;
  size_t delivered = 0;
  // Whether starts wait in its queue, as the live backend answers; never by default.
  std::function<bool()> waiting;
  std::string_view name() const override { return "scripted"; }
  bool records_waiting() const override { return waiting && waiting(); }
  backend::Result<void> observe(backend::ExecSink& sink) override {
    for (auto& obs : script) {
      if (before) before(delivered);
      ++delivered;
      if (sink(obs)) break;
      if (caught_up_after.contains(delivered - 1) && sink.caught_up()) break;
    }
    return {};
  }
};

backend::ObservedExec start(const std::string& path, int64_t ts = 1700000000) {
  backend::ObservedExec o;
  o.pid = 42;
  o.ppid = 1;
  o.image_path = path;
  o.ts = ts;
  return o;
}

uint64_t stored_high_water(const Host& host) {
  std::string text = ostrem_tests::read_file(host.data() / "state" / "replay.json");
  auto at = text.find("\"log_hwm\": ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 11));
}

// The events of the active log, in order.
std::vector<ostrem_proto::EnforcementEvent> logged_events(const Host& host) {
  std::vector<ostrem_proto::EnforcementEvent> events;
  for (const auto& line : host.log_lines()) {
    auto record = ostrem_log::parse_record(line);
    EXPECT_TRUE(record) << record.error().one_line();
    if (!record) break;
    auto event = ostrem_proto::parse_event(record->event);
    EXPECT_TRUE(event) << event.error().one_line();
    if (!event) break;
    events.push_back(std::move(*event));
  }
  return events;
}

// The file status a live event reports for `path` as it is now.
backend::FileStat reported_stat(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  backend::FileStat reported;
  reported.st_dev = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev)));
  reported.st_ino = st.st_ino;
  reported.st_size = static_cast<uint64_t>(st.st_size);
  reported.st_ctimespec = backend::ParsedTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec, 1};
  return reported;
}

// A monotonic clock the test moves, read and moved from the identification workers too.
class TestClock {
 public:
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks_->load())); }
  void set(Clock::duration since_zero) const { ticks_->store(since_zero.count()); }
  void advance(Clock::duration d) const { ticks_->fetch_add(d.count()); }
  // The clock as a seam; it owns what it reads.
  std::function<Clock::time_point()> seam() const {
    return [t = ticks_] { return Clock::time_point(Clock::duration(t->load())); };
  }

 private:
  std::shared_ptr<std::atomic<Clock::rep>> ticks_ = std::make_shared<std::atomic<Clock::rep>>(0);
};

// Waits until no identification worker runs a task (its seams may point into the test).
void workers_done() {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (ident_pool::tasks_running() != 0 && std::chrono::steady_clock::now() < until)
    ostrem_platform::sleep_for(1ms);
  ASSERT_EQ(ident_pool::tasks_running(), 0u) << "a worker still reads 30 s after the run";
}

struct WatchRun {
  Host host;
  std::optional<Ctx> ctx;
  std::shared_ptr<Scripted> scripted = std::make_shared<Scripted>();
  TestClock mono;
  Seams seams;
  std::atomic<bool> stop{false};

  ~WatchRun() { workers_done(); }
  WatchRun() {
    seams.stop = &stop;
    seams.mono_now = mono.seam();
    seams.wall_seconds = [] { return int64_t{1700000500}; };
    seams.backend = [this] {
      // The backend lives for one observe call; hand out a forwarding wrapper.
      struct Forward : backend::EnforcementBackend {
        std::shared_ptr<Scripted> inner;
        std::string_view name() const override { return inner->name(); }
        backend::Result<void> observe(backend::ExecSink& s) override { return inner->observe(s); }
        bool records_waiting() const override { return inner->records_waiting(); }
      };
      auto f = std::make_unique<Forward>();
      f->inner = scripted;
      return f;
    };
  }
  std::optional<uint64_t> max_log_bytes;

  ostrem_platform::Result<void> go(std::optional<uint64_t> max = std::nullopt) {
    Common common;
    common.data = host.data();
    common.inbox = host.inbox();
    common.max_log_bytes = max_log_bytes;
    auto c = bootstrap(common);
    if (!c) return ostrem_platform::fail(std::move(c.error()));
    ctx.emplace(std::move(*c));
    cli::Watch args{common, std::nullopt, max};
    std::FILE* out = std::tmpfile();
    auto r = watch(*ctx, args, seams, out);
    std::fclose(out);
    ctx.reset();
    return r;
  }
};

TEST(WatchSink, InboxIsPolledAtMostOncePerSecondAndANewPolicyIsAdopted) {
  WatchRun run;
  run.host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  for (int i = 0; i < 5; ++i)
    run.scripted->script.push_back(start("/nowhere/" + std::to_string(i)));
  ostrem_platform::log::ScopedCapture capture;
  run.scripted->before = [&](size_t i) {
    if (i == 1) run.host.offer_policy(make_policy(2, Mode::Enforce, Decision::Deny, {}));
    run.mono.set(std::chrono::milliseconds(std::array{0, 400, 999, 1000, 1500}[i]));
  };
  ASSERT_TRUE(run.go());
  auto lines = run.host.log_lines();
  ASSERT_EQ(lines.size(), 5u);
  // Polls at 0 (first observation: refresh, policy 1 logged) and 1000 (policy 2 adopted).
  auto adopted = capture.sink().with_message("policy in force after inbox change");
  ASSERT_EQ(adopted.size(), 2u);
  EXPECT_EQ(*adopted[0].field("version"), "1");
  EXPECT_EQ(*adopted[1].field("version"), "2");
  EXPECT_EQ(*adopted[1].field("mode"), "Enforce");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(lines[i].find("\"policy_version\":1"), std::string::npos) << i;
  for (size_t i = 3; i < 5; ++i)
    EXPECT_NE(lines[i].find("\"policy_version\":2"), std::string::npos) << i;
  // Judged by the new policy (default deny) from its adoption on, not by the first one's index.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(i < 3 ? "\"decision\":\"allow\"" : "\"decision\":\"deny\""),
              std::string::npos)
        << lines[i];
  }
}

TEST(WatchSink, HighWaterIsPersistedEvery256RecordsAndAtTheEnd) {
  WatchRun run;
  run.host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  for (int i = 0; i < 300; ++i) run.scripted->script.push_back(start("<tag>"));
  // A notice at record 512 would not count; here one lands at 100.
  run.scripted->script.insert(run.scripted->script.begin() + 100,
                              backend::notice("observer_recovered"));
  std::vector<uint64_t> seen;
  run.scripted->before = [&](size_t i) {
    if (i == 255 || i == 256 || i == 257) seen.push_back(stored_high_water(run.host));
  };
  ASSERT_TRUE(run.go());
  // Before the 256th record: 0; after it: 256 (the notice is record 101 and counts in the log).
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 256, 256}));
  EXPECT_EQ(stored_high_water(run.host), 301u);
}

TEST(WatchSink, NoticesWithoutPolicyAndDroppedStarts) {
  WatchRun run;
  run.scripted->script = {start("/bin/true"), backend::notice("observer_unavailable:missing"),
                          start("/bin/false")};
  ASSERT_TRUE(run.go());
  auto lines = run.host.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          R"("ts":1700000500,"surface":"exec","subject":{"path":"<observer>eslogger"},"decision":"allow","enforced":false,"reason":"default_allow","mode":"observe","policy_version":0,"image":{"unidentified":"observer_unavailable:missing"})"),
      std::string::npos)
      << lines[0];
}

TEST(WatchSink, StopFlagAndMax) {
  WatchRun run;
  run.host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  for (int i = 0; i < 5; ++i) run.scripted->script.push_back(start("<x>"));
  run.scripted->before = [&](size_t i) { run.stop = i == 2; };
  ASSERT_TRUE(run.go());
  EXPECT_EQ(run.host.log_lines().size(), 2u);
  EXPECT_EQ(run.scripted->delivered, 3u);
}

TEST(WatchSink, RecordsWaitingTogetherShareOneFlush) {
  // Records are written when the backend has nothing more waiting, when kMaxBatch are held, and
  // at the end; each flush acknowledges its records, and none is in the log before it.
  struct Case {
    size_t observations;
    std::set<size_t> caught_up_after;
    std::vector<uint64_t> acknowledged;
  };
  const Case cases[] = {
      {10, {2, 6}, {3, 7, 10}},
      {10, {}, {10}},
      {5, {0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}},
      {600, {}, {256, 512, 600}},
      {600, {299}, {256, 300, 556, 600}},
  };
  for (const auto& c : cases) {
    WatchRun run;
    run.host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
    for (size_t i = 0; i < c.observations; ++i) run.scripted->script.push_back(start("<x>"));
    run.scripted->caught_up_after = c.caught_up_after;
    std::vector<uint64_t> acknowledged;
    run.seams.acknowledged = [&](uint64_t count) {
      // The flush came first: the records are in the log.
      EXPECT_EQ(run.host.log_lines().size(), count);
      acknowledged.push_back(count);
    };
    run.scripted->before = [&](size_t) {
      uint64_t acked = acknowledged.empty() ? 0 : acknowledged.back();
      EXPECT_EQ(run.host.log_lines().size(), acked);
    };
    ASSERT_TRUE(run.go());
    EXPECT_EQ(acknowledged, c.acknowledged) << c.observations;
    EXPECT_EQ(run.host.log_lines().size(), c.observations);
  }
  // `max` counts held records too: exactly max are judged and written.
  WatchRun run;
  run.host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  for (int i = 0; i < 10; ++i) run.scripted->script.push_back(start("<x>"));
  ASSERT_TRUE(run.go(4));
  EXPECT_EQ(run.host.log_lines().size(), 4u);
  EXPECT_EQ(run.scripted->delivered, 4u);
}

// A grouped flush that fails after a rotation inside it (here the file-size limit stops the
// write into the new segment): the records flushed at the rotation stay in the log, and the
// final high-water count covers them.
TEST(WatchSink, RecordsFlushedAtARotationBeforeAFailedFlushAreCovered) {
  // The lengths of the record lines, learnt from a run without limits.
  auto lengths = [](const std::vector<backend::ObservedExec>& script) {
    WatchRun dry;
    dry.host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
    dry.scripted->script = script;
    EXPECT_TRUE(dry.go());
    std::vector<uint64_t> out;
    for (const auto& line : dry.host.log_lines()) out.push_back(line.size() + 1);
    return out;
  };
  std::vector<backend::ObservedExec> script(3, start("/s"));
  const uint64_t s = lengths(script)[0];
  script.push_back(start("/" + std::string(3 * s, 'l')));
  const uint64_t l = lengths(script)[3];
  ASSERT_GT(l, 3 * s);

  WatchRun run;
  run.host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  ASSERT_TRUE(run.go());  // the policy adopted and the state written before the limit
  run.scripted->script = script;
  // Three short records fill a segment; the long one opens the next, past the size limit.
  run.max_log_bytes = 3 * s + l - 1;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit lim { 3 * s, RLIM_INFINITY };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    auto r = run.go();
    ::_exit(r ? 1 : r.error().os_code() == EFBIG ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto walk = ostrem_log::verify_log(run.host.data() / "events.log");
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_EQ(walk->end.seq, 3u);
  EXPECT_EQ(stored_high_water(run.host), 3u);
}

// `watch --replay` killed at random moments never loses a record it acknowledged: after each
// kill the daemon's own opening (torn tail cut, high-water count checked) succeeds, the log
// verifies, and it holds every acknowledged record. Small segments and a retention budget put
// rotations and prunes inside the grouped flushes.
[[noreturn]] void replay_child(const Common& common, const std::filesystem::path& replay,
                               int ack_fd) {
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  auto ctx = bootstrap(common);
  if (!ctx) ::_exit(3);
  Seams seams;
  seams.acknowledged = [ack_fd](uint64_t count) {
    if (::write(ack_fd, &count, sizeof count) != sizeof count) ::_exit(4);
  };
  cli::Watch args{common, replay, std::nullopt};
  std::FILE* out = std::fopen("/dev/null", "w");
  auto r = watch(*ctx, args, seams, out);
  ::_exit(r ? 0 : 5);
}

TEST(WatchCrash, KilledReplayNeverLosesAcknowledgedRecords) {
  Host host;
  host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  Common common;
  common.data = host.data();
  common.inbox = host.inbox();
  common.max_log_bytes = 24000;
  common.retain_bytes = 100000;
  const auto replay = host.dir / "replay.jsonl";
  std::string lines;
  for (int i = 0; i < 200000; ++i)
    lines += fmt::format(R"({{"pid":{},"image_path":"<replay>/tool-{}","ppid":1,"ts":{}}})"
                         "\n",
                         1000 + i, i % 97, 1700000000 + i);
  ostrem_tests::write_file(replay, lines);

  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> acks_first(0, 3);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  uint64_t acked = 0;
  int rounds_with_progress = 0;
  for (int round = 0; round < 100; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      replay_child(common, replay, fds[1]);
    }
    ::close(fds[1]);
    uint64_t count = 0;
    const uint64_t before = acked;
    for (int k = acks_first(rng); k > 0 && ::read(fds[0], &count, sizeof count) == sizeof count;
         --k)
      acked = std::max(acked, count);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "watch ended by itself, status " << status;
    while (::read(fds[0], &count, sizeof count) == sizeof count) acked = std::max(acked, count);
    ::close(fds[0]);
    if (acked > before) ++rounds_with_progress;

    ::testing::internal::CaptureStderr();
    auto ctx = bootstrap(common);
    ASSERT_TRUE(ctx) << ctx.error().one_line();
    auto log = common.open_log(ctx->store);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(log) << "round " << round << ": " << log.error().one_line();
    ASSERT_GE(log->seq(), acked) << "round " << round;
    EXPECT_LE(ctx->store.state.log_hwm, acked) << "round " << round;
    auto walk = ostrem_log::verify_log(host.data() / "events.log");
    ASSERT_TRUE(walk) << "round " << round << ": " << walk.error().error.one_line();
    EXPECT_FALSE(walk->torn);
    EXPECT_EQ(walk->end.seq, log->seq()) << "round " << round;
  }
  EXPECT_GT(rounds_with_progress, 50);
  EXPECT_GT(acked, 1000u);
}

TEST(ClassifyIdentity, LiveFactsMustMatchTheOpenedFile) {
  Host host;
  const std::string path = (host.dir / "bin").string();
  ostrem_tests::write_file(path, "binary");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  backend::FileStat reported;
  reported.st_dev = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev)));
  reported.st_ino = st.st_ino;
  reported.st_size = 6;
  reported.st_ctimespec =
      backend::ParsedTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec - st.st_ctim.tv_nsec % 1000, 1000};
  auto live = [&](std::optional<backend::FileStat> s) {
    backend::ObservedExec o = start(path);
    backend::Facts f;
    f.stat = std::move(s);
    o.detail = f;
    return classify_identity(o, path);
  };
  Classified same = live(reported);
  EXPECT_TRUE(same.sha256);
  ASSERT_TRUE(same.image);
  EXPECT_FALSE(same.image->replaced);
  EXPECT_TRUE(same.image->mtime_ns);

  ostrem_platform::log::ScopedCapture capture;
  for (auto change : std::vector<std::function<void(backend::FileStat&)>>{
           [](backend::FileStat& s) { s.st_size = 7; }, [](backend::FileStat& s) { s.st_ino += 1; },
           [](backend::FileStat& s) { s.st_ctimespec->nanos += 1000; },
           [](backend::FileStat& s) { s.st_ctimespec.reset(); },
           [](backend::FileStat& s) { s.st_ctimespec->unit = 0; }}) {
    backend::FileStat s = reported;
    change(s);
    Classified c = live(s);
    EXPECT_FALSE(c.sha256);
    ASSERT_TRUE(c.image);
    EXPECT_TRUE(c.image->replaced);
  }
  Classified no_stat = live(std::nullopt);
  EXPECT_TRUE(no_stat.image && no_stat.image->replaced);
  EXPECT_EQ(capture.sink()
                .with_message("image replaced after launch; judged without hash or publisher")
                .size(),
            6u);

  backend::ObservedExec gone = start(path + ".gone");
  gone.detail = backend::Facts{};
  Classified g = classify_identity(gone, path + ".gone");
  EXPECT_TRUE(g.image && g.image->gone);
  std::filesystem::create_symlink(path, path + ".link");
  backend::ObservedExec linked = start(path + ".link");
  linked.detail = backend::Facts{};
  Classified l = classify_identity(linked, path + ".link");
  ASSERT_TRUE(l.image);
  EXPECT_EQ(l.image->unidentified, "unreadable");
  EXPECT_EQ(classify_identity(start("<kernel>"), "<kernel>").image, std::nullopt);
}

// The owner of an image can watch for the daemon's open and extend the file at once (sparse,
// for free), before the descriptor's status is taken: the image is hashed no further than the
// size known from before the open, and is judged as a replaced one, live and replayed alike. A hang
// guard ends the test program if a read runs on.
TEST(ClassifyIdentity, AnImageThatGrowsWhileItIsHashedIsJudgedAsReplaced) {
  Host host;
  if (!ostrem_ident::testing::takes_sparse_tib(host.dir.path().string()))
    GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const std::string path = (host.dir / "bin").string();
  ostrem_platform::log::ScopedCapture capture;
  for (const bool live : {true, false}) {
    ostrem_tests::write_file(path, "binary");
    backend::ObservedExec obs = start(path);
    if (live) {
      // What the event reported agrees with the file as it is opened.
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      backend::FileStat reported;
      reported.st_dev =
          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev)));
      reported.st_ino = st.st_ino;
      reported.st_size = 6;
      reported.st_ctimespec = backend::ParsedTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec, 1};
      backend::Facts facts;
      facts.stat = reported;
      obs.detail = facts;
      Classified unchanged = classify_identity(obs, path);
      ASSERT_TRUE(unchanged.sha256);
      ASSERT_TRUE(unchanged.image);
      EXPECT_FALSE(unchanged.image->replaced);
    }
    int calls = 0;
    ostrem_ident::publisher::Control control;
    control.hooks.opened = [&](int) {
      ++calls;
      ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
    };
    ::alarm(60);
    Classified c = classify_identity(obs, path, control);
    ::alarm(0);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(c.sha256);
    EXPECT_FALSE(c.publisher);
    ASSERT_TRUE(c.image);
    EXPECT_TRUE(c.image->replaced);
    EXPECT_FALSE(c.image->unidentified);
    EXPECT_EQ(c.image->mtime_ns.has_value(), live);
  }
  EXPECT_EQ(capture.sink()
                .with_message("image replaced after launch; judged without hash or publisher")
                .size(),
            2u);
}

// `watch --replay` over a start whose image grows right after it is opened: that start is
// judged at once without a hash, and the next one is judged by its hash.
TEST(WatchReplay, AnImageThatGrowsWhileItIsHashedHoldsNothingUp) {
  Host host;
  if (!ostrem_ident::testing::takes_sparse_tib(host.dir.path().string()))
    GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const auto grows = host.dir / "grows", stays = host.dir / "stays";
  ostrem_tests::write_file(grows, "binary");
  ostrem_tests::write_file(stays, "binary");
  host.offer_policy(make_policy(
      1, Mode::Enforce, Decision::Deny,
      {ostrem_tests::rule("known", Decision::Allow,
                          ostrem_core::policy::Match::of_hash(
                              *ostrem_core::crypto::sha256(std::string_view("binary"))))}));
  const auto replay = host.dir / "replay.jsonl";
  ostrem_tests::write_file(
      replay, fmt::format("{{\"pid\":1,\"image_path\":\"{}\",\"ppid\":1,\"ts\":1700000000}}\n"
                          "{{\"pid\":2,\"image_path\":\"{}\",\"ppid\":1,\"ts\":1700000001}}\n",
                          grows.string(), stays.string()));
  Common common;
  common.data = host.data();
  common.inbox = host.inbox();
  std::optional<Ctx> ctx;
  {
    auto started = bootstrap(common);
    ASSERT_TRUE(started) << started.error().one_line();
    ctx.emplace(std::move(*started));
  }
  Seams seams;
  seams.image.opened = [&](int fd) {
    struct stat opened;
    ASSERT_EQ(::fstat(fd, &opened), 0);
    struct stat of_grows;
    ASSERT_EQ(::stat(grows.c_str(), &of_grows), 0);
    if (opened.st_ino == of_grows.st_ino) {
      ASSERT_EQ(::truncate(grows.c_str(), off_t{1} << 40), 0);
    }
  };
  cli::Watch args{common, replay, std::nullopt};
  std::FILE* out = std::tmpfile();
  ::alarm(60);
  auto r = watch(*ctx, args, seams, out);
  ::alarm(0);
  std::fclose(out);
  ctx.reset();
  ASSERT_TRUE(r) << r.error().one_line();

  auto lines = host.log_lines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<ostrem_proto::EnforcementEvent> events;
  for (const auto& line : lines) {
    auto record = ostrem_log::parse_record(line);
    ASSERT_TRUE(record) << record.error().one_line();
    auto event = ostrem_proto::parse_event(record->event);
    ASSERT_TRUE(event) << event.error().one_line();
    events.push_back(std::move(*event));
  }
  EXPECT_EQ(events[0].subject.path, grows.string());
  EXPECT_FALSE(events[0].subject.sha256_hex);
  ASSERT_TRUE(events[0].image);
  EXPECT_TRUE(events[0].image->replaced);
  EXPECT_EQ(events[0].decision, Decision::Deny);
  EXPECT_EQ(events[1].subject.path, stays.string());
  EXPECT_TRUE(events[1].subject.sha256_hex);
  EXPECT_EQ(events[1].decision, Decision::Allow);
  EXPECT_EQ(events[1].rule_id, "known");
  EXPECT_EQ(stored_high_water(host), 2u);
}

// The image of a start changed around the daemon's open, by its owner watching for the open:
// extended (sparse, for free) right after the open, before the descriptor's status is taken,
// or before the open, after the path's status was taken, or another file put in its place
// then. Each start is judged at once, as a replaced image (without hash, so the allow rule by
// hash does not match), replayed and live alike; an unchanged image is judged by its hash.
TEST(WatchSink, AnImageChangedAroundItsOpenIsJudgedAtOnceAsReplaced) {
  enum class When { StatusTaken, Opened, Never };
  struct Case {
    std::string name;
    bool live;
    When when;
    std::function<void(const std::string&)> change;
  };
  auto sparse_tib = [](const std::string& path) {
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
  };
  auto put_other = [](const std::string& path) {
    ostrem_tests::write_file(path + ".other", "binary");
    ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
  };
  const Case cases[] = {
      {"replayed, extended after the open", false, When::Opened, sparse_tib},
      {"replayed, extended before the open", false, When::StatusTaken, sparse_tib},
      {"replayed, another file before the open", false, When::StatusTaken, put_other},
      {"live, extended after the open", true, When::Opened, sparse_tib},
      {"replayed, unchanged", false, When::Never, {}},
      {"live, unchanged", true, When::Never, {}},
  };
  for (const auto& c : cases) {
    WatchRun run;
    if (!ostrem_ident::testing::takes_sparse_tib(run.host.dir.path().string()))
      GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
    run.host.offer_policy(make_policy(
        1, Mode::Enforce, Decision::Deny,
        {ostrem_tests::rule("known", Decision::Allow,
                            ostrem_core::policy::Match::of_hash(
                                *ostrem_core::crypto::sha256(std::string_view("binary"))))}));
    const std::string path = (run.host.dir / "bin").string();
    ostrem_tests::write_file(path, "binary");
    backend::ObservedExec obs = start(path);
    if (c.live) {
      backend::Facts facts;
      facts.stat = reported_stat(path);
      obs.detail = facts;
    }
    run.scripted->script = {obs};
    int calls = 0;
    auto at = [&](When when) {
      if (when != c.when) return;
      ++calls;
      c.change(path);
    };
    run.seams.image.status_taken = [&] { at(When::StatusTaken); };
    run.seams.image.opened = [&](int) { at(When::Opened); };
    std::chrono::steady_clock::time_point delivered;
    run.scripted->before = [&](size_t) { delivered = std::chrono::steady_clock::now(); };
    ostrem_platform::log::ScopedCapture capture;
    ::alarm(60);
    auto r = run.go();
    ::alarm(0);
    const auto took = std::chrono::steady_clock::now() - delivered;
    ASSERT_TRUE(r) << c.name << ": " << r.error().one_line();
    EXPECT_LT(took, 1s) << c.name;
    EXPECT_EQ(calls, c.when == When::Never ? 0 : 1) << c.name;
    auto events = logged_events(run.host);
    ASSERT_EQ(events.size(), 1u) << c.name;
    const auto& e = events[0];
    const size_t warned =
        capture.sink()
            .with_message("image replaced after launch; judged without hash or publisher")
            .size();
    if (c.when == When::Never) {
      EXPECT_TRUE(e.subject.sha256_hex) << c.name;
      EXPECT_EQ(e.decision, Decision::Allow) << c.name;
      EXPECT_EQ(e.rule_id, "known") << c.name;
      EXPECT_EQ(e.image && e.image->replaced, false) << c.name;
      EXPECT_EQ(warned, 0u) << c.name;
      continue;
    }
    EXPECT_FALSE(e.subject.sha256_hex) << c.name;
    EXPECT_EQ(e.decision, Decision::Deny) << c.name;
    EXPECT_FALSE(e.rule_id) << c.name;
    ASSERT_TRUE(e.image) << c.name;
    EXPECT_TRUE(e.image->replaced) << c.name;
    EXPECT_FALSE(e.image->unidentified) << c.name;
    EXPECT_EQ(warned, 1u) << c.name;
  }
}

// A stop requested while an image is hashed ends the wait for it: that start is dropped
// unjudged, as one arriving after the stop is, the starts judged before it are all written, the
// high-water count covers them, nothing after it is delivered, and the read ends in its worker.
TEST(WatchSink, AStopWhileAnImageIsHashedLogsEveryStartJudgedBeforeIt) {
  for (const bool live : {false, true}) {
    WatchRun run;
    if (!ostrem_ident::testing::takes_sparse_tib(run.host.dir.path().string()))
      GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
    run.host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
    const std::string small = (run.host.dir / "small").string();
    const std::string big = (run.host.dir / "big").string();
    ostrem_tests::write_file(small, "binary");
    ostrem_tests::write_file(big, "");
    ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 40), 0);
    auto observed = [&](const std::string& path) {
      backend::ObservedExec obs = start(path);
      if (live) {
        backend::Facts facts;
        facts.stat = reported_stat(path);
        obs.detail = facts;
      }
      return obs;
    };
    run.scripted->script = {observed(small), observed(small), observed(big), observed(small)};
    // The stop comes once three chunks of the big image are hashed.
    std::atomic<uint64_t> most = 0;
    run.seams.image.chunk_hashed = [&](uint64_t hashed) {
      most = std::max<uint64_t>(most, hashed);
      if (hashed == 3 * 65536) run.stop = true;
    };
    ::alarm(60);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run.go();
    const auto took = std::chrono::steady_clock::now() - t0;
    ::alarm(0);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_LT(took, 1s) << "live " << live;
    workers_done();
    EXPECT_GE(most, 3u * 65536) << "live " << live;
    EXPECT_LT(most, uint64_t{1} << 40) << "live " << live << ": the read ended";
    EXPECT_EQ(run.scripted->delivered, 3u) << "live " << live;
    auto events = logged_events(run.host);
    ASSERT_EQ(events.size(), 2u) << "live " << live;
    for (const auto& e : events) {
      EXPECT_EQ(e.subject.path, small);
      EXPECT_TRUE(e.subject.sha256_hex) << "live " << live;
    }
    EXPECT_EQ(stored_high_water(run.host), 2u) << "live " << live;
  }
}

// An image whose hashing runs past the time limit (a sparse 1 TiB file; the clock here moves a
// second with each chunk hashed, the limit 3 s) is judged without identity once the limit is
// past, its image recorded unidentified "hash_timeout" and warned, neither replaced nor gone;
// every start after it is judged by its hash as before, replayed and live alike.
TEST(WatchSink, AnImageHashedPastTheTimeLimitIsJudgedWithoutIdentityAndTheStartsAfterItToo) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "replayed");
    WatchRun run;
    if (!ostrem_ident::testing::takes_sparse_tib(run.host.dir.path().string()))
      GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
    run.host.offer_policy(make_policy(
        1, Mode::Enforce, Decision::Deny,
        {ostrem_tests::rule("known", Decision::Allow,
                            ostrem_core::policy::Match::of_hash(
                                *ostrem_core::crypto::sha256(std::string_view("binary"))))}));
    const std::string small = (run.host.dir / "small").string();
    const std::string big = (run.host.dir / "big").string();
    ostrem_tests::write_file(small, "binary");
    ostrem_tests::write_file(big, "binary");
    ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 40), 0);
    auto observed = [&](const std::string& path) {
      backend::ObservedExec obs = start(path);
      if (live) {
        backend::Facts facts;
        facts.stat = reported_stat(path);
        obs.detail = facts;
      }
      return obs;
    };
    constexpr size_t kAfter = 200;
    run.scripted->script = {observed(small), observed(big)};
    for (size_t i = 0; i < kAfter; ++i) run.scripted->script.push_back(observed(small));
    run.seams.hash_limit = 3s;
    std::atomic<uint64_t> most = 0;
    run.seams.image.chunk_hashed = [&](uint64_t hashed) {
      most = std::max<uint64_t>(most, hashed);
      run.mono.advance(1s);
    };
    ostrem_platform::log::ScopedCapture capture;
    ::alarm(60);
    auto r = run.go();
    ::alarm(0);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(most, 4u * 65536) << "chunks read at 0, 1, 2 and 3 s, none after";
    auto events = logged_events(run.host);
    ASSERT_EQ(events.size(), kAfter + 2);
    const auto& timed_out = events[1];
    EXPECT_EQ(timed_out.subject.path, big);
    EXPECT_FALSE(timed_out.subject.sha256_hex);
    EXPECT_FALSE(timed_out.subject.publisher);
    EXPECT_EQ(timed_out.decision, Decision::Deny);
    EXPECT_FALSE(timed_out.rule_id);
    ASSERT_TRUE(timed_out.image);
    EXPECT_EQ(timed_out.image->unidentified, "hash_timeout");
    EXPECT_FALSE(timed_out.image->replaced);
    EXPECT_FALSE(timed_out.image->gone);
    for (size_t i = 0; i < events.size(); ++i) {
      if (i == 1) continue;
      EXPECT_EQ(events[i].subject.path, small) << i;
      EXPECT_TRUE(events[i].subject.sha256_hex) << i;
      EXPECT_EQ(events[i].rule_id, "known") << i;
    }
    auto warned = capture.sink().with_message(
        "image hashing ran past its time limit; judged without hash or publisher");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("path"), big);
    EXPECT_EQ(*warned[0].field("reason"), "hash_timeout");
    EXPECT_EQ(stored_high_water(run.host), kAfter + 2);
  }
}

// The time limit is classify_identity's own: a control without one reads on, and the same
// image under a limit answers "hash_timeout" (the clock moves a second a chunk, the limit 2 s).
TEST(ClassifyIdentity, TheTimeLimitEndsTheReadOfOneImage) {
  Host host;
  if (!ostrem_ident::testing::takes_sparse_tib(host.dir.path().string()))
    GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const std::string big = (host.dir / "big").string();
  ostrem_tests::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 40), 0);
  for (const bool limited : {false, true}) {
    Clock::time_point now{};
    uint64_t chunks = 0;
    ostrem_ident::publisher::Control control;
    if (limited) control.time_limit = 2s;
    control.mono_now = [&] { return now; };
    control.hooks.chunk_hashed = [&](uint64_t) {
      now += 1s;
      // Without a limit only a stop ends the read.
      if (++chunks == 10) control.stop_requested = [] { return true; };
    };
    Classified c = classify_identity(start(big), big, control);
    EXPECT_EQ(chunks, limited ? 3u : 10u);
    EXPECT_EQ(c.stopped, !limited);
    if (!limited) continue;
    EXPECT_FALSE(c.sha256);
    ASSERT_TRUE(c.image);
    EXPECT_EQ(c.image->unidentified, "hash_timeout");
    EXPECT_FALSE(c.image->replaced);
  }
}

// Runs `watch` with the live backend over the fake logger `logger` in a forked child, its
// standard output going to `out_path`; `adjust` sets further seams in the child. The child's pid.
pid_t fork_live_watch(Host& host, const std::string& logger, const std::string& out_path,
                      const std::function<void(Seams&)>& adjust = {}) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 1);
  Common common;
  common.data = host.data();
  common.inbox = host.inbox();
  auto ctx = bootstrap(common);
  if (!ctx) ::_exit(3);
  Seams seams;
  seams.live.logger_path = logger;
  seams.live.effective_uid = [] { return uid_t{0}; };
  if (adjust) adjust(seams);
  cli::Watch args{common, std::nullopt, std::nullopt};
  auto r = watch(*ctx, args, seams, stdout);
  std::fflush(stdout);
  ::_exit(r ? 0 : 1);
}

// The live backend over a fake logger, in a child process that SIGTERM stops.
TEST(WatchLive, SigtermStopsCleanlyWithTheSummary) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live backend needs root";
  Host host;
  host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  const std::string logger = (host.dir / "eslogger").string();
  std::string body = "#!/bin/sh\n/bin/cat <<'EOF'\n" +
                     backend::eslogger::fixture::exec_at(1, 4242, "/bin/sh") +
                     "\nEOF\nexec /bin/sleep 30\n";
  ostrem_tests::write_file(logger, body);
  ::chmod(logger.c_str(), 0755);
  ::chmod(host.dir.path().c_str(), 0755);
  const std::string out_path = (host.dir / "out.txt").string();

  const pid_t child = fork_live_watch(host, logger, out_path);
  ASSERT_GE(child, 0);
  bool judged = ostrem_tests::eventually([&] {
    return ostrem_tests::read_file(host.data() / "events.log").find("/bin/sh") != std::string::npos;
  });
  EXPECT_TRUE(judged);
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = ostrem_tests::read_file(out_path);
  EXPECT_TRUE(out.ends_with("\nobserved 1 exec(s); 0 would block under enforce\n")) << out;
}

// A live `watch` sent SIGTERM or SIGINT while its sink hashes a large image (a read slowed to
// 20 ms a chunk, some five minutes for this one) stops the read and exits within a second, as a
// stop between starts does: the starts judged before it are all in the log (held back with the
// big one waiting behind them, or written already), the high-water count covers them, and the
// big image's start is not logged.
TEST(WatchLive, SigtermOrSigintWhileHashingExitsAtOnceWithEveryJudgedStartLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live backend needs root";
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signo));
    Host host;
    if (!ostrem_ident::testing::takes_sparse_tib(host.dir.path().string()))
      GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
    host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
    const std::string small = (host.dir / "small").string();
    const std::string big = (host.dir / "big").string();
    ostrem_tests::write_file(small, "binary");
    ostrem_tests::write_file(big, "");
    ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 30), 0);
    namespace fixture = backend::eslogger::fixture;
    std::string messages;
    constexpr int kSmall = 5;
    for (int i = 1; i <= kSmall; ++i) messages += fixture::exec_at(i, 4000 + i, small) + "\n";
    fixture::Exec large;
    large.seq = kSmall + 1;
    large.pid = 5000;
    large.target.path = big;
    large.target.stat->size = uint64_t{1} << 30;
    messages += fixture::exec_message(large) + "\n";
    const std::string logger = (host.dir / "eslogger").string();
    ostrem_tests::write_file(
        logger, "#!/bin/sh\n/bin/cat <<'EOF'\n" + messages + "EOF\nexec /bin/sleep 30\n");
    ::chmod(logger.c_str(), 0755);
    ::chmod(host.dir.path().c_str(), 0755);
    const std::string out_path = (host.dir / "out.txt").string();
    const std::string hashing = (host.dir / "hashing").string();
    struct stat of_big;
    ASSERT_EQ(::stat(big.c_str(), &of_big), 0);

    bool hashing_big = false;  // the child's
    const pid_t child = fork_live_watch(host, logger, out_path, [&](Seams& seams) {
      seams.image.opened = [&](int image) {
        struct stat st;
        hashing_big = ::fstat(image, &st) == 0 && st.st_ino == of_big.st_ino;
      };
      seams.image.chunk_hashed = [&](uint64_t hashed) {
        if (!hashing_big) return;
        if (hashed == 65536) ostrem_tests::write_file(hashing, "");
        ostrem_platform::sleep_for(20ms);
      };
    });
    ASSERT_GE(child, 0);
    const bool started = ostrem_tests::eventually([&] { return std::filesystem::exists(hashing); });
    EXPECT_TRUE(started) << "the big image is being hashed";
    ::kill(child, signo);
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    pid_t waited = 0;
    // A watch that does not hear the stop is ended after a while, so that the test fails.
    while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - t0 < 20s)
      ostrem_platform::sleep_for(5ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (waited == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "watch still ran 20 s after the signal";
    }
    ASSERT_EQ(waited, child);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms from the signal to the exit";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = ostrem_tests::read_file(out_path);
    EXPECT_TRUE(
        out.ends_with(fmt::format("\nobserved {} exec(s); 0 would block under enforce\n", kSmall)))
        << out;
    // The logger's first start brings the notice that it recovered, then every judged start.
    auto events = logged_events(host);
    ASSERT_EQ(events.size(), kSmall + 1u);
    ASSERT_TRUE(events[0].image);
    EXPECT_EQ(events[0].image->unidentified, "observer_recovered");
    for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].subject.path, small) << i;
    EXPECT_EQ(stored_high_water(host), kSmall + 1u);
  }
}

// A live `watch` whose logger reports the start of a sparse 1 TiB image among others (its
// hashing limit shortened to half a second): the big image is judged once the limit is past,
// recorded "hash_timeout", and every start after it is judged and logged while the logger runs.
TEST(WatchLive, AHugeImageIsJudgedAtTheTimeLimitAndTheStartsAfterItToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live backend needs root";
  Host host;
  if (!ostrem_ident::testing::takes_sparse_tib(host.dir.path().string()))
    GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  host.offer_policy(make_policy(1, Mode::Audit, Decision::Deny, {}));
  const std::string small = (host.dir / "small").string();
  const std::string big = (host.dir / "big").string();
  ostrem_tests::write_file(small, "binary");
  ostrem_tests::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 40), 0);
  namespace fixture = backend::eslogger::fixture;
  constexpr int kBefore = 2, kAfter = 200;
  std::string messages;
  uint64_t seq = 0;
  for (int i = 0; i < kBefore; ++i) messages += fixture::exec_at(++seq, 4000 + i, small) + "\n";
  fixture::Exec large;
  large.seq = ++seq;
  large.pid = 5000;
  large.target.path = big;
  large.target.stat->size = uint64_t{1} << 40;
  messages += fixture::exec_message(large) + "\n";
  for (int i = 0; i < kAfter; ++i) messages += fixture::exec_at(++seq, 6000 + i, small) + "\n";
  const std::string logger = (host.dir / "eslogger").string();
  ostrem_tests::write_file(
      logger, "#!/bin/sh\n/bin/cat <<'EOF'\n" + messages + "EOF\nexec /bin/sleep 60\n");
  ::chmod(logger.c_str(), 0755);
  ::chmod(host.dir.path().c_str(), 0755);
  const std::string out_path = (host.dir / "out.txt").string();

  const pid_t child =
      fork_live_watch(host, logger, out_path, [](Seams& seams) {
        // Only the time limit ends a wait here: a loaded machine may take longer than the wait
        // for queued starts to read even the small image.
        seams.hash_limit = 2s;
        seams.queued_wait = 60s;
      });
  ASSERT_GE(child, 0);
  // The notice that the logger recovered, then every start.
  const size_t want = 1 + kBefore + 1 + kAfter;
  const bool all = ostrem_tests::eventually([&] { return host.log_lines().size() >= want; },
                                            std::chrono::seconds(30));
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(all) << host.log_lines().size() << " records of " << want;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = ostrem_tests::read_file(out_path);
  EXPECT_TRUE(out.ends_with(fmt::format("\nobserved {} exec(s); {} would block under enforce\n",
                                        kBefore + 1 + kAfter, kBefore + 1 + kAfter)))
      << out;
  auto events = logged_events(host);
  ASSERT_EQ(events.size(), want);
  for (size_t i = 1; i < events.size(); ++i) {
    const bool is_big = i == 1 + kBefore;
    EXPECT_EQ(events[i].subject.path, is_big ? big : small) << i;
    ASSERT_TRUE(events[i].image) << i;
    EXPECT_EQ(events[i].image->unidentified == "hash_timeout", is_big) << i;
  }
  EXPECT_FALSE(events[1 + kBefore].image->replaced);
  EXPECT_EQ(stored_high_water(host), want);
}

}  // namespace
}  // namespace ostrem_enforcer::watch

namespace ostrem_enforcer::watch {
namespace {

// A gate a worker's seam waits at, as a read of a hung file system does, until the test opens
// it; owned by the seams that wait at it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int waited() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The inode of a path.
ino_t inode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A live start of `path`, its status as the file is now.
backend::ObservedExec live_start(const std::string& path) {
  backend::ObservedExec obs = start(path);
  backend::Facts facts;
  facts.stat = reported_stat(path);
  obs.detail = facts;
  return obs;
}

auto allow_binary_by_hash() { return ostrem_tests::allow_by_hash_of("binary"); }

// Opens of each path, counted on the workers.
struct Opens {
  std::mutex mu;
  std::map<std::string, int> of;
  void count(const std::string& path) {
    std::lock_guard lock(mu);
    ++of[path];
  }
  int operator[](const std::string& path) {
    std::lock_guard lock(mu);
    return of[path];
  }
};

// A live start whose open is held (a hung file system) and one whose first read is held do not
// hold the judging while starts wait in the queue: each is judged "hash_timeout" once the queued
// wait is past (the clock moves a second as each reaches its gate), and the starts after them are
// judged by their hash, the same image's second start without a read.
TEST(WatchPool, JudgingGoesOnPastAHeldOpenAndAHeldRead) {
  WatchRun run;
  run.host.offer_policy(allow_binary_by_hash());
  const std::string held_open = (run.host.dir / "held-open").string();
  const std::string held_read = (run.host.dir / "held-read").string();
  const std::string small = (run.host.dir / "small").string();
  ostrem_tests::write_file(held_open, "binary");
  ostrem_tests::write_file(held_read, std::string(3 * 65536, 'x'));
  ostrem_tests::write_file(small, "binary");
  run.scripted->script = {live_start(held_open), live_start(held_read), live_start(small),
                          live_start(small)};
  auto waited = std::make_shared<std::atomic<int>>(0);
  run.scripted->waiting = [waited] {
    ++*waited;
    return true;
  };
  auto gate = std::make_shared<Gate>();
  auto opens = std::make_shared<Opens>();
  const ino_t read_inode = inode_of(held_read);
  auto clock = run.mono;
  run.seams.image.opening = [=](const std::string& path) {
    opens->count(path);
    if (path != held_open) return;
    clock.advance(1s);
    gate->wait();
  };
  run.seams.image.opened = [=](int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_ino == read_inode) {
      clock.advance(1s);
      gate->wait();
    }
  };
  ostrem_platform::log::ScopedCapture capture;
  auto r = run.go();
  const int gated = gate->waited();
  gate->open();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(gated, 2);
  auto events = logged_events(run.host);
  ASSERT_EQ(events.size(), 4u);
  for (size_t i : {0, 1}) {
    EXPECT_FALSE(events[i].subject.sha256_hex) << i;
    EXPECT_EQ(events[i].decision, Decision::Deny) << i;
    ASSERT_TRUE(events[i].image) << i;
    EXPECT_EQ(events[i].image->unidentified, "hash_timeout") << i;
  }
  for (size_t i : {2, 3}) {
    EXPECT_EQ(events[i].subject.path, small) << i;
    EXPECT_EQ(events[i].rule_id, "known") << i;
    ASSERT_TRUE(events[i].image) << i;
    EXPECT_TRUE(events[i].image->mtime_ns) << i;
  }
  EXPECT_EQ((*opens)[small], 1) << "the second start of the same image is not read again";
  EXPECT_EQ(capture.sink()
                .with_message("image hashing outlasted the wait while starts are queued; judged "
                              "without hash or publisher")
                .size(),
            2u);
  EXPECT_GT(waited->load(), 0);
}

// An image exec'd again while its read still outlasts the queued wait costs the judging that
// wait once: the later starts share the read and are judged "hash_timeout" at once, without the
// clock moving (a watchdog moves it after 10 s of real time, so the old wait cannot hang the test).
TEST(WatchPool, StartsSharingAReadThatOutlastedTheQueuedWaitAreJudgedAtOnce) {
  WatchRun run;
  run.host.offer_policy(allow_binary_by_hash());
  const std::string held = (run.host.dir / "held").string();
  const std::string small = (run.host.dir / "small").string();
  ostrem_tests::write_file(held, "binary");
  ostrem_tests::write_file(small, "binary");
  run.scripted->script = {live_start(held), live_start(held), live_start(held), live_start(small)};
  run.scripted->waiting = [] { return true; };
  auto gate = std::make_shared<Gate>();
  auto opens = std::make_shared<Opens>();
  auto clock = run.mono;
  run.seams.image.opening = [=](const std::string& path) {
    opens->count(path);
    if (path != held) return;
    clock.advance(1s);
    gate->wait();
  };
  std::atomic<bool> finished{false}, clock_needed{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !finished; ++i) ostrem_platform::sleep_for(10ms);
    while (!finished) {
      clock_needed = true;
      clock.advance(1s);
      ostrem_platform::sleep_for(10ms);
    }
  });
  auto r = run.go();
  finished = true;
  watchdog.join();
  gate->open();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_FALSE(clock_needed) << "a start sharing the read waited for the queued wait again";
  auto events = logged_events(run.host);
  ASSERT_EQ(events.size(), 4u);
  for (size_t i : {0, 1, 2}) {
    ASSERT_TRUE(events[i].image) << i;
    EXPECT_EQ(events[i].image->unidentified, "hash_timeout") << i;
  }
  EXPECT_EQ(events[3].rule_id, "known");
  EXPECT_EQ((*opens)[held], 1) << "one read shared by the starts of the image";
}

// With one worker and two threads at most: a start that needs a new read while the worker reads
// is judged at once "hash_saturated" (warned at most once a second, with the count since the
// last warning); a worker whose read outlasts the time limit is replaced while the cap allows,
// and past the cap every new read is saturated. An image read past the limit stays unidentified
// without being read again.
TEST(WatchPool, AFullPoolJudgesAtOnceAsSaturatedAndHeldWorkersAreReplacedUpToTheCap) {
  WatchRun run;
  run.host.offer_policy(allow_binary_by_hash());
  run.seams.pool_workers = 1;
  run.seams.pool_thread_cap = 2;
  std::vector<std::string> paths;
  for (const char* name : {"h1", "h2", "s1", "s2", "s3"}) {
    paths.push_back((run.host.dir / name).string());
    ostrem_tests::write_file(paths.back(), "binary");
  }
  const std::string &h1 = paths[0], &h2 = paths[1], &s1 = paths[2], &s2 = paths[3], &s3 = paths[4];
  run.scripted->script = {live_start(h1), live_start(s1), live_start(s2), live_start(s1),
                          live_start(h2), live_start(s3), live_start(h1)};
  run.scripted->waiting = [] { return true; };
  auto gate = std::make_shared<Gate>();
  auto opens = std::make_shared<Opens>();
  auto clock = run.mono;
  run.seams.image.opening = [=](const std::string& path) {
    opens->count(path);
    if (path != h1 && path != h2) return;
    clock.advance(1s);
    gate->wait();
  };
  // Before the fourth start the first read is past the limit, before the sixth the second.
  run.scripted->before = [&](size_t i) {
    if (i == 3 || i == 5) run.mono.advance(30s);
  };
  ostrem_platform::log::ScopedCapture capture;
  auto r = run.go();
  gate->open();
  ASSERT_TRUE(r) << r.error().one_line();
  auto events = logged_events(run.host);
  ASSERT_EQ(events.size(), 7u);
  const std::vector<std::string> causes = {"hash_timeout", "hash_saturated", "hash_saturated", "",
                                           "hash_timeout", "hash_saturated", "hash_timeout"};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    if (causes[i].empty()) {
      EXPECT_EQ(events[i].rule_id, "known");
      continue;
    }
    EXPECT_FALSE(events[i].subject.sha256_hex);
    EXPECT_EQ(events[i].decision, Decision::Deny);
    ASSERT_TRUE(events[i].image);
    EXPECT_EQ(events[i].image->unidentified, causes[i]);
  }
  EXPECT_EQ((*opens)[h1], 1) << "an image read past the limit is not read again";
  EXPECT_EQ((*opens)[s1], 1);
  EXPECT_EQ((*opens)[s2], 0);
  EXPECT_EQ((*opens)[s3], 0);
  auto warned = capture.sink().with_message(
      "identification pool saturated; judged without hash or publisher");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(*warned[0].field("count"), "1");
  EXPECT_EQ(*warned[1].field("count"), "2");
  EXPECT_EQ(*warned[0].field("reason"), "hash_saturated");
}

// An image started again unchanged is not read again; changed in place (same size, so only its
// change time tells) it is, live and replayed alike.
TEST(WatchPool, AnUnchangedImageIsNotReadAgainAndOneChangedInPlaceIs) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "replayed");
    WatchRun run;
    run.host.offer_policy(allow_binary_by_hash());
    const std::string path = (run.host.dir / "tool").string();
    ostrem_tests::write_file(path, "binary");
    auto of = [&](const std::string& p) { return live ? live_start(p) : start(p); };
    run.scripted->script = {of(path), of(path), of(path), of(path)};
    auto opens = std::make_shared<Opens>();
    run.seams.image.opening = [opens](const std::string& p) { opens->count(p); };
    run.scripted->before = [&](size_t i) {
      if (i != 2) return;
      struct stat was;
      ASSERT_EQ(::stat(path.c_str(), &was), 0);
      // Rewritten until the change time moves (it has the kernel's coarse clock).
      for (int tries = 0; tries < 1000; ++tries) {
        ostrem_tests::write_file(path, "binarz");
        struct stat now;
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec)
          break;
        ostrem_platform::sleep_for(1ms);
      }
      for (size_t k : {2, 3}) run.scripted->script[k] = of(path);
    };
    ASSERT_TRUE(run.go());
    EXPECT_EQ((*opens)[path], 2);
    auto events = logged_events(run.host);
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(events[i].subject.sha256_hex,
                ostrem_platform::hex_encode(
                    *ostrem_core::crypto::sha256(std::string_view(i < 2 ? "binary" : "binarz"))))
          << i;
    }
  }
}

// A read that outlasts the queued wait cuts a live start's wait short while starts are queued,
// but never a replay's: the replayed start waits for its read (which takes five seconds of the
// test's clock) and is judged by its hash, without asking about a queue.
TEST(WatchPool, AReplaysVerdictsDoNotDependOnTheQueue) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "replayed");
    WatchRun run;
    run.host.offer_policy(allow_binary_by_hash());
    const std::string path = (run.host.dir / "slow").string();
    ostrem_tests::write_file(path, "binary");
    run.scripted->script = {live ? live_start(path) : start(path)};
    auto asked = std::make_shared<std::atomic<int>>(0);
    run.scripted->waiting = [asked] {
      ++*asked;
      return true;
    };
    auto clock = run.mono;
    run.seams.image.opening = [clock, asked](const std::string&) {
      clock.advance(5s);
      // The live judging looks at the queue within its next look; a replay never does.
      const auto until = std::chrono::steady_clock::now() + 500ms;
      while (asked->load() == 0 && std::chrono::steady_clock::now() < until)
        ostrem_platform::sleep_for(1ms);
    };
    ASSERT_TRUE(run.go());
    auto events = logged_events(run.host);
    ASSERT_EQ(events.size(), 1u);
    if (live) {
      ASSERT_TRUE(events[0].image);
      EXPECT_EQ(events[0].image->unidentified, "hash_timeout");
      EXPECT_GT(asked->load(), 0);
    } else {
      EXPECT_EQ(events[0].rule_id, "known");
      EXPECT_FALSE(events[0].image);
      EXPECT_EQ(asked->load(), 0);
    }
  }
}

}  // namespace
}  // namespace ostrem_enforcer::watch

namespace ostrem_enforcer::watch {
namespace {

// A logger message of the start of `path` with the file's status as it is now.
std::string exec_of(uint64_t seq, uint32_t pid, const std::string& path) {
  std::string message = backend::eslogger::fixture::exec_for(seq, pid, path);
  EXPECT_FALSE(message.empty()) << path;
  return message;
}

// Waits for the child that `fork_live_watch` started, ending it (and failing) when it still runs
// 20 s after `sent`.
int reap_within(pid_t child) {
  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - t0 < 20s)
    ostrem_platform::sleep_for(5ms);
  if (waited == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "watch still ran 20 s after the signal";
  }
  return status;
}

// A live `watch` whose logger reports a start whose image's open never returns, one whose first
// read never returns (both held for good, as a hung file system holds them) and ordinary starts
// after them: every start is judged while the reads are held, and SIGTERM ends `watch` with its
// summary, every judged start logged and the high-water count persisted.
TEST(WatchLive, SigtermEndsWatchPastAHeldOpenAndAHeldRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live backend needs root";
  Host host;
  host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  const std::string held_open = (host.dir / "held-open").string();
  const std::string held_read = (host.dir / "held-read").string();
  const std::string small = (host.dir / "small").string();
  for (const auto& p : {held_open, held_read, small}) ostrem_tests::write_file(p, "binary");
  constexpr int kSmall = 5;
  std::string messages = exec_of(1, 4001, held_open) + "\n" + exec_of(2, 4002, held_read) + "\n";
  for (int i = 0; i < kSmall; ++i) messages += exec_of(3 + i, 5000 + i, small) + "\n";
  const std::string logger = (host.dir / "eslogger").string();
  ostrem_tests::write_file(
      logger, "#!/bin/sh\n/bin/cat <<'EOF'\n" + messages + "EOF\nexec /bin/sleep 60\n");
  ::chmod(logger.c_str(), 0755);
  ::chmod(host.dir.path().c_str(), 0755);
  const std::string out_path = (host.dir / "out.txt").string();
  const ino_t read_inode = inode_of(held_read);
  const pid_t child = fork_live_watch(host, logger, out_path, [&](Seams& seams) {
    seams.image.opening = [held_open](const std::string& path) {
      while (path == held_open) ::pause();
    };
    seams.image.opened = [read_inode](int fd) {
      struct stat st;
      while (::fstat(fd, &st) == 0 && st.st_ino == read_inode) ::pause();
    };
  });
  ASSERT_GE(child, 0);
  const size_t want = 1 + 2 + kSmall;  // the notice that the logger recovered, then the starts
  const bool all = ostrem_tests::eventually([&] { return host.log_lines().size() >= want; },
                                            std::chrono::seconds(30));
  ::kill(child, SIGTERM);
  const int status = reap_within(child);
  EXPECT_TRUE(all) << host.log_lines().size() << " records of " << want;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = ostrem_tests::read_file(out_path);
  EXPECT_TRUE(out.ends_with(
      fmt::format("\nobserved {} exec(s); 0 would block under enforce\n", 2 + kSmall)))
      << out;
  auto events = logged_events(host);
  ASSERT_EQ(events.size(), want);
  for (size_t i : {1, 2}) {
    ASSERT_TRUE(events[i].image) << i;
    EXPECT_EQ(events[i].image->unidentified, "hash_timeout") << i;
  }
  EXPECT_EQ(stored_high_water(host), want);
}

// One exec of a sparse 1 TiB image, then more starts of an allowed program than the logger's
// queue holds within about a second, then one start the policy denies (short form: a queue of 512
// and 1,000 starts): the huge image is judged "hash_timeout" once starts wait behind it, and every
// start gets its verdict, the denied one included; nothing is dropped from the queue.
TEST(WatchLive, NoStartIsLeftWithoutAVerdictBehindAHugeImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live backend needs root";
  Host host;
  if (!ostrem_ident::testing::takes_sparse_tib(host.dir.path().string()))
    GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const std::string big = (host.dir / "big").string();
  const std::string small = (host.dir / "small").string();
  const std::string denied = (host.dir / "denied").string();
  for (const auto& p : {big, small, denied}) ostrem_tests::write_file(p, "binary");
  ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 40), 0);
  host.offer_policy(make_policy(
      1, Mode::Enforce, Decision::Allow,
      {ostrem_tests::rule("denied", Decision::Deny, ostrem_core::policy::Match::of_path(denied))}));
  namespace fixture = backend::eslogger::fixture;
  constexpr int kBatches = 10, kPerBatch = 100;
  fixture::Exec large;
  large.seq = 1;
  large.pid = 4000;
  large.target.path = big;
  large.target.stat->size = uint64_t{1} << 40;
  std::string script = "#!/bin/sh\n/bin/cat <<'EOF'\n" + fixture::exec_message(large) + "\nEOF\n";
  uint64_t seq = 1;
  for (int b = 0; b < kBatches; ++b) {
    script += "/bin/sleep 0.1\n/bin/cat <<'EOF'\n";
    for (int i = 0; i < kPerBatch; ++i) {
      ++seq;
      script += exec_of(seq, 5000 + static_cast<uint32_t>(seq), small) + "\n";
    }
    script += "EOF\n";
  }
  script += "/bin/cat <<'EOF'\n" + exec_of(++seq, 9999, denied) + "\nEOF\n";
  script += "exec /bin/sleep 60\n";
  const std::string logger = (host.dir / "eslogger").string();
  ostrem_tests::write_file(logger, script);
  ::chmod(logger.c_str(), 0755);
  ::chmod(host.dir.path().c_str(), 0755);
  const std::string out_path = (host.dir / "out.txt").string();
  const pid_t child = fork_live_watch(host, logger, out_path,
                                      [](Seams& seams) { seams.live.queue_capacity = 512; });
  ASSERT_GE(child, 0);
  const size_t want = 1 + 1 + kBatches * kPerBatch + 1;
  const bool all = ostrem_tests::eventually([&] { return host.log_lines().size() >= want; },
                                            std::chrono::seconds(30));
  ::kill(child, SIGTERM);
  const int status = reap_within(child);
  EXPECT_TRUE(all) << host.log_lines().size() << " records of " << want;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto events = logged_events(host);
  ASSERT_EQ(events.size(), want) << "no gap notice, no start left out";
  ASSERT_TRUE(events[1].image);
  EXPECT_EQ(events[1].subject.path, big);
  EXPECT_EQ(events[1].image->unidentified, "hash_timeout");
  EXPECT_EQ(events.back().subject.path, denied);
  EXPECT_EQ(events.back().decision, Decision::Deny);
  EXPECT_EQ(events.back().rule_id, "denied");
  for (const auto& e : events)
    EXPECT_FALSE(e.image && e.image->unidentified &&
                 e.image->unidentified->starts_with("observer_gap"));
}

}  // namespace
}  // namespace ostrem_enforcer::watch
