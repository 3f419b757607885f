// The administrator's tool verifying a log that a running `watch` keeps rotating and pruning:
// `ostrem-ctl verify-log` and the tool's cached verification (what `status` and the console
// answer from) never report an intact log as tampered or truncated.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>

#include "ctl/verify.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_tests {
namespace {

#if defined(OSTREM_CTL_BIN) && defined(OSTREM_ENFORCER_BIN)

namespace verify = ostrem_ctl::verify;
using policy::Decision;
using policy::Mode;

std::string kind_name(verify::Chain::Kind k) {
  switch (k) {
    case verify::Chain::Kind::Intact:
      return "intact";
    case verify::Chain::Kind::Tampered:
      return "tampered";
    case verify::Chain::Kind::Truncated:
      return "truncated";
    case verify::Chain::Kind::Pending:
      return "pending";
  }
  return "?";
}

// Verification with `budget` (none: inline without the cache).
verify::Options options(std::optional<uint64_t>& budget) { return {budget ? &*budget : nullptr}; }

// A data directory whose log a `watch` seals every few records and prunes under a byte
// budget, started again on the same log whenever it finishes its replay.
class RotatingWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    verify::testing::reset();
    host_.offer_policy(make_policy(1, Mode::Audit, Decision::Allow, {}));
    write_file(replay_, replay_lines(1000));
    start();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(host_.data() / "events.log"); }));
  }
  void TearDown() override {
    // Background walks of the tool's cache finish before the directory goes.
    verify::testing::wait_background_walks();
    verify::testing::reset();
  }

  void start() {
    RunOptions quiet;
    quiet.env["OSTREM_LOG"] = "";
    quiet.env["OSTREM_ANCHORS"] = std::nullopt;
    watch_ = std::make_unique<Background>(
        std::vector<std::string>{OSTREM_ENFORCER_BIN, "watch", "--data", host_.data().string(),
                                 "--inbox", host_.inbox().string(), "--replay", replay_.string(),
                                 "--max-log-bytes", "2000", "--retain-bytes", "8000"},
        quiet);
    ++watches_;
  }
  void keep_watching() {
    if (!ended(watch_->pid())) return;
    Output o = watch_->wait();
    ASSERT_EQ(o.status, 0) << o.err;
    start();
  }
  void finish() {
    Output last = watch_->wait(std::chrono::milliseconds(120000));
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(std::filesystem::exists(host_.data() / "events.base.json"))
        << "nothing was pruned";
  }

  Host host_;
  std::filesystem::path replay_ = host_.dir / "replay.jsonl";
  std::unique_ptr<Background> watch_;
  int watches_ = 0;
};

// The tool's verification in this process, in each of its ways: inline without the cache,
// through the cache with every walk inline, and through the cache with no inline budget (the
// walks run in the background and the answer comes from the cache). Every answer is intact, or
// pending before the first background walk has ended.
TEST_F(RotatingWatch, CachedVerificationStaysIntact) {
  struct Way {
    const char* name;
    std::optional<uint64_t> budget;
    int runs = 0;
    int failed = 0;
    std::string first_failure;
  } ways[] = {{"inline", std::nullopt, 0, 0, {}},
              {"cached", UINT64_MAX, 0, 0, {}},
              {"background", 0, 0, 0, {}}};
  constexpr int kRuns = 360;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_NO_FATAL_FAILURE(keep_watching());
    Way& way = ways[i % 3];
    std::optional<uint64_t> budget = way.budget;
    const verify::Verified v = verify::verify_log(host_.data(), options(budget));
    ++way.runs;
    const auto kind = v.chain.kind;
    if (kind != verify::Chain::Kind::Intact && kind != verify::Chain::Kind::Pending &&
        way.failed++ == 0)
      way.first_failure = kind_name(kind) + ": " + v.chain.message;
    if (way.budget == 0 && i % 30 == 2) {
      // Let the background walks end now and then, so later answers come from walks that ran
      // while the log kept changing.
      verify::testing::wait_background_walks();
    }
  }
  finish();
  for (const Way& w : ways)
    EXPECT_EQ(w.failed, 0) << w.name << ": of " << w.runs << " beside " << watches_
                           << " watch run(s); the first: " << w.first_failure;

  // Once the writer has stopped, every way answers intact.
  verify::testing::wait_background_walks();
  uint64_t none = 0;
  (void)verify::verify_log(host_.data(), verify::Options{&none});
  verify::testing::wait_background_walks();
  for (const Way& w : ways) {
    std::optional<uint64_t> budget = w.budget;
    EXPECT_EQ(kind_name(verify::verify_log(host_.data(), options(budget)).chain.kind), "intact")
        << w.name;
  }
}

// `ostrem-ctl verify-log` run as a user would, beside the watch; the same log tampered inside a
// sealed segment still fails.
TEST_F(RotatingWatch, VerifyLogProgramStaysIntact) {
  constexpr int kRuns = 30;
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_NO_FATAL_FAILURE(keep_watching());
    Output o = run({OSTREM_CTL_BIN, "verify-log", "--data", host_.data().string()});
    if ((o.status != 0 || !o.out.starts_with("event log OK")) && failed++ == 0)
      first_failure = fmt::format("status {}: {}{}", o.status, o.out, o.err);
  }
  finish();
  EXPECT_EQ(failed, 0) << "of " << kRuns << " runs beside " << watches_
                       << " watch run(s); the first: " << first_failure;

  std::vector<std::filesystem::path> archives;
  for (const auto& e : std::filesystem::directory_iterator(host_.data()))
    if (e.path().filename().string().starts_with("events.log.")) archives.push_back(e.path());
  ASSERT_FALSE(archives.empty());
  std::string text = read_file(archives.front());
  const auto at = text.find("/nowhere/tool-");
  ASSERT_NE(at, std::string::npos);
  text[at + 1] = 'N';
  write_file(archives.front(), text);
  Output tampered = run({OSTREM_CTL_BIN, "verify-log", "--data", host_.data().string()});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_NE(tampered.err.find("event log TAMPERED: hash mismatch"), std::string::npos)
      << tampered.err;
}

// A log of more archives than the common open-file limit of 1024: `ostrem-ctl verify-log`,
// run under that limit, finds it intact (the walk holds the active file and one archive open at
// a time) instead of "event log TAMPERED: open …: Too many open files".
TEST(CtlVerifyLog, MoreArchivesThanOpenFilesAreIntact) {
  Host host;
  host.offer_policy(make_policy(1, Mode::Audit, Decision::Allow, {}));
  const auto replay = host.dir / "replay.jsonl";
  write_file(replay, replay_lines(1150));
  RunOptions quiet;
  quiet.env["OSTREM_LOG"] = "";
  quiet.env["OSTREM_ANCHORS"] = std::nullopt;
  quiet.timeout = std::chrono::milliseconds(600000);
  Output filled = run({OSTREM_ENFORCER_BIN, "watch", "--data", host.data().string(), "--inbox",
                       host.inbox().string(), "--replay", replay.string(), "--max-log-bytes", "1"},
                      quiet);
  ASSERT_EQ(filled.status, 0) << filled.err;
  size_t archives = 0;
  for (const auto& e : std::filesystem::directory_iterator(host.data()))
    if (e.path().filename().string().starts_with("events.log.")) ++archives;
  ASSERT_GE(archives, 1100u);

  Output o = run({"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", OSTREM_CTL_BIN,
                  "verify-log", "--data", host.data().string()},
                 quiet);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("event log OK")) << o.out << o.err;
}

#endif

}  // namespace
}  // namespace ostrem_tests
