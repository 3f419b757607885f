// `watch`: replayed and live observation judged and logged, as a user runs it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "core/crypto.hpp"
#include "enforcer/backend/backend.hpp"
#include "enforcer/ident_pool.hpp"
#include "enforcer/judge.hpp"
#include "enforcer/watch.hpp"
#include "platform/hex.hpp"
#include "platform/spawn.hpp"
#include "proto/records.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_tests {
namespace {

using policy::Decision;
using policy::Match;
using policy::Mode;

std::string replay_line(uint32_t pid, const std::string& path, int64_t ts = 1700000123) {
  return fmt::format("{{\"pid\":{},\"image_path\":\"{}\",\"ppid\":1,\"ts\":{}}}\n", pid, path, ts);
}

TEST(EnforcerWatch, ReplayJudgesLogsAndSummarises) {
  Host host;
  host.offer_policy(make_policy(7, Mode::Enforce, Decision::Deny,
                                {rule("tools", Decision::Allow, Match::of_path(host.dir.path().string() + "/*"))}));
  write_file(host.dir / "tool", "tool bytes");
  const std::string tool = (host.dir / "tool").string();
  const std::string gone = (host.dir / "gone").string();
  std::string replay = replay_line(10, tool) + replay_line(11, gone) + "{\"pid\":\n" +
                       replay_line(12, "/usr/bin/definitely-missing") + replay_line(13, "<kernel>");
  write_file(host.dir / "replay.jsonl", replay);
  RunOptions warnings;
  warnings.env["OSTREM_LOG"] = "warn";
  Output o = host.enforcer("watch", {"--replay", (host.dir / "replay.jsonl").string()}, warnings);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(
      "watching exec via replay - mode=Enforce, observe-only (nothing is blocked here)\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("\nobserved 4 exec(s); 2 would block under enforce\n")) << o.out;
  EXPECT_NE(o.out.find(" WARN "), std::string::npos) << "the malformed replay line is reported";

  auto lines = host.log_lines();
  ASSERT_EQ(lines.size(), 4u);
  std::vector<ostrem_proto::EnforcementEvent> events;
  for (const auto& line : lines) {
    auto start = line.find("\"event\":");
    ASSERT_NE(start, std::string::npos);
    auto e = ostrem_proto::parse_event(line.substr(start + 8, line.size() - start - 9));
    ASSERT_TRUE(e) << line;
    events.push_back(*e);
  }
  EXPECT_EQ(events[0].subject.sha256_hex,
            ostrem_platform::hex_encode(*ostrem_core::crypto::sha256(std::string("tool bytes"))));
  EXPECT_FALSE(events[0].image);
  EXPECT_EQ(events[0].ts, 1700000123);
  EXPECT_EQ(events[0].decision, Decision::Allow);
  EXPECT_FALSE(events[1].subject.sha256_hex);
  ASSERT_TRUE(events[1].image);
  EXPECT_TRUE(events[1].image->gone);
  EXPECT_EQ(events[3].subject.path, "<kernel>");
  EXPECT_FALSE(events[3].image);
  for (const auto& e : events) EXPECT_FALSE(e.enforced);
  EXPECT_NE(read_file(host.data() / "state" / "replay.json").find("\"log_hwm\": 4"), std::string::npos);
}

TEST(EnforcerWatch, MaxStopsAfterThatManyJudgedStarts) {
  Host host;
  host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  std::string replay;
  for (uint32_t i = 0; i < 10; ++i) replay += replay_line(i, "/nowhere/" + std::to_string(i));
  write_file(host.dir / "replay.jsonl", replay);
  Output three = host.enforcer("watch", {"--replay", (host.dir / "replay.jsonl").string(), "--max", "3"});
  EXPECT_TRUE(three.out.ends_with("observed 3 exec(s); 0 would block under enforce\n")) << three.out;
  Output zero = host.enforcer("watch", {"--replay", (host.dir / "replay.jsonl").string(), "--max", "0"});
  EXPECT_TRUE(zero.out.ends_with("observed 1 exec(s); 0 would block under enforce\n")) << zero.out;
  EXPECT_EQ(host.log_lines().size(), 4u);
}

TEST(EnforcerWatch, ReplayWithoutPolicyIsRefused) {
  Host host;
  write_file(host.dir / "replay.jsonl", replay_line(1, "/x"));
  Output o = host.enforcer("watch", {"--replay", (host.dir / "replay.jsonl").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: no active policy provisioned\n");
  EXPECT_EQ(o.out, "");
}

TEST(EnforcerWatch, LiveWithoutTheLoggerReportsItAndStopsOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live backend needs root";
  if (std::filesystem::exists("/usr/bin/eslogger")) GTEST_SKIP() << "a real logger is installed";
  Host host;
  host.offer_policy(make_policy(1, Mode::Audit, Decision::Deny, {}));
  RunOptions options;
  options.env["OSTREM_LOG"] = "";
  Background watch({OSTREM_ENFORCER_BIN, "watch", "--data", host.data().string(), "--inbox",
                    host.inbox().string()},
                   options);
  bool noticed = eventually([&] {
    return read_file(host.data() / "events.log").find("observer_unavailable:missing") != std::string::npos;
  });
  EXPECT_TRUE(noticed);
  // It keeps retrying rather than ending.
  usleep(300000);
  int status = 0;
  EXPECT_EQ(::waitpid(watch.pid(), &status, WNOHANG), 0);
  watch.signal(SIGTERM);
  Output o = watch.wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(
      "watching exec via macos-eslogger (observe) - mode=Audit, observe-only (nothing is blocked here)\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("\nobserved 0 exec(s); 0 would block under enforce\n")) << o.out;
  // The notice is an unjudged record: allow, default_allow, the policy's mode and version.
  std::string log = read_file(host.data() / "events.log");
  EXPECT_NE(log.find(R"("subject":{"path":"<observer>eslogger"},"decision":"allow","enforced":false,"reason":"default_allow","mode":"audit","policy_version":1)"),
            std::string::npos)
      << log;
}

// One exec of a huge image (a copy of a real program made sparse to 1 TiB: some KiB on disk,
// half an hour of reading) no longer holds up the judging: `eval` answers once the hashing time
// limit is past (and within a second more than the same `eval` given the hash takes) and records
// the image unidentified "hash_timeout"; a replay of it followed by 200 ordinary starts judges
// all 201, the ordinary ones by their hash; and the compliance evidence of each directory counts
// its deny under "hash timeout". The programs take no shorter limit, so the two runs wait for
// the real one side by side, each in its own data directory.
TEST(EnforcerWatch, OneHugeImageIsJudgedAtTheHashTimeLimitAndCountedAsAHashTimeout) {
  using namespace std::chrono_literals;
  const std::string program = read_file("/usr/bin/true");
  ASSERT_FALSE(program.empty());
  const auto digest = *ostrem_core::crypto::sha256(program);
  Host evaluated, replayed;
  for (const Host* host : {&evaluated, &replayed}) {
    write_file(host->dir / "big", program);
    write_file(host->dir / "tool", program);
    if (::truncate((host->dir / "big").c_str(), off_t{1} << 40) != 0)
      GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
    host->offer_policy(make_policy(1, Mode::Enforce, Decision::Deny,
                                   {rule("known", Decision::Allow, Match::of_hash(digest))}));
  }
  const auto limit = ostrem_enforcer::kHashTimeLimit;
  RunOptions warnings;
  warnings.env["OSTREM_LOG"] = "warn";
  warnings.env["OSTREM_ANCHORS"] = std::nullopt;
  warnings.timeout = 10 * limit + 60s;
  const std::string big = (evaluated.dir / "big").string();

  // What `eval` takes besides hashing: the same question with the hash given.
  const auto b0 = std::chrono::steady_clock::now();
  Output baseline = evaluated.enforcer(
      "eval", {"--surface", "exec", "--path", big, "--hash", ostrem_platform::hex_encode(digest)},
      warnings);
  const auto besides = std::chrono::steady_clock::now() - b0;
  ASSERT_EQ(baseline.status, 0) << baseline.err;

  std::string replay = replay_line(1, (replayed.dir / "big").string());
  for (uint32_t i = 0; i < 200; ++i)
    replay += replay_line(100 + i, (replayed.dir / "tool").string());
  write_file(replayed.dir / "replay.jsonl", replay);
  Background watching(
      {OSTREM_ENFORCER_BIN, "watch", "--data", replayed.data().string(), "--inbox",
       replayed.inbox().string(), "--replay", (replayed.dir / "replay.jsonl").string()},
      warnings);

  const auto t0 = std::chrono::steady_clock::now();
  Output judged = evaluated.enforcer("eval", {"--surface", "exec", "--path", big}, warnings);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(judged.status, 0) << judged.err;
  EXPECT_GE(took, limit);
  // Hashing the whole image would take minutes: a margin of seconds tells that apart on a loaded
  // machine too (beside the replay that reads its own huge image). The second after the limit is
  // held by the unit tests on their own clock.
  EXPECT_LT(took, limit + 10s + besides);
  EXPECT_TRUE(judged.out.ends_with("Exec " + big +
                                   " -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n"))
      << judged.out;
  EXPECT_EQ(judged.out.find("identity       :"), std::string::npos) << judged.out;
  EXPECT_NE(judged.out.find(" WARN image hashing ran past its time limit; judged without hash or "
                            "publisher path=" +
                            big + " reason=hash_timeout"),
            std::string::npos)
      << judged.out;

  Output watched = watching.wait(std::chrono::duration_cast<std::chrono::milliseconds>(10 * limit));
  EXPECT_EQ(watched.status, 0) << watched.err;
  EXPECT_TRUE(watched.out.ends_with("\nobserved 201 exec(s); 1 would block under enforce\n"))
      << watched.out;

  // The log's events: the eval's two, then the replay's 201.
  std::vector<std::pair<std::string, bool>> logged;  // path, huge
  for (const Host* host : {&evaluated, &replayed})
    for (const auto& line : host->log_lines()) {
      const auto start = line.find("\"event\":");
      ASSERT_NE(start, std::string::npos);
      auto e = ostrem_proto::parse_event(line.substr(start + 8, line.size() - start - 9));
      ASSERT_TRUE(e) << line;
      const bool huge = e->subject.path.ends_with("/big") && !e->subject.sha256_hex;
      logged.emplace_back(e->subject.path, huge);
      EXPECT_EQ(e->decision, huge ? Decision::Deny : Decision::Allow) << line;
      EXPECT_EQ(e->image.has_value(), huge) << line;
      if (huge && e->image) {
        EXPECT_EQ(e->image->unidentified, "hash_timeout") << line;
        EXPECT_FALSE(e->image->replaced) << line;
        EXPECT_FALSE(e->image->gone) << line;
      }
    }
  ASSERT_EQ(logged.size(), 2u + 201u);
  EXPECT_EQ(logged[0], std::pair(big, false)) << "given the hash";
  EXPECT_EQ(logged[1], std::pair(big, true));
  EXPECT_EQ(logged[2], std::pair((replayed.dir / "big").string(), true));
  for (size_t i = 3; i < logged.size(); ++i)
    EXPECT_EQ(logged[i], std::pair((replayed.dir / "tool").string(), false)) << i;

  for (const Host* host : {&evaluated, &replayed}) {
    Output evidence = run({OSTREM_CTL_BIN, "report", "--data", host->data().string()});
    EXPECT_EQ(evidence.status, 0) << evidence.err;
    EXPECT_NE(evidence.out.find(fmt::format(
                  "identity: hashed {}  image gone 0  image replaced 0  unidentified denies 1 "
                  "(hash timeout 1, pool saturated 0)",
                  host == &evaluated ? 1 : 200)),
              std::string::npos)
        << evidence.out;
  }
}

// A start that finds every identification worker busy (one worker here, its read held as a
// hung file system holds it, the queue never empty) is judged at once "hash_saturated"; under a
// default-deny policy the compliance evidence counts its deny under "pool saturated", next to
// the held image's "hash timeout".
TEST(EnforcerWatch, ASaturatedPoolIsCountedInTheComplianceEvidence) {
  Host host;
  host.offer_policy(make_policy(1, Mode::Enforce, Decision::Deny, {}));
  const std::string held = (host.dir / "held").string();
  const std::string other = (host.dir / "other").string();
  write_file(held, "held bytes");
  write_file(other, "other bytes");
  // A live source of two starts, its queue never empty.
  struct Source : ostrem_enforcer::backend::EnforcementBackend {
    std::vector<std::string> paths;
    std::string_view name() const override { return "two starts"; }
    bool records_waiting() const override { return true; }
    ostrem_platform::Result<void> observe(ostrem_enforcer::backend::ExecSink& sink) override {
      for (const auto& path : paths) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return ostrem_platform::fail("stat {}", path);
        ostrem_enforcer::backend::ObservedExec obs;
        obs.pid = 7;
        obs.image_path = path;
        obs.ts = 1700000000;
        ostrem_enforcer::backend::Facts facts;
        facts.stat = ostrem_enforcer::backend::FileStat{
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev))), st.st_ino,
            static_cast<uint64_t>(st.st_size),
            ostrem_enforcer::backend::ParsedTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec, 1}};
        obs.detail = facts;
        if (sink(std::move(obs))) break;
      }
      return {};
    }
  };
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  ostrem_enforcer::watch::Seams seams;
  seams.backend = [&] {
    auto source = std::make_unique<Source>();
    source->paths = {held, other};
    return source;
  };
  seams.pool_workers = 1;
  seams.image.opening = [gate, held](const std::string& path) {
    if (path != held) return;
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
  };
  ostrem_enforcer::Common common;
  common.data = host.data();
  common.inbox = host.inbox();
  {
    auto ctx = ostrem_enforcer::bootstrap(common);
    ASSERT_TRUE(ctx) << ctx.error().one_line();
    std::FILE* out = std::tmpfile();
    auto r = ostrem_enforcer::watch::watch(*ctx, {common, std::nullopt, std::nullopt}, seams, out);
    std::fclose(out);
    ASSERT_TRUE(r) << r.error().one_line();
  }
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  Output evidence = run({OSTREM_CTL_BIN, "report", "--data", host.data().string()});
  EXPECT_EQ(evidence.status, 0) << evidence.err;
  EXPECT_NE(evidence.out.find("identity: hashed 0  image gone 0  image replaced 0  unidentified "
                              "denies 2 (hash timeout 1, pool saturated 1)"),
            std::string::npos)
      << evidence.out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ostrem_enforcer::ident_pool::tasks_running() != 0 &&
         std::chrono::steady_clock::now() < until)
    ostrem_platform::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace ostrem_tests

namespace ostrem_tests {
namespace {

// A replay whose second line is malformed, so the run always logs one WARN line.
struct LoggingRun {
  Host host;
  std::string replay_path;
  LoggingRun() {
    host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
    replay_path = (host.dir / "replay.jsonl").string();
    write_file(replay_path, replay_line(1, "/nowhere/a") + "{\"pid\":\n");
  }
  std::vector<std::string> args() const {
    return {OSTREM_ENFORCER_BIN, "watch", "--data", host.data().string(), "--inbox",
            host.inbox().string(), "--replay", replay_path};
  }
};

TEST(EnforcerLog, FilterDirectivesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool warn;
    bool debug;
  };
  const Case cases[] = {
      {std::nullopt, true, false},
      {"debug", true, true},
      {"info,ostrem_enforcer[watch{", true, false},  // one bad directive: all of it becomes info
      {"ostrem_enforcer=debug", true, true},
      {"error", false, false},
      {"", false, false},  // empty: nothing is logged
  };
  for (const Case& c : cases) {
    LoggingRun r;
    RunOptions options;
    options.env["OSTREM_LOG"] = c.value;
    Output o = run(r.args(), options);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.find("Z  WARN ") != std::string::npos, c.warn) << c.value.value_or("(unset)") << o.out;
    EXPECT_EQ(o.out.find("Z DEBUG observed exec pid=1 ppid=1 decision=Allow rule=- path=/nowhere/a") !=
                  std::string::npos,
              c.debug)
        << c.value.value_or("(unset)") << o.out;
  }
}

TEST(EnforcerLog, LineLayoutAndColourOnlyOnATerminal) {
  LoggingRun r;
  RunOptions forced;
  forced.env["CLICOLOR_FORCE"] = "1";
  Output piped = run(r.args(), forced);
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << "no escapes when standard output is a file";
  // 2025-01-02T03:04:05.123456Z  WARN message field=value
  bool found = false;
  for (size_t at = 0; (at = piped.out.find(" WARN ", at)) != std::string::npos; ++at) {
    size_t begin = piped.out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string stamp = piped.out.substr(begin, at - begin);
    ASSERT_EQ(stamp.size(), 28u) << stamp;  // 27 characters and the alignment blank
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp[26], 'Z');
    found = true;
  }
  EXPECT_TRUE(found) << piped.out;

  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  LoggingRun tty;
  std::string command;
  for (const auto& a : tty.args()) command += "'" + a + "' ";
  RunOptions plain;
  plain.env["NO_COLOR"] = "1";  // read but ignored by the log
  plain.env["OSTREM_LOG"] = "info";
  Output on_tty = run({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"}, plain);
  EXPECT_EQ(on_tty.status, 0);
  EXPECT_NE(on_tty.out.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << on_tty.out;
  EXPECT_NE(on_tty.out.find("\x1b[2m20"), std::string::npos) << "the time stamp is dimmed";
}

}  // namespace
}  // namespace ostrem_tests
