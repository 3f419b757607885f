// The daemon's event-log files under pressure, run as a user would: `verify-log` beside a
// `watch` that rotates and prunes, and odd files in place of the log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "enforcer/verify_log.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_tests {
namespace {

using policy::Decision;
using policy::Mode;

// Every check of `verify-log` beside a `watch` that seals a segment every few records and
// prunes under a byte budget finds the log intact: rotations, prunes and appends between the
// listing and the walk are not tampering. The checks run in this process (the code of
// `verify-log`, without a process start per run) several hundred times, then the program itself
// a few more times; the runs are counted, not timed, and a `watch` that finishes is started
// again on the same log.
TEST(EnforcerVerifyLog, IntactBesideARotatingWatch) {
  Host host;
  host.offer_policy(make_policy(1, Mode::Audit, Decision::Allow, {}));
  const auto replay = host.dir / "replay.jsonl";
  write_file(replay, replay_lines(1000));
  RunOptions quiet;
  quiet.env["OSTREM_LOG"] = "";
  quiet.env["OSTREM_ANCHORS"] = std::nullopt;
  auto start_watch = [&] {
    return std::make_unique<Background>(
        std::vector<std::string>{OSTREM_ENFORCER_BIN, "watch", "--data", host.data().string(),
                                 "--inbox", host.inbox().string(), "--replay", replay.string(),
                                 "--max-log-bytes", "2000", "--retain-bytes", "8000"},
        quiet);
  };
  auto watch = start_watch();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(host.data() / "events.log"); }));
  int watches = 1;
  auto keep_watching = [&] {
    if (!ended(watch->pid())) return;
    Output o = watch->wait();
    ASSERT_EQ(o.status, 0) << o.err;
    watch = start_watch();
    ++watches;
  };

  constexpr int kRuns = 400;
  int failed = 0, walks = 0;
  std::string first_failure;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_NO_FATAL_FAILURE(keep_watching());
    auto r = ostrem_enforcer::check_log(host.data(), [&] { ++walks; });
    if (!r && failed++ == 0) first_failure = r.error().one_line();
  }
  EXPECT_EQ(failed, 0) << "of " << kRuns << " checks beside " << watches
                       << " watch run(s); the first: " << first_failure;

  constexpr int kProgramRuns = 15;
  for (int i = 0; i < kProgramRuns; ++i) {
    ASSERT_NO_FATAL_FAILURE(keep_watching());
    Output o = host.enforcer("verify-log");
    EXPECT_EQ(o.status, 0) << i << ": " << o.err;
    EXPECT_TRUE(o.out.starts_with("event log OK: ")) << o.out;
  }
  Output last = watch->wait(std::chrono::milliseconds(120000));
  EXPECT_EQ(last.status, 0) << last.err;
  std::printf("%d checks (%d walks) and %d program runs beside %d watch run(s)\n", kRuns, walks,
              kProgramRuns, watches);
  EXPECT_TRUE(std::filesystem::exists(host.data() / "events.base.json")) << "nothing was pruned";

  // The same log, tampered inside a sealed segment, still fails.
  std::vector<std::filesystem::path> archives;
  for (const auto& e : std::filesystem::directory_iterator(host.data()))
    if (e.path().filename().string().starts_with("events.log.")) archives.push_back(e.path());
  ASSERT_FALSE(archives.empty());
  const auto& sealed = archives.front();
  std::string text = read_file(sealed);
  const auto at = text.find("/nowhere/tool-");
  ASSERT_NE(at, std::string::npos);
  text[at + 1] = 'N';
  write_file(sealed, text);
  Output tampered = host.enforcer("verify-log");
  EXPECT_EQ(tampered.status, 1);
  EXPECT_NE(tampered.err.find("(record altered)"), std::string::npos) << tampered.err;
}

// A FIFO in place of the event log makes `eval` and `watch` fail at once (the lock is
// released, so the next command is not refused as busy) instead of waiting for a writer.
TEST(EnforcerLogFiles, AFifoInPlaceOfTheLogIsRefusedNotWaitedOn) {
  Host host;
  host.offer_policy(make_policy(1, Mode::Audit, Decision::Allow, {}));
  ASSERT_EQ(host.enforcer("status").status, 0);
  const auto log = host.data() / "events.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  write_file(host.dir / "replay.jsonl", replay_lines(1));
  RunOptions bounded;
  bounded.timeout = std::chrono::milliseconds(30000);
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"eval", {"--surface", "exec", "--path", "/opt/x"}},
      {"watch", {"--replay", (host.dir / "replay.jsonl").string()}},
  };
  for (const auto& [sub, args] : commands) {
    Output o = host.enforcer(sub, args, bounded);
    EXPECT_EQ(o.status, 1) << sub << ": " << o.err;
    EXPECT_NE(o.err.find(log.string() + " is not a regular file"), std::string::npos)
        << sub << ": " << o.err;
  }
}

// A log of more archives than the common open-file limit of 1024, each a single record: under
// that limit `verify-log` finds it intact and a `watch` with a byte budget prunes it (the walk
// holds the active file and one archive open at a time), where listing every archive open at
// once failed with "Too many open files" and every prune was refused.
TEST(EnforcerLogFiles, MoreArchivesThanOpenFilesVerifyAndArePruned) {
  Host host;
  host.offer_policy(make_policy(1, Mode::Audit, Decision::Allow, {}));
  RunOptions quiet;
  quiet.env["OSTREM_LOG"] = "";
  quiet.env["OSTREM_ANCHORS"] = std::nullopt;
  quiet.timeout = std::chrono::milliseconds(600000);
  auto limited = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""});
    return run(argv, quiet);
  };
  auto watch = [&](int records, std::vector<std::string> extra) {
    const auto replay = host.dir / "replay.jsonl";
    write_file(replay, replay_lines(records));
    std::vector<std::string> argv = {OSTREM_ENFORCER_BIN,  "watch",        "--data",
                                     host.data().string(), "--inbox",      host.inbox().string(),
                                     "--replay",           replay.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return limited(argv);
  };
  auto archives = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(host.data()))
      if (e.path().filename().string().starts_with("events.log.")) ++n;
    return n;
  };
  auto verify = [&] {
    return limited({OSTREM_ENFORCER_BIN, "verify-log", "--data", host.data().string(), "--inbox",
                    host.inbox().string()});
  };

  Output filled = watch(1150, {"--max-log-bytes", "1"});
  ASSERT_EQ(filled.status, 0) << filled.err;
  ASSERT_GE(archives(), 1100u);
  Output ok = verify();
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("event log OK: 1150 records, chain intact")) << ok.out;

  Output pruned = watch(3, {"--max-log-bytes", "1", "--retain-bytes", "4000"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.err.find("retention prune skipped"), std::string::npos) << pruned.err;
  EXPECT_LT(archives(), 50u);
  EXPECT_TRUE(std::filesystem::exists(host.data() / "events.base.json"));
  Output after = verify();
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(after.out.starts_with("event log OK: ")) << after.out;
}

}  // namespace
}  // namespace ostrem_tests
