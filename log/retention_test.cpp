/*
 * Runs EventLog's retention against real files and checks what is left on disk. A test lays out a
 * chain with build_log or by appending, makes one append that rotates the active file, and then
 * looks at the archive numbers, the base file, the last record and the result of verify_log.
 * Pruning happens inside that append: when it is refused or fails, the append still succeeds and
 * the reason goes to standard error, which is why tests capture it. Tests that give up privileges
 * or lower a process limit do so in a forked child, so that the test process keeps its own.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "log/test_support.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"

namespace ostrem_log {
namespace {

namespace fs = std::filesystem;
using testing::ChainBuilder;
using testing::event_at;
using testing::event_of_line_length;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes a log directly: every segment but the last becomes an archive named after the seq
// that follows it, the last one the active file.
ChainState build_log(const fs::path& active, const std::vector<std::vector<std::string>>& segs,
                     ChainBuilder& b) {
  // After a segment is built, b.state().seq is the number of the next record, which is the
  // archive's name. Two segments of three events give archive 3 with records 0 to 2 and an active
  // file with records 3 to 5.
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string content;
    for (const auto& e : segs[i]) content += b.next(e);
    if (i + 1 < segs.size())
      write_file(*archive_path(active, b.state().seq), content);
    else
      write_file(active, content);
  }
  // The head and next seq, 6 in that example, are what an EventLog needs to carry the chain on.
  return b.state();
}

// A listing that fails gives an empty vector as well.
std::vector<uint64_t> archive_numbers(const fs::path& active) {
  std::vector<uint64_t> out;
  auto listed = archives(active);
  if (!listed) return {};
  for (const auto& a : *listed) out.push_back(a.n);
  return out;
}

// The file must end with a newline. The search starts one before it, so it finds the end of the
// previous line: in "a\nb\n" the final newline is at 3, the search finds 1 and the result is
// "b\n", newline included. A file of one line is returned whole.
std::string last_line(const fs::path& p) {
  std::string text = read_file(p);
  size_t end = text.size() - 1;
  size_t start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

// What a forked child said on standard error, and its exit status (-1 when it did not exit).
struct ChildEnd {
  // Stays -1 as well when the pipe or the fork fails, or when a signal ends the child.
  int status = -1;
  std::string err;
};

// Runs `body` in a forked child whose exit status is what `body` returns.
ChildEnd in_child(const std::function<int()>& body) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  // The child leaves through _exit, so no exit handlers run and output buffered by the parent
  // before the fork is not written a second time.
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::_exit(body());
  }
  ::close(err_pipe[1]);
  ChildEnd end;
  char buf[4096];
  // The read ends once the child has exited, because the parent has closed its own write end.
  // Draining the pipe before waitpid matters: a child with more to say than the pipe holds would
  // block, and both would wait forever.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) end.err.append(buf, n);
  ::close(err_pipe[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) end.status = WEXITSTATUS(status);
  return end;
}

// The seq is passed along because its digits are part of the line: to keep the same line_len,
// record 10 needs an event one byte shorter than record 9.
std::vector<std::string> events_of(int count, int64_t ts, size_t line_len, uint64_t first_seq) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(ostrem_proto::to_compact_json(event_of_line_length(first_seq + i, line_len, ts)));
  return out;
}

TEST(Retention, ByteBudgetPrunesOldestArchivesUnderACheckpoint) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  // Segments of "4 MiB" scaled down a thousandfold: ten records of 4096 bytes make one.
  constexpr size_t kLine = 4096;
  // The active file is built exactly this full, so the next append has to rotate.
  constexpr uint64_t kSegment = 10 * kLine;
  ChainBuilder b;
  ChainState s = build_log(active,
                           {events_of(10, 10, kLine, 0), events_of(10, 10, kLine, 10),
                            events_of(10, 10, kLine, 20)},
                           b);
  ASSERT_EQ(archive_numbers(active), (std::vector<uint64_t>{10, 20}));
  // The budget is 6 * 4096 * 10 / 4 = 61440 bytes, one and a half segments of 40960.
  EventLog log(active, s.head, s.seq, kSegment, Retention{std::nullopt, 6 * kLine * 10 / 4},
               std::nullopt);

  ::testing::internal::CaptureStderr();
  // With the new record the total is 3 * 40960 + 4096 = 126976. Dropping archive 10 leaves 86016,
  // still over 61440; dropping 20 leaves 45056, and the loop stops.
  auto seq = log.append(event_of_line_length(30, kLine));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(seq) << seq.error().one_line();
  // append returns the next free seq: the event is record 30 and the checkpoint record 31.
  ASSERT_EQ(*seq, 32u);  // the event, then the checkpoint record

  // Total 3 segments + one record, over the budget of 1.5 segments: archive 10 goes (still
  // over), then 20; 30, the one just sealed, stays.
  EXPECT_EQ(archive_numbers(active), (std::vector<uint64_t>{30}));
  auto base = load_base(active);
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->seq, 20u);
  EXPECT_EQ(fs::file_size(base_path(active)), checkpoint_json(**base).size());
  // The record in the chain and the base file must hold the same checkpoint, since the record is
  // what attests the base.
  EXPECT_EQ(checkpoint_in(last_line(active)), **base);
  EXPECT_FALSE(fs::exists(temp_base_path(active)));
  EXPECT_LE((*base)->pruned_at, unix_now());
  EXPECT_GE((*base)->pruned_at, unix_now() - 60);

  auto walk = verify_log(active);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_EQ(walk->end.seq, 32u);
  EXPECT_EQ(walk->end.head, log.head());
  // The walk starts at the base, seq 20: ten records in archive 30, then the event and the
  // checkpoint record.
  EXPECT_EQ(walk->records, 12u);
}

TEST(Retention, AgePruningStopsAtTheFirstYoungArchive) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  const int64_t now = unix_now();
  // The limit below is one day, so three days is well past it and one hour well within it.
  const int64_t old = now - 3 * 86400, young = now - 3600;
  ChainBuilder b;
  ChainState s = build_log(active,
                           {events_of(3, old, 600, 0), events_of(3, young, 600, 3),
                            events_of(3, old, 600, 6), events_of(3, young, 600, 9)},
                           b);
  // Three lines of 600 bytes fill the 1800 allowed, so the next append seals the active file as
  // archive 12.
  EventLog log(active, s.head, s.seq, 1800, Retention{86400, std::nullopt}, std::nullopt);
  ASSERT_EQ(log.append(event_of_line_length(12, 600, now)), 14u);
  // Archive 9 is as old as archive 3 but stays, because the young archive 6 comes before it. Only
  // a prefix of the chain can be cut; a gap in the middle would break it.
  EXPECT_EQ(archive_numbers(active), (std::vector<uint64_t>{6, 9, 12}));
  auto base = load_base(active);
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->seq, 3u);
  EXPECT_TRUE(verify_log(active));
}

TEST(Retention, NewestTsOfASegment) {
  TempDir dir;
  const fs::path seg = dir / "seg";
  ChainBuilder b;
  // The largest ts is neither the first nor the last, so 9 can only come from comparing all the
  // records.
  std::string content = b.next(event_at(5)) + b.next(event_at(9)) + b.next(event_at(3));
  content += b.next(checkpoint_event_json({3, hex_lower(GENESIS), 100}));
  write_file(seg, content);
  EXPECT_EQ(newest_ts(seg), 9);  // last record has no ts: every record is read

  write_file(seg, b.next(checkpoint_event_json({3, hex_lower(GENESIS), 100})));
  // A segment without any ts counts as the oldest possible, so an age limit does not keep it
  // forever.
  EXPECT_EQ(newest_ts(seg), std::numeric_limits<int64_t>::min());

  // The chain goes on from the earlier contents, which does no harm: newest_ts parses records but
  // does not check their hashes.
  write_file(seg, b.next(event_at(5)) + b.next(event_at(2)));
  // When the last record has a ts, the earlier ones are not read, so the larger 5 is passed over.
  EXPECT_EQ(newest_ts(seg), 2);  // the last record's own ts

  // The last record has no ts, which forces the full read, and that meets the garbage line. Having
  // no answer is not the same as being old: apply_retention does not treat such an archive as too
  // old.
  write_file(seg, "garbage\n" + b.next(checkpoint_event_json({3, hex_lower(GENESIS), 1})));
  EXPECT_EQ(newest_ts(seg), std::nullopt);
  EXPECT_EQ(newest_ts(dir / "missing"), std::nullopt);
}

// Appends small records until the next one would rotate.
void fill_until_rotation(EventLog& log, uint64_t max_bytes) {
  // The length is worked out once for the current seq, so the seq should not gain a digit while
  // the file fills up.
  const auto e = event_at(1);
  const uint64_t len = testing::line_length(log.seq(), e);
  while (log.size() + len <= max_bytes) ASSERT_TRUE(log.append(event_at(1)));
}

// Changes the ts of the last record in the file.
void tamper_last_record(const fs::path& p) {
  std::string text = read_file(p);
  // Starting at size - 2 skips the final newline. In a file of one line the search fails with
  // npos, and npos + 1 wraps to 0, the start of the line.
  size_t last = text.rfind('\n', text.size() - 2) + 1;
  // The digit stands five characters after the opening quote of "ts":1. Replacing it with another
  // digit keeps the file's length and the JSON valid, so only the hash gives the change away.
  size_t at = text.find("\"ts\":1", last) + 5;
  text[at] = '7';
  write_file(p, text);
}

TEST(Retention, TamperedArchiveStopsThePruneButNotTheAppend) {
  // The damage is found at two different points. A log that wrote the base itself trusts it and
  // notices only when it verifies the archives to be cut; a fresh one walks the whole log first.
  for (bool cached : {true, false}) {
    TempDir dir;
    const fs::path active = dir / "events.log";
    const uint64_t len = testing::line_length(0, event_at(1));
    const uint64_t max = 4 * len + 10;
    const Retention budget{std::nullopt, 2 * len};
    EventLog log(active, GENESIS, 0, max, budget, std::nullopt);
    // The sixth append comes after the prune, so the file ends with an event that has a ts to
    // alter, not with the checkpoint record.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(log.append(event_at(1)));  // rotates and prunes once
    ASSERT_TRUE(load_base(active).value());
    fill_until_rotation(log, max);
    tamper_last_record(active);

    // Same head and seq as the running log, but with no base trusted yet.
    EventLog fresh(active, log.head(), log.seq(), max, budget, std::nullopt);
    EventLog& writer = cached ? log : fresh;
    const std::string base_before = read_file(base_path(active));
    ::testing::internal::CaptureStderr();
    auto seq = writer.append(event_at(1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(seq) << seq.error().one_line();

    auto listed = archives(active);
    ASSERT_TRUE(listed && !listed->empty());
    // The append has just sealed the altered file. It has the highest number, and its last record,
    // the altered one, is number n - 1.
    const Archive sealed = listed->back();
    const std::string cause = fmt::format("hash mismatch at seq {} in {} (record altered)",
                                          sealed.n - 1, sealed.path.string());
    const std::string context = cached ? "refusing to prune: the chain before the cut does not verify"
                                       : "refusing to prune: the log does not verify";
    EXPECT_EQ(err, "ostrem-log: retention prune skipped: " + context + ": " + cause + "\n");
    // Verification comes before anything is written, so the base keeps its bytes and the archive
    // stays.
    EXPECT_EQ(read_file(base_path(active)), base_before);
    EXPECT_TRUE(fs::exists(sealed.path));
  }
}

TEST(Retention, LeftoverVictimIsDeletedWithoutANewCheckpoint) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  const uint64_t len = testing::line_length(0, event_at(1));
  const uint64_t max = 3 * len + 10;
  EventLog log(active, GENESIS, 0, max, Retention{std::nullopt, 2 * len}, std::nullopt);
  // Three events fill the file and the fourth rotates. The total of 4 * len is over the budget of
  // 2 * len, so archive 3, the only one, goes at once.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(log.append(event_at(1)));
  ASSERT_EQ(archive_numbers(active), std::vector<uint64_t>{});
  auto base = load_base(active);
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->seq, 3u);

  // As if deleting archive 3 had failed: it is back, below the base.
  ChainBuilder b;
  // The same events chained from the start give the same bytes as the deleted archive.
  std::string old;
  for (int i = 0; i < 3; ++i) old += b.next(event_at(1));
  write_file(*archive_path(active, 3), old);
  ASSERT_TRUE(verify_log(active));

  // A prune with nothing new due (generous budget) only finishes the deletion.
  EventLog next(active, log.head(), log.seq(), max, Retention{std::nullopt, 1u << 30},
                std::nullopt);
  const std::string base_before = read_file(base_path(active));
  fill_until_rotation(next, max);
  // The next seq is also the boundary of the segment about to be sealed, so it becomes the new
  // archive's number.
  const uint64_t seq_before = next.seq();
  // The cut stays at the base's seq, 3, and archive 3 is not above it. The existing checkpoint
  // already covers it, so it is simply deleted.
  ASSERT_EQ(next.append(event_at(1)), seq_before + 1);  // no checkpoint record appended
  EXPECT_EQ(archive_numbers(active), (std::vector<uint64_t>{seq_before}));
  EXPECT_EQ(read_file(base_path(active)), base_before);
  EXPECT_TRUE(verify_log(active));
}

TEST(Retention, NothingIsPrunedWithoutARotation) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  ChainBuilder b;
  ChainState s = build_log(active, {events_of(3, 1, 600, 0), events_of(3, 1, 600, 3)}, b);
  // Archive 3 is over both limits, one second and one byte, but 1 MiB leaves room for the five
  // appends without a rotation.
  EventLog log(active, s.head, s.seq, 1u << 20, Retention{1, 1}, std::nullopt);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log.append(event_at(1)));
  EXPECT_EQ(archive_numbers(active), std::vector<uint64_t>{3});
  EXPECT_FALSE(fs::exists(base_path(active)));
}

TEST(Retention, StaleTemporaryBaseIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  write_file(dir / "outside", "keep me");
  // Writing through this link would overwrite the file outside, so the prune has to remove the
  // link itself and create a new file.
  fs::create_symlink(dir / "outside", temp_base_path(active));
  const uint64_t len = testing::line_length(0, event_at(1));
  EventLog log(active, GENESIS, 0, 3 * len + 10, Retention{std::nullopt, 2 * len}, std::nullopt);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(log.append(event_at(1)));
  EXPECT_EQ(read_file(dir / "outside"), "keep me");
  // symlink_status looks at the name itself; following a link would report on its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_base_path(active))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base_path(active))));
  EXPECT_TRUE(verify_log(active));
}

// The prune writes the checkpoint record first, then the base file, then deletes: when the base
// cannot be written, the record is in the chain, nothing is deleted and the log verifies.
TEST(Retention, CheckpointRecordComesBeforeTheBaseFileAndTheDeletions) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  // A directory cannot be unlinked, so the name stays taken and the exclusive creation of the
  // temporary file fails.
  fs::create_directories(temp_base_path(active) / "blocker");
  const uint64_t len = testing::line_length(0, event_at(1));
  EventLog log(active, GENESIS, 0, 3 * len + 10, Retention{std::nullopt, 2 * len}, std::nullopt);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.append(event_at(1)));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(log.append(event_at(1)), 5u);  // the event, then the checkpoint record
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ostrem-log: retention prune skipped: write " + temp_base_path(active).string() +
                     ": File exists (os error 17)\n");
  EXPECT_EQ(archive_numbers(active), std::vector<uint64_t>{3});
  EXPECT_FALSE(fs::exists(base_path(active)));
  auto cp = checkpoint_in(last_line(active));
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->seq, 3u);
  // Without a base the checkpoint record has no effect on the walk, which covers the chain from
  // its start, archive 3 included.
  auto walk = verify_log(active);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_EQ(walk->end.seq, 5u);
}

TEST(Retention, ForgedBaseStopsThePrune) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  ChainBuilder b;
  ChainState s = build_log(active, {events_of(3, 1, 600, 0), events_of(3, 1, 600, 3)}, b);
  // The boundary 3 is right, but the head is not the hash of record 2 and no record in the chain
  // attests this checkpoint.
  write_file(base_path(active), checkpoint_json({3, hex_lower(GENESIS), 1}));
  EventLog log(active, s.head, s.seq, 1800, Retention{std::nullopt, 1}, std::nullopt);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(log.append(event_of_line_length(6, 600)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("ostrem-log: retention prune skipped: refusing to prune: the log "
                              "does not verify: "))
      << err;
  // Both archives stay, although the budget is a single byte.
  EXPECT_EQ(archive_numbers(active), (std::vector<uint64_t>{3, 6}));
}

// A victim that cannot be deleted ends the prune with "prune {}"; the next prune finishes it.
TEST(Retention, UndeletableVictim) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempDir dir;
  const fs::path active = dir / "events.log";
  // In a sticky directory an unprivileged user may delete or rename only files of his own, unless
  // he owns the directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);  // sticky: only owners delete
  ChainBuilder b;
  ChainState s = build_log(active,
                           {events_of(3, 1, 600, 0), events_of(3, 1, 600, 3),
                            events_of(3, 1, 600, 6)},
                           b);
  const fs::path stuck = *archive_path(active, 3);
  // The child must own the active file to append to it and rename it. Archive 3 stays with root,
  // and being the oldest it is the first to be deleted.
  for (const auto& p : {active, *archive_path(active, 6)})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // The child still has to read the archive, since the chain is verified before anything is
  // deleted.
  ASSERT_EQ(::chmod(stuck.c_str(), 0644), 0);

  const ChildEnd end = in_child([&] {
    // The group goes first: once the root user id is given up, the process may no longer change
    // its group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
    EventLog log(active, s.head, s.seq, 1800, Retention{std::nullopt, 1}, std::nullopt);
    return log.append(event_of_line_length(9, 600)) ? 0 : 1;
  });
  const std::string& err = end.err;
  ASSERT_EQ(end.status, 0) << err;
  EXPECT_EQ(err, "ostrem-log: retention prune skipped: prune " + stuck.string() +
                     ": Operation not permitted (os error 1)\n");
  EXPECT_TRUE(fs::exists(stuck));
  auto base = load_base(active);
  ASSERT_TRUE(base && *base);
  // The one-byte budget condemns 3, 6 and the newly sealed 9. The base is in place before the
  // first deletion fails, so the log verifies with all three still there.
  EXPECT_EQ((*base)->seq, 9u);
  EXPECT_TRUE(verify_log(active));

  // The next rotation deletes the leftovers without another checkpoint.
  auto tail = read_last_record(active, false);
  ASSERT_TRUE(tail && *tail);
  // The child's state is gone with it, so head and next seq are taken from the last record on
  // disk. A size limit of 0 makes the next append rotate.
  EventLog log(active, *hex32((*tail)->hash), (*tail)->seq + 1, 0, Retention{std::nullopt, 1u << 30},
               std::nullopt);
  const std::string base_before = read_file(base_path(active));
  ASSERT_TRUE(log.append(event_at(1)));
  EXPECT_FALSE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(*archive_path(active, 6)));
  EXPECT_EQ(read_file(base_path(active)), base_before);
  EXPECT_TRUE(verify_log(active));
}

// A log of more archives than the process may have files open: a walk holds the active file
// and one archive at a time, so the log verifies and retention prunes it, instead of the
// listing failing with "Too many open files" and every prune being refused.
TEST(Retention, ALogOfMoreArchivesThanOpenFilesVerifiesAndIsPruned) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  constexpr int kArchives = 1100;
  constexpr uint64_t kLimit = 1024;
  std::vector<std::vector<std::string>> segs;
  // The loop runs to kArchives inclusive: 1100 segments become archives and the last one is the
  // active file.
  for (int i = 0; i <= kArchives; ++i)
    segs.push_back(events_of(1, 10, 600, static_cast<uint64_t>(i)));
  ChainBuilder b;
  const ChainState s = build_log(active, segs, b);
  ASSERT_EQ(archive_numbers(active).size(), static_cast<size_t>(kArchives));

  const ChildEnd end = in_child([&] {
    // Both limits are set, below the number of archives. An unprivileged process cannot raise its
    // hard limit again, so this is done in the child.
    const struct rlimit lim { kLimit, kLimit };
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    auto walk = verify_log(active);
    if (!walk) {
      std::fputs(("verify: " + walk.error().error.one_line() + "\n").c_str(), stderr);
      return 3;
    }
    if (walk->end != s) return 4;
    // The append rotates and makes 1102 lines of 600 bytes in all. Ten of them fit in 6000, so
    // nine archives stay beside the active file.
    EventLog log(active, s.head, s.seq, 0, Retention{std::nullopt, 6000}, std::nullopt);
    return log.append(event_of_line_length(s.seq, 600, 10)) ? 0 : 5;
  });
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.err, "") << "no prune was skipped";
  EXPECT_LT(archive_numbers(active).size(), 20u);
  auto base = load_base(active);
  ASSERT_TRUE(base && *base);
  auto walk = verify_log(active);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_EQ(walk->base, **base);
}

}  // namespace
}  // namespace ostrem_log
