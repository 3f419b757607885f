/*
 * Runs appends, rotations, batches and tail reads on real files in temporary directories, then
 * compares bytes, counts and the chain as verify_log walks it. Expected content comes from
 * ChainBuilder or from chain and record_line, not from the writer under test. Write failures are
 * provoked in a forked child under a lowered file-size limit, so the limit ends with the child;
 * the parent checks what the child left on disk, and in some tests goes on with its own EventLog,
 * still in its state from before the fork.
 */
#include "log/writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>
#include <type_traits>

#include "log/test_support.hpp"
#include "log/verify.hpp"

namespace ostrem_log {
namespace {

namespace fs = std::filesystem;
using testing::ChainBuilder;
using testing::event_at;
using testing::event_of_line_length;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Records a failure but lets the test go on, since the fatal ASSERT macros need a function that
// returns void. The 0 it hands back then is a count no successful append gives.
uint64_t log_or_die(Result<uint64_t> r) {
  EXPECT_TRUE(r) << r.error().one_line();
  return r ? *r : 0;
}

// Starts the chain at its beginning, so it suits a path that holds no records yet. The default
// limit is far above what the tests that rely on it write, so they do not rotate.
EventLog fresh_log(const fs::path& active, uint64_t max_bytes = 8388608,
                   std::optional<Retention> retention = std::nullopt,
                   std::optional<gid_t> gid = std::nullopt) {
  return EventLog(active, GENESIS, 0, max_bytes, retention, gid);
}

TEST(Writer, FirstAppendCreatesPrivateFileAndWritesRecordZero) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  auto log = fresh_log(active);
  EXPECT_FALSE(fs::exists(active));  // nothing opened before the first append
  // A umask of 022 leaves group and other read bits alone, so the 0600 checked below must come
  // from the mode the writer asks for.
  const mode_t old = ::umask(022);
  auto seq = log.append(event_at(42));
  ::umask(old);
  ASSERT_TRUE(seq) << seq.error().one_line();
  EXPECT_EQ(*seq, 1u);
  struct stat st;
  ASSERT_EQ(::stat(active.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string event = ostrem_proto::to_compact_json(event_at(42));
  // The first record is number 0 and chains from GENESIS, while append returned 1, the number of
  // records now held.
  const Hash32 h = *chain(GENESIS, 0, event);
  EXPECT_EQ(read_file(active), record_line(0, GENESIS, h, event));
  EXPECT_EQ(log.head(), h);
  EXPECT_EQ(log.size(), read_file(active).size());
}

TEST(Writer, SharedWithReaderGroup) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  // Root may give a file to any group, so another one is picked to show a real change. An ordinary
  // user may only use a group it belongs to, so its own is taken.
  const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
  auto log = fresh_log(active, 8388608, std::nullopt, gid);
  ASSERT_TRUE(log.append(event_at(1)));
  struct stat st;
  ASSERT_EQ(::stat(active.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, gid);
}

TEST(Writer, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  struct Case {
    size_t line;
    bool rotates;
  } cases[] = {{1500, true}, {1000, false}};  // limit 10000, segment at 9000
  // The limit itself is still allowed: 9000 + 1500 = 10500 is past 10000 and rotates, while 9000 +
  // 1000 = 10000 is not and stays in the segment.
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path active = dir / "events.log";
    ChainBuilder b;
    std::string content;
    content += b.next(event_of_line_length(0, 4500));
    content += b.next(event_of_line_length(1, 4500));
    ASSERT_EQ(content.size(), 9000u);
    write_file(active, content);

    EventLog log(active, b.state().head, b.state().seq, 10000, std::nullopt, std::nullopt);
    ASSERT_EQ(log.append(event_of_line_length(2, c.line)), 3u);
    // The archive is named after seq at the moment of sealing, here 2, because records 0 and 1 are
    // in it.
    const fs::path archive = dir / "events.log.00000000000000000002";
    EXPECT_EQ(fs::exists(archive), c.rotates) << c.line;
    if (c.rotates) {
      EXPECT_EQ(read_file(archive), content);
      EXPECT_EQ(fs::file_size(active), 1500u);
      EXPECT_EQ(log.size(), 1500u);
    } else {
      EXPECT_EQ(fs::file_size(active), 10000u);
    }
    EXPECT_TRUE(verify_log(active));
  }
}

TEST(Writer, RecordLargerThanTheLimitIsWrittenAloneAndMaxZeroRotatesEveryAppend) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  auto log = fresh_log(active, 0);
  // The first append finds an empty segment and does not rotate. The second seals record 0 as
  // archive 1 and the third seals record 1 as archive 2, so three records leave two archives and
  // an active file with record 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.append(event_at(i)));
  auto a = archives(active);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].n, 1u);
  EXPECT_EQ((*a)[1].n, 2u);
  auto walk = verify_log(active);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_EQ(walk->end.seq, 3u);
}

TEST(Writer, RotationNeverReplacesAnExistingArchive) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  auto log = fresh_log(active, 10);
  ASSERT_TRUE(log.append(event_at(1)));
  const fs::path archive = dir / "events.log.00000000000000000001";
  write_file(archive, "sealed evidence\n");
  const std::string before = read_file(active);
  const Hash32 head = log.head();

  // With a limit of 10 bytes, this append must rotate first, and the name it needs, ending in 1,
  // is taken. The record was staged for nothing, so seq and head must read as before.
  auto r = log.append(event_at(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rotate " + active.string() + " -> " + archive.string());
  EXPECT_EQ(r.error().os_code(), EEXIST);
  EXPECT_EQ(read_file(archive), "sealed evidence\n");
  EXPECT_EQ(read_file(active), before);
  EXPECT_EQ(log.seq(), 1u);
  EXPECT_EQ(log.head(), head);

  fs::remove(archive);  // the next append retries the rotation
  ASSERT_EQ(log.append(event_at(2)), 2u);
  EXPECT_EQ(read_file(archive), before);
  EXPECT_TRUE(verify_log(active));
}

TEST(Writer, LineCap) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  auto log = fresh_log(active);
  // The helper's length includes the newline, as the file size shows. 262143 is the longest line
  // accepted, because the writer refuses a length equal to the cap.
  ASSERT_EQ(log.append(event_of_line_length(0, 262143)), 1u);
  EXPECT_EQ(fs::file_size(active), 262143u);

  auto r = log.append(event_of_line_length(1, 262144));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "event log record is 262144 bytes, at/over the 262144-byte readable cap");
  EXPECT_EQ(fs::file_size(active), 262143u);
  EXPECT_EQ(log.seq(), 1u);
  EXPECT_TRUE(verify_log(active));
}

TEST(Writer, ActiveSegmentIsNeverOpenedThroughALinkOrAsAFifo) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  write_file(dir / "target", "untouched");
  fs::create_symlink(dir / "target", active);
  auto log = fresh_log(active);
  auto r = log.append(event_at(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + active.string());
  EXPECT_EQ(read_file(dir / "target"), "untouched");

  fs::remove(active);
  ASSERT_EQ(::mkfifo(active.c_str(), 0600), 0);
  // A plain write-only open of a FIFO waits until some process opens it for reading, and nobody
  // does here.
  r = log.append(event_at(1));  // must not block waiting for a reader
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + active.string());
  {
    // With a reader present, opening the FIFO for writing can succeed, so the refusal has to come
    // from the check of the file type. The inner message of the error chain shows that it does.
    ostrem_platform::UniqueFd reader(::open(active.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    r = log.append(event_at(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"open " + active.string(),
                                        active.string() + " is not a regular file"}));
  }
}

// Runs `body` in a forked child that is killed after 20 seconds; its text, or "hung".
std::string bounded(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The body runs in a child so that an open that blocks holds up only the child, not the whole
  // test program.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    // _Exit skips exit handlers and the flushing of stdio buffers, which the child has inherited
    // from the test program.
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The loop ends when no write end is left, which is why the parent closes its own first. Reading
  // before waitpid also keeps a child with much output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The alarm kills the child by signal, and a crash in the body would be reported as "hung" too.
  if (WIFSIGNALED(status)) return "hung";
  return out;
}

template <typename T, typename E>
std::string outcome_text(const std::expected<T, E>& r) {
  if (r) return "ok";
  // A SegmentError wraps the Error in a member, while the other error type used here is an Error
  // itself. The branch is chosen at compile time because each form compiles for just one of them.
  if constexpr (std::is_same_v<E, SegmentError>)
    return r.error().error.one_line();
  else
    return r.error().one_line();
}

// A FIFO in place of a segment never blocks a reader of the log: every open on every path
// (the tail read with and without repair, the verifier, the newest-time scan) is
// refused as not a regular file at once, also while something holds the FIFO's write end.
TEST(Writer, AFifoInPlaceOfASegmentBlocksNoPath) {
  TempDir dir;
  const fs::path fifo = dir / "events.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string p = fifo.string();
  const std::string not_regular = p + " is not a regular file";
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"tail", [&] { return outcome_text(read_last_record(fifo, false)); },
       "open " + p + ": " + not_regular},
      {"tail with repair", [&] { return outcome_text(read_last_record(fifo, true)); },
       "open " + p + ": " + not_regular},
      {"verifier",
       [&] {
         return outcome_text(verify_segment(fifo, {GENESIS, 0}, true, std::nullopt));
       },
       "read " + p + ": " + not_regular},
      {"newest time", [&] { return newest_ts(fifo) ? "some" : "none"; }, "none"},
  };
  // The two rounds cover two ways to hang. With no writer, a blocking open for reading waits; with
  // the write end held, that open succeeds and a read would wait for data that never comes. O_RDWR
  // lets one descriptor hold the write end without a separate reader.
  for (bool writer_open : {false, true}) {
    ostrem_platform::UniqueFd held;
    if (writer_open) {
      held = ostrem_platform::UniqueFd(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(held.valid());
    }
    for (const auto& c : cases)
      EXPECT_EQ(bounded(c.run), c.want) << c.name << (writer_open ? " (write end held)" : "");
  }
}

// A write that fails part-way (the file-size limit cuts it short) is undone entirely.
TEST(Writer, FailedWriteIsCutBackAndTheSeqReused) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  auto log = fresh_log(active);
  ASSERT_TRUE(log.append(event_at(1)));
  const std::string before = read_file(active);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit leaves room for 100 bytes of the second record, so the write stops in the middle.
    // With SIGXFSZ ignored, going past the limit gives EFBIG instead of killing the child.
    struct rlimit lim {
      before.size() + 100, RLIM_INFINITY
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = log.append(event_at(2));
    // After a failed commit the log must be closed and seq back at 1, so that the number can be
    // used again.
    bool ok = !r && r.error().message() == "append to " + active.string() &&
              r.error().os_code() == EFBIG && log.seq() == 1 && !log.is_open();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(active), before);

  // The parent's log never saw the failure: its seq is still 1 and its file is open. It appends
  // after the child's cut, and a leftover byte would break the chain check below.
  ASSERT_EQ(log.append(event_at(2)), 2u);
  auto walk = verify_log(active);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_EQ(walk->end.seq, 2u);
}

// The files of a log directory by name, with their bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = read_file(e.path());
  return out;
}

TEST(Writer, BatchWritesWhatAppendsOneByOneWrite) {
  struct Case {
    uint64_t max_bytes;
    std::optional<Retention> retention;
    size_t events;
    size_t chunk;
  };
  const Case cases[] = {
      {8388608, std::nullopt, 50, 50},
      {8388608, std::nullopt, 50, 7},
      {2000, std::nullopt, 60, 25},                   // rotations inside batches
      {0, std::nullopt, 10, 10},                      // every record its own segment
      {2000, Retention{std::nullopt, 5000}, 80, 30},  // prunes with checkpoints inside batches
  };
  for (const auto& c : cases) {
    // The same events go into two directories, one append at a time and in batches, so that the
    // results can be compared. Each event has its own time and path, so a wrong order would show
    // in the bytes.
    TempDir one_dir, batch_dir;
    auto one = fresh_log(one_dir / "events.log", c.max_bytes, c.retention);
    auto batched = fresh_log(batch_dir / "events.log", c.max_bytes, c.retention);
    std::vector<ostrem_proto::EnforcementEvent> events;
    for (size_t i = 0; i < c.events; ++i)
      events.push_back(
          event_at(1700000000 + static_cast<int64_t>(i), "/bin/tool-" + std::to_string(i)));
    std::vector<uint64_t> one_counts, batch_counts;
    for (const auto& e : events) one_counts.push_back(log_or_die(one.append(e)));
    for (size_t at = 0; at < events.size(); at += c.chunk) {
      // The last batch takes what is left: 50 events in chunks of 7 make seven full batches and
      // one of a single event.
      auto part = std::span(events).subspan(at, std::min(c.chunk, events.size() - at));
      auto counts = batched.append_batch(part);
      ASSERT_TRUE(counts) << counts.error().error.one_line();
      batch_counts.insert(batch_counts.end(), counts->begin(), counts->end());
    }
    // Checkpoint records take numbers of their own, so with retention the counts can jump by more
    // than one. They must jump at the same events in both logs.
    EXPECT_EQ(batch_counts, one_counts) << c.max_bytes;
    EXPECT_EQ(batched.seq(), one.seq());
    auto walk = verify_log(batch_dir / "events.log");
    ASSERT_TRUE(walk) << walk.error().error.one_line();
    EXPECT_EQ(walk->end.seq, one.seq());
    auto one_files = files_of(one_dir.path()), batch_files = files_of(batch_dir.path());
    if (!c.retention) {
      EXPECT_EQ(batch_files, one_files) << c.max_bytes << " " << c.chunk;
    } else {
      // Checkpoints carry the time they were written; the same files exist.
      std::vector<std::string> a, b;
      for (const auto& [name, bytes] : one_files) a.push_back(name);
      for (const auto& [name, bytes] : batch_files) b.push_back(name);
      EXPECT_EQ(b, a);
    }
  }
}

TEST(Writer, FailedBatchLeavesNothingOfItsUnflushedRecords) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  auto log = fresh_log(active);
  ASSERT_TRUE(log.append(event_at(1)));
  const std::string before = read_file(active);
  // A record over the cap in the middle: the batch fails before anything is written.
  std::vector<ostrem_proto::EnforcementEvent> events = {
      event_at(2), event_of_line_length(2, 262144), event_at(3)};
  // The first event is only pending when the second is refused, so dropping the buffer is enough
  // and the file is not touched. The third is not reached.
  auto r = log.append_batch(events);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(active), before);
  EXPECT_EQ(log.seq(), 1u);

  // A write cut short part-way through the batch is undone entirely.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      before.size() + 500, RLIM_INFINITY
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The five records are staged together and written with one commit, so the cut at 500 extra
    // bytes must undo them all, including those that fitted.
    std::vector<ostrem_proto::EnforcementEvent> many(5, event_at(4));
    auto failed = log.append_batch(many);
    bool ok =
        !failed && failed.error().error.os_code() == EFBIG && log.seq() == 1 && !log.is_open();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(active), before);

  std::vector<ostrem_proto::EnforcementEvent> two = {event_at(2), event_at(3)};
  auto counts = log.append_batch(two);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<uint64_t>{2, 3}));
  // An empty batch succeeds with no counts and writes nothing, so the final seq is still 3.
  EXPECT_TRUE(log.append_batch({}));
  auto walk = verify_log(active);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_EQ(walk->end.seq, 3u);
}

// A batch that fails after a rotation inside it keeps the records flushed before the rotation
// (and, with retention, the record that opened the new segment, flushed before the prune):
// `stayed` holds exactly their counts, and the log holds exactly those records.
TEST(Writer, AFailedBatchNamesTheRecordsThatStayedAfterARotation) {
  const uint64_t s = 1000;       // a short record line
  const uint64_t l = 5 * s / 2;  // a long one: with a short one past the file-size limit below
  struct Case {
    std::string name;
    std::optional<Retention> retention;
    std::vector<uint64_t> stayed;
  } cases[] = {
      {"without retention", std::nullopt, {1, 2, 3}},
      {"with retention", Retention{std::nullopt, uint64_t{1} << 30}, {1, 2, 3, 4}},
  };
  // The segment limit is 3999 and the file-size limit 3000. Three records make 3000 bytes, and the
  // fourth would make 4000, so it rotates. In the new segment 1000 + 2500 = 3500 fits the segment
  // limit but not the file-size limit. Without retention, records four and five share one commit
  // and both go. With retention, the fourth is committed before the prune step and stays; the
  // budget is too large for anything to be pruned.
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path active = dir / "events.log";
    // Three short records fill a segment, the fourth opens the next one, the long fifth
    // cannot be written there.
    auto log = fresh_log(active, 4 * s - 1, c.retention);
    std::vector<ostrem_proto::EnforcementEvent> batch;
    for (uint64_t seq = 0; seq < 4; ++seq) batch.push_back(event_of_line_length(seq, s));
    batch.push_back(event_of_line_length(4, l));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit lim { 3 * s, RLIM_INFINITY };
      // Each exit code marks one stage: 3 for the limit, 4 for an unexpected batch result, 5 for
      // counts that were not sent or do not match seq.
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
      auto r = log.append_batch(batch);
      if (r || r.error().error.os_code() != EFBIG) ::_exit(4);
      const std::vector<uint64_t>& stayed = r.error().stayed;
      const bool sent = ::write(fds[1], stayed.data(), stayed.size() * sizeof(uint64_t)) ==
                        static_cast<ssize_t>(stayed.size() * sizeof(uint64_t));
      ::_exit(sent && !stayed.empty() && log.seq() == stayed.back() ? 0 : 5);
    }
    ::close(fds[1]);
    std::vector<uint64_t> stayed;
    // The counts cross the pipe as raw 8-byte values, which works because both processes are the
    // same program. The loop stops at the end of the pipe.
    for (uint64_t count; ::read(fds[0], &count, sizeof count) == sizeof count;)
      stayed.push_back(count);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    EXPECT_EQ(stayed, c.stayed) << c.name;
    auto walk = verify_log(active);
    ASSERT_TRUE(walk) << c.name << ": " << walk.error().error.one_line();
    EXPECT_EQ(walk->end.seq, c.stayed.back()) << c.name;
  }
}

TEST(Writer, UnixSecondsBeforeTheEpochIsZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::seconds(-5))), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::seconds(1700000000))), 1700000000);
  EXPECT_GT(unix_now(), 1600000000);
}

// ---- read_last_record

bool is_none(const Result<std::optional<Record>>& r);

class TailTest : public ::testing::Test {
 protected:
  // dir_ must be declared before active_, since members are initialised in that order and active_
  // is built from dir_.
  TempDir dir_;
  fs::path active_ = dir_ / "events.log";
  ChainBuilder b_;

  // Each call continues the chain in b_, so a second call gives the records that follow the first,
  // not the same ones again.
  std::string lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += b_.next(event_at(i));
    return out;
  }
};

// True only for a successful read that found no record; an error does not count as none.
bool is_none(const Result<std::optional<Record>>& r) { return r && !*r; }

TEST_F(TailTest, MissingEmptyAndFeedOnly) {
  EXPECT_TRUE(is_none(read_last_record(active_, true)));
  write_file(active_, "");
  EXPECT_TRUE(is_none(read_last_record(active_, true)));
  // The file ends with a newline, so nothing counts as torn, and skipping the trailing newlines
  // leaves no line to parse.
  write_file(active_, "\n\n");
  EXPECT_TRUE(is_none(read_last_record(active_, false)));
}

TEST_F(TailTest, TornTailWithAndWithoutRepair) {
  const std::string good = lines(3);
  const std::string torn = "{\"seq\":3,\"prev\":\"ab";
  write_file(active_, good + torn);
  // The round without repair comes first, because the round with repair changes the file. Both
  // must find record 2, the last complete one.
  for (bool repair : {false, true}) {
    ::testing::internal::CaptureStderr();
    auto r = read_last_record(active_, repair);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().one_line());
    EXPECT_EQ((*r)->seq, 2u);
    if (repair) {
      EXPECT_EQ(read_file(active_), good);
      EXPECT_EQ(err,
                "ostrem-log: dropped a torn trailing record (un-acked append after a crash); "
                "resuming from the last complete record\n");
    } else {
      EXPECT_EQ(fs::file_size(active_), good.size() + torn.size());
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(TailTest, WholeFileOneUnfinishedRecord) {
  // With no newline in a file shorter than the window, the whole file is one unfinished record.
  // The result is none either way, but only repair empties the file.
  write_file(active_, std::string(100, 'x'));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(is_none(read_last_record(active_, false)));
  EXPECT_EQ(fs::file_size(active_), 100u);
  EXPECT_TRUE(is_none(read_last_record(active_, true)));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs::file_size(active_), 0u);
}

TEST_F(TailTest, CorruptLastLine) {
  // The last line ends with a newline, so it counts as complete. Repair cuts only unterminated
  // tails, and a complete line that does not parse is an error.
  write_file(active_, lines(2) + "{\"seq\":2}\n");
  auto r = read_last_record(active_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "event log tail is corrupt (possible tampering)");
}

TEST_F(TailTest, TornLargeRecordAfterALargeRecordIsRepairedInOneGo) {
  std::string content = b_.next(event_of_line_length(0, 200000));
  content += b_.next(event_of_line_length(1, 200000));
  // The file has 550000 bytes, so the first window starts at 287856. It shows the newline at
  // 399999 but not the start of record 1 at 200000. After the cut to 400000, the second window
  // starts at 137856 and holds the newline at 199999, so record 1 is read whole.
  write_file(active_, content + std::string(150000, 'y'));
  ::testing::internal::CaptureStderr();
  auto r = read_last_record(active_, true);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->seq, 1u);
  EXPECT_EQ(read_file(active_), content);
}

TEST_F(TailTest, TornTailLongerThanTheWindowIsAnError) {
  // The unterminated bytes fill the window exactly, which hides the newline before them. The tail
  // cannot be told from damage, so it is an error even with repair.
  write_file(active_, lines(1) + std::string(262144, 'y'));
  auto r = read_last_record(active_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "event log tail record exceeds 262144 bytes or is corrupt");
}

TEST_F(TailTest, RepairRefusesALink) {
  write_file(dir_ / "target", lines(1) + "torn");
  fs::create_symlink(dir_ / "target", active_);
  // ELOOP is what a no-follow open reports for a symbolic link. The read open already fails, so
  // the target keeps its torn end.
  auto r = read_last_record(active_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ELOOP);
  EXPECT_EQ(fs::file_size(dir_ / "target"), read_file(dir_ / "target").size());
  EXPECT_TRUE(read_file(dir_ / "target").ends_with("torn"));
}

// The active segment cut at every byte offset inside its last record reopens and verifies.
TEST(Tail, TruncationAtEveryOffsetOfTheLastRecord) {
  TempDir dir(testing::memory_dir());
  const fs::path active_ = dir / "events.log";
  ChainBuilder b_;
  std::string head;
  for (int i = 0; i < 3; ++i) head += b_.next(event_at(i));
  auto last_event = event_at(3, "/Applications/Ünïcødé.app/Contents/MacOS/x");
  last_event.image = ostrem_proto::ImageEvidence{};
  last_event.image->mtime_ns = 5;
  const std::string last = b_.next(last_event);
  // Cut 0 leaves nothing torn and so prints no notice. The largest cut lacks only the final
  // newline, and that record is dropped as well, since an unterminated line never counts as
  // complete.
  for (size_t cut = 0; cut < last.size(); ++cut) {
    write_file(active_, head + last.substr(0, cut));
    ::testing::internal::CaptureStderr();
    auto r = read_last_record(active_, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r && *r) << cut;
    EXPECT_EQ((*r)->seq, 2u) << cut;
    EXPECT_EQ(err.empty(), cut == 0) << cut;
    EXPECT_EQ(read_file(active_), head) << cut;
    auto walk = verify_log(active_);
    ASSERT_TRUE(walk) << cut << ": " << walk.error().error.one_line();
    EXPECT_EQ(walk->end.seq, 3u);
  }
  // Appending from the repaired tail writes the same record again.
  auto r = read_last_record(active_, true);
  ASSERT_TRUE(r && *r);
  // This is how a log is resumed: the last record's hash becomes the head, and its seq plus one,
  // here 3, the next number. The line depends only on head, seq and event, so the bytes come out
  // the same.
  EventLog log(active_, *hex32((*r)->hash), (*r)->seq + 1, 8388608, std::nullopt, std::nullopt);
  ASSERT_EQ(log.append(last_event), 4u);
  EXPECT_EQ(read_file(active_), head + last);
}

}  // namespace
}  // namespace ostrem_log
