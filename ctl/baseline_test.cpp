// Learning from the verified event log: aggregation, ordering and the verification gates.

#include "ctl/baseline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "ctl/verify.hpp"
#include "log/test_support.hpp"

namespace ostrem_ctl::baseline {
namespace {

namespace fs = std::filesystem;
using ostrem_log::testing::ChainBuilder;
using ostrem_log::testing::TempDir;
using ostrem_proto::Decision;
using ostrem_proto::EnforcementEvent;
using ostrem_proto::Reason;
using ostrem_proto::Surface;
using ::testing::ElementsAre;

// Defaults to an audit-mode denial for want of a rule, the kind of verdict that learning proposes.
// The hash defaults to 64 times 'a', so repeated calls with one path fall on one subject key; pass
// nullopt for a subject that was never hashed. No image evidence is set, so a test that needs it
// adds it afterwards.
EnforcementEvent denied(std::string path, int64_t ts,
                        std::optional<std::string> hash = std::string(64, 'a')) {
  EnforcementEvent e;
  e.ts = ts;
  e.subject.path = std::move(path);
  e.subject.sha256_hex = std::move(hash);
  e.decision = Decision::Deny;
  e.reason = Reason::DefaultDeny;
  e.mode = ostrem_proto::Mode::Audit;
  e.policy_version = 1;
  return e;
}

// Starts from denied(), so path, default hash and the rest of the subject key match a denial of
// the same path. That is what lets a later allow land on the same aggregate and override it.
EnforcementEvent allowed(std::string path, int64_t ts) {
  EnforcementEvent e = denied(std::move(path), ts);
  e.decision = Decision::Allow;
  e.reason = Reason::AllowRule;
  e.rule_id = "r";
  return e;
}

// Still a default denial by decision and reason: just the bracketed path and the `unidentified`
// text set it apart from a verdict. Learning has to skip it, so tests add one and expect
// `observed` not to grow.
EnforcementEvent observer_notice() {
  EnforcementEvent e = denied("<observer>eslogger", 0, std::nullopt);
  e.image = ostrem_proto::ImageEvidence{};
  e.image->unidentified = "observer_unavailable:x";
  return e;
}

// Keeps the order of the candidates, so an ElementsAre on the result checks the sorting as well as
// the contents.
std::vector<std::string> paths(const FromLog& f) {
  std::vector<std::string> out;
  for (const auto& c : f.candidates) out.push_back(c.path);
  return out;
}

// Three subjects, of which one may remain. The first ends on an allow and drops out despite two
// earlier denials; the third was enforced, not merely a would-be denial, and drops out too.
// Observed is 3 + 3 + 1 = 7: dropped subjects still count, the observer notice does not.
TEST(Baseline, LatestVerdictDecides) {
  Aggregator agg;
  agg.add(denied("/opt/later-allowed", 1));
  agg.add(denied("/opt/later-allowed", 2));
  agg.add(allowed("/opt/later-allowed", 3));
  for (int64_t ts : {5, 6, 7}) agg.add(denied("/opt/always", ts));
  EnforcementEvent enforced = denied("/opt/enforced", 8);
  enforced.enforced = true;
  agg.add(enforced);
  agg.add(observer_notice());
  FromLog f = std::move(agg).finish("d");
  EXPECT_EQ(f.observed, 7u);
  ASSERT_EQ(f.candidates.size(), 1u);
  const Candidate& c = f.candidates[0];
  EXPECT_EQ(c.path, "/opt/always");
  EXPECT_EQ(c.count, 3u);
  EXPECT_EQ(c.first_seen, 5);
  EXPECT_EQ(c.last_seen, 7);
  // The id is recomputed from the batch observation, which ties the two lists together. Pairing
  // them by index works here because one subject is left; a candidate kept out of the batch would
  // shift the indices.
  EXPECT_EQ(c.id, candidate_id(Surface::Exec, f.batch.candidates[0]));
  EXPECT_EQ(f.batch.host_id, "d");
  EXPECT_EQ(f.batch.agent_version, "0.0.2");
  EXPECT_EQ(f.batch.candidates[0].would_be, Decision::Deny);
}

// Both events carry the same path and the same hash, yet they must not merge: the hash of a
// replaced image does not describe what ran. The replaced one therefore loses its hash, which
// gives it a key of its own, and it is shown as a candidate but left out of the observations to
// draft from.
TEST(Baseline, ReplacedImageIsItsOwnSubjectAndNotDrafted) {
  Aggregator agg;
  agg.add(denied("/opt/tool", 1));
  EnforcementEvent replaced = denied("/opt/tool", 2);
  replaced.image = ostrem_proto::ImageEvidence{};
  replaced.image->replaced = true;
  agg.add(replaced);
  FromLog f = std::move(agg).finish("d");
  ASSERT_EQ(f.candidates.size(), 2u);
  ASSERT_EQ(f.batch.candidates.size(), 1u);
  EXPECT_TRUE(f.batch.candidates[0].subject.sha256_hex);
  // Both candidates have the same path and a count of 1, so the test picks the replaced one by its
  // flag and does not depend on how that tie is ordered.
  const auto& r = f.candidates[0].image_replaced ? f.candidates[0] : f.candidates[1];
  EXPECT_TRUE(r.image_replaced);
  EXPECT_FALSE(r.sha256_hex);
  EXPECT_EQ(r.risky, "image was replaced after launch: its path ran something else");
}

TEST(Baseline, OrderByCountThenPathAndRiskNotes) {
  Aggregator agg;
  auto add_n = [&](const std::string& p, int n) {
    for (int i = 0; i < n; ++i) agg.add(denied(p, i));
  };
  // Added neither in count order nor in path order. The expected result puts 9 before the two
  // fives, then /opt/a before /opt/b although b was added first, and the single event of /opt/gone
  // last.
  add_n("/opt/b", 5);
  add_n("/opt/c", 9);
  add_n("/opt/a", 5);
  EnforcementEvent gone = denied("/opt/gone", 1, std::nullopt);
  gone.image = ostrem_proto::ImageEvidence{};
  gone.image->gone = true;
  agg.add(gone);
  // Has the count of /opt/gone and would show up beside it if bracketed pseudo-paths were
  // proposed.
  agg.add(denied("<kernel_task>", 1, std::nullopt));  // not learnable
  FromLog f = std::move(agg).finish("d");
  EXPECT_THAT(paths(f), ElementsAre("/opt/c", "/opt/a", "/opt/b", "/opt/gone"));
  EXPECT_EQ(
      f.candidates[3].risky,
      "image was gone before it could be hashed: a path rule allows whatever lands there next");
  EXPECT_TRUE(f.candidates[3].image_gone);
  EXPECT_FALSE(f.candidates[0].risky);
}

// The loop runs to i == kMaxSubjects inclusive, so it adds 100001 distinct subjects, one over the
// cap, and the last is not kept. With the repeat of /s/0 that makes 100002 observed, kMaxSubjects
// + 2, against 100000 candidates. /s/0 comes first because its count of 2 beats the ones of the
// others.
TEST(Baseline, SubjectsBeyondTheCapAreCountedNotKept) {
  Aggregator agg;
  for (size_t i = 0; i <= kMaxSubjects; ++i) agg.add(denied("/s/" + std::to_string(i), 1));
  agg.add(denied("/s/0", 2));  // a known subject still aggregates
  FromLog f = std::move(agg).finish("d");
  EXPECT_EQ(f.observed, kMaxSubjects + 2);
  EXPECT_EQ(f.candidates.size(), kMaxSubjects);
  EXPECT_EQ(f.candidates[0].path, "/s/0");
  EXPECT_EQ(f.candidates[0].count, 2u);
}

// Letter case and slash direction differ, but both spellings fold to one path key. Neither has a
// hash, so nothing else in the key keeps them apart. The candidate shows the first spelling, not
// the folded one.
TEST(Baseline, WindowsPathsAggregateByKey) {
  Aggregator agg;
  agg.add(denied("C:/Apps/Tool.EXE", 1, std::nullopt));
  agg.add(denied("c:\\apps\\tool.exe", 2, std::nullopt));
  FromLog f = std::move(agg).finish("d");
  ASSERT_EQ(f.candidates.size(), 1u);
  EXPECT_EQ(f.candidates[0].path, "C:/Apps/Tool.EXE");
  EXPECT_EQ(f.candidates[0].count, 2u);
}

// A data directory with a log written record by record.
class LogDir : public ::testing::Test {
 protected:
  fs::path active() const { return dir_.path() / "events.log"; }
  // Records `hwm` as the number of log records known to have been written. Tests that never call
  // this have no `state/` directory at all, which learning accepts as a log copied elsewhere; an
  // existing directory without the file is refused.
  void write_state(uint64_t hwm) {
    fs::create_directories(dir_.path() / "state");
    ostrem_log::testing::write_file(
        dir_.path() / "state" / "replay.json",
        "{\"versions\":{},\"signers\":{},\"time_floor\":0,\"log_hwm\":" + std::to_string(hwm) +
            "}");
  }
  TempDir dir_;
  // Carries the sequence number and head hash from one next() to the following one, so records
  // must be written in the order they were generated, even when a test spreads them over several
  // files.
  ChainBuilder chain_;
};

TEST_F(LogDir, LearnsFromAVerifiedLog) {
  std::string text;
  for (int64_t ts : {1, 2, 3}) text += chain_.next(denied("/opt/x", ts));
  text += chain_.next(observer_notice());
  // Four complete records, 0 to 3, come before it, so the unfinished one is number 4. Having no
  // line end it counts as a write in progress, not as damage, and learning succeeds without it.
  text += "{\"seq\":4,\"prev\":";  // torn tail of a record being written
  ostrem_log::testing::write_file(active(), text);
  auto f = from_log(dir_.path());
  ASSERT_TRUE(f) << f.error().one_line();
  EXPECT_EQ(f->observed, 3u);
  ASSERT_EQ(f->candidates.size(), 1u);
  EXPECT_EQ(f->candidates[0].count, 3u);
  EXPECT_EQ(f->batch.host_id, dir_.path().string());
}

// Takes one log through its states in turn: absent, shorter than the high-water count, matching
// it, then altered. The order matters, as each step reuses the files left by the one before.
TEST_F(LogDir, RefusesUnsoundEvidence) {
  auto err = [&]() {
    auto f = from_log(dir_.path());
    return f ? std::string("ok") : f.error().message();
  };
  EXPECT_EQ(err(), "no decisions logged yet; run the enforcer in observe or audit mode first");
  std::string text;
  for (int64_t ts : {1, 2}) text += chain_.next(denied("/opt/x", ts));
  ostrem_log::testing::write_file(active(), text);
  write_state(3);
  EXPECT_EQ(err(),
            "event log is truncated (2 records, high-water 3); refusing to learn from incomplete "
            "evidence");
  write_state(2);
  EXPECT_EQ(err(), "ok");
  // Changes one letter inside the first record and leaves its length and JSON form intact, so
  // nothing but the hash can reveal it, hence the mismatch at seq 0.
  text[text.find("/opt/x") + 1] = 'O';
  ostrem_log::testing::write_file(active(), text);
  EXPECT_THAT(err(),
              ::testing::StartsWith("event log failed verification (hash mismatch at seq 0"));
  EXPECT_THAT(err(), ::testing::EndsWith("); refusing to learn from tampered evidence"));
}

// Archives at or below the base checkpoint are leftovers of an interrupted prune: never
// verified, never learned from.
TEST_F(LogDir, PrunedLeftoverBelowTheBaseIsNotRead) {
  std::string pruned;
  for (int64_t ts = 0; ts < 10; ++ts) pruned += chain_.next(denied("/opt/pruned", ts));
  // The ten pruned records are 0 to 9, so the base stands at count 10 with the hash of record 9 as
  // head. It must be taken before the next record is chained, as that moves the head.
  const ostrem_log::Checkpoint base{10, ostrem_log::hex_lower(chain_.state().head), 99};
  // The retained part opens with a record of the checkpoint itself, which vouches for the base
  // file from inside the chain. It is no verdict: four records are kept, but observed is 3.
  std::string kept = chain_.next(ostrem_log::checkpoint_event_json(base));
  for (int64_t ts = 20; ts < 23; ++ts) kept += chain_.next(denied("/opt/kept", ts));
  ostrem_log::testing::write_file(*ostrem_log::archive_path(active(), 10), pruned);
  ostrem_log::testing::write_file(ostrem_log::base_path(active()),
                                  ostrem_log::checkpoint_json(base));
  ostrem_log::testing::write_file(active(), kept);
  // Counts from the start of the chain, pruned records included: 10 below the base, the checkpoint
  // record and 3 verdicts.
  write_state(14);
  auto f = from_log(dir_.path());
  ASSERT_TRUE(f) << f.error().one_line();
  EXPECT_EQ(f->observed, 3u);
  EXPECT_THAT(paths(*f), ElementsAre("/opt/kept"));
}

// Empty archives hold no record: learning passes over them unopened as the directory is read,
// so beside hundreds of them (more than a window of the ordered visit holds) it learns the same
// and reads the directory no more often than without them.
TEST_F(LogDir, EmptyArchivesCostLearningNoReading) {
  std::string sealed, kept;
  for (int64_t ts = 0; ts < 4; ++ts) sealed += chain_.next(denied("/opt/old", ts));
  for (int64_t ts = 4; ts < 7; ++ts) kept += chain_.next(denied("/opt/new", ts));
  ostrem_log::testing::write_file(*ostrem_log::archive_path(active(), 4), sealed);
  ostrem_log::testing::write_file(active(), kept);
  // Returns how many directory reads one learning run took, as the difference of a running
  // counter, and checks on the way that the result is the same. /opt/old leads with 4 events
  // against 3.
  auto readings = [&]() {
    const uint64_t before = ostrem_log::testing::directory_reads();
    auto f = from_log(dir_.path());
    EXPECT_TRUE(f) << f.error().one_line();
    if (f) {
      EXPECT_THAT(paths(*f), ElementsAre("/opt/old", "/opt/new"));
    }
    return ostrem_log::testing::directory_reads() - before;
  };
  const uint64_t without = readings();
  for (uint64_t n = 100; n < 400; ++n)
    ostrem_log::testing::write_file(*ostrem_log::archive_path(active(), n), "");
  EXPECT_EQ(readings(), without);
}

// A state file that cannot be read leaves the high-water count unknown: nothing is learned from
// a log that may have lost its newest records, and the refusal says why.
TEST_F(LogDir, RefusesWhileTheHighWaterCountIsUnknown) {
  std::string text;
  for (int64_t ts : {1, 2}) text += chain_.next(denied("/opt/x", ts));
  ostrem_log::testing::write_file(active(), text);
  const std::string state = (dir_.path() / "state" / "replay.json").string();
  struct Case {
    std::optional<std::string> file;  // none: no state file
    bool cached_policy;
    std::string error;      // empty: learned
    bool state_dir = true;  // false: no `state/` at all (a log copied elsewhere)
  };
  // The array form is read by position: its last element, 3, serves as the high-water count, so
  // two records are found truncated. The column numbers in the parse errors point at the offending
  // text, such as the x in column 15 of the first case.
  const Case cases[] = {
      {"{\"log_hwm\": 2}x", false,
       "state file " + state +
           " cannot be read (trailing characters at line 1 column 15); the high-water count is "
           "unknown; refusing to learn from evidence that may be incomplete"},
      {std::nullopt, true,
       "state file " + state +
           " cannot be read (missing but sealed caches or the event log exist); the high-water "
           "count is unknown; refusing to learn from evidence that may be incomplete"},
      {"[{}, {}, {}, 2, 0, 3]", false,
       "event log is truncated (2 records, high-water 3); refusing to learn from incomplete "
       "evidence"},
      // `state/` without the file beside a log: the daemon refuses to start there.
      {std::nullopt, false,
       "state file " + state +
           " cannot be read (missing but sealed caches or the event log exist); the high-water "
           "count is unknown; refusing to learn from evidence that may be incomplete"},
      {"{\"format\": 256, \"log_hwm\": 2}", false,
       "state file " + state +
           " cannot be read (invalid value: integer `256`, expected u8 at line 1 column 14); the "
           "high-water count is unknown; refusing to learn from evidence that may be incomplete"},
      {std::nullopt, false, "", false},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, since the mere presence of `state/` or of a sealed cache
    // changes the outcome. The log itself is shared by the cases and stays as it is.
    fs::remove_all(dir_.path() / "state");
    if (c.state_dir) fs::create_directories(dir_.path() / "state");
    if (c.file) ostrem_log::testing::write_file(dir_.path() / "state" / "replay.json", *c.file);
    if (c.cached_policy)
      ostrem_log::testing::write_file(dir_.path() / "state" / "policy.ozb", "sealed");
    auto f = from_log(dir_.path());
    EXPECT_EQ(f ? std::string() : f.error().message(), c.error) << c.file.value_or("(none)");
  }
}

// A log that cannot be read for want of descriptors is not "still running": the refusal says it
// could not be read, with the cause verify-log and status show.
TEST_F(LogDir, RefusesALogThatCannotBeReadWithItsCause) {
  // An archive and the active file: the walk holds one open while it opens the other.
  std::string sealed;
  for (int64_t ts : {1, 2, 3}) sealed += chain_.next(denied("/opt/x", ts));
  ostrem_log::testing::write_file(*ostrem_log::archive_path(active(), 3), sealed);
  ostrem_log::testing::write_file(active(), chain_.next(denied("/opt/y", 4)));
  // Shows that the log is learnable while descriptors are plentiful, so the later refusal can come
  // from their shortage alone.
  ASSERT_TRUE(from_log(dir_.path()));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Descriptors run out in a child process, so the test runner keeps its own. The pipe is opened
  // beforehand because none could be opened once they are taken.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::vector<int> taken = ostrem_log::testing::hold_all_descriptors_but_one();
    // Status 3 marks a setup that failed, apart from a wrong answer, which arrives as text. _exit
    // runs no destructors, so the child leaves the fixture it shares with the parent alone.
    if (taken.empty()) ::_exit(3);
    auto f = from_log(dir_.path());
    const std::string got = f ? std::string("learned") : f.error().message();
    // Runs while the descriptors are still held, so that both commands meet the same failure and
    // their causes can be compared.
    const verify::LogOut shown = verify::inspect_log(dir_.path(), 4);
    for (int fd : taken) ::close(fd);
    const std::string report = got + "\n" + shown.integrity + "\n" + shown.error.value_or("-");
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  // Ends when the last write end closes, which is why the parent closed its own copy first.
  // Reading comes before waitpid so that the child cannot block on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string cause =
      "read dir " + dir_.path().string() + ": Too many open files (os error 24)";
  EXPECT_EQ(report, "event log could not be read (" + cause +
                        "); refusing to learn from unverified evidence\npending\n" + cause);
}

}  // namespace
}  // namespace ostrem_ctl::baseline
