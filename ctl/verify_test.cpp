#include "ctl/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ctl/search.hpp"
#include "ctl/serve/test_memory.hpp"
#include "ctl/test_support.hpp"
#include "log/test_support.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"

namespace ostrem_ctl::verify {
namespace {

namespace fs = std::filesystem;
using ostrem_log::archive_path;
using ostrem_log::base_path;
using ostrem_log::Checkpoint;
using ostrem_log::checkpoint_json;
using ostrem_log::GENESIS;
using ostrem_log::testing::append_file;
using ostrem_log::testing::ChainBuilder;
using ostrem_log::testing::event_at;
using ostrem_log::testing::read_file;
using ostrem_log::testing::TempDir;
using ostrem_log::testing::write_file;
using steady = std::chrono::steady_clock;

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

using ostrem_ctl::testing::split_lines;
constexpr auto& edit = ostrem_ctl::testing::edit_lines;

// Writes nine records through the daemon's writer: archives 3 and 6, records 6..8 active.
void write_log(const fs::path& data, int count = 9) {
  const size_t len = ostrem_log::testing::line_length(0, event_at(0));
  ostrem_log::EventLog log(data / "events.log", GENESIS, 0, 3 * len + 10, std::nullopt,
                           std::nullopt);
  for (int i = 0; i < count; ++i) ASSERT_TRUE(log.append(event_at(i)));
}

// A gate threads wait at until it is opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The fake monotonic clock every test runs on, and a clean cache.
std::atomic<int64_t> g_secs{1000};

class CtlVerify : public ::testing::Test {
 public:
  void SetUp() override {
    testing::reset();
    g_secs = 1000;
    testing::set_clock([] { return steady::time_point(std::chrono::seconds(g_secs.load())); });
  }
  void TearDown() override {
    testing::set_background_hook({});
    testing::set_clock({});
    testing::reset();
  }
  fs::path arch(uint64_t n) const { return *archive_path(data_ / "events.log", n); }
  fs::path active() const { return data_ / "events.log"; }
  uint64_t log_bytes() const {
    return fs::file_size(arch(3)) + fs::file_size(arch(6)) + fs::file_size(active());
  }
  // How the calls of a test verify: the budget (none: inline without the cache) and whether a
  // walk over it may start in the background.
  Options opts() { return {budget_ ? &*budget_ : nullptr, spawn_}; }

  std::optional<uint64_t> budget_;
  bool spawn_ = true;

  TempDir dir_;
  fs::path data_ = dir_.path();
};

TEST_F(CtlVerify, TamperTableWithAndWithoutTheCache) {
  // "@" in an expected message stands for the data directory.
  const std::string a = "@/events.log", a3 = "@/events.log.00000000000000000003",
                    a6 = "@/events.log.00000000000000000006";
  struct Case {
    std::string name;
    std::function<void(CtlVerify&)> mutate;
    uint64_t high_water;
    std::string integrity;
    uint64_t records;
    std::string error;  // empty: no error
  };
  auto head_of = [](const fs::path& seg, size_t line) {
    auto r = ostrem_log::parse_record(split_lines(read_file(seg))[line]);
    return r->hash;
  };
  const Case cases[] = {
      {"intact", [](auto&) {}, 9, "ok", 9, ""},
      {"byte changed",
       [](auto& t) { edit(t.arch(3), [](auto& l) { l[1][l[1].find("\"ts\":1") + 5] = '9'; }); }, 0,
       "tampered", 0, "hash mismatch at seq 1 in " + a3 + " (record altered)"},
      {"record removed", [](auto& t) { edit(t.arch(6), [](auto& l) { l.erase(l.begin() + 1); }); },
       0, "tampered", 0, "sequence gap in " + a6 + " at line 2: expected 4, got 5"},
      {"records swapped", [](auto& t) { edit(t.arch(3), [](auto& l) { std::swap(l[1], l[2]); }); },
       0, "tampered", 0, "sequence gap in " + a3 + " at line 2: expected 1, got 2"},
      {"middle archive removed", [](auto& t) { fs::remove(t.arch(6)); }, 0, "tampered", 0,
       "sequence gap in " + a +
           ": expected seq 3, segment starts at 6 (records removed without a checkpoint)"},
      {"oldest archive removed", [](auto& t) { fs::remove(t.arch(3)); }, 0, "truncated", 0,
       "sequence gap in " + a6 +
           ": expected seq 0, segment starts at 3 (records removed without a checkpoint)"},
      // Empty archives hold no record and are not read, yet one before the first segment holding
      // records still makes the records missing there a gap after it, as it always did.
      {"oldest archive emptied",
       [](auto& t) {
         fs::resize_file(t.arch(3), 0);
         write_file(*archive_path(t.data_ / "events.log", 4), "");
       },
       0, "tampered", 0,
       "sequence gap in " + a6 +
           ": expected seq 0, segment starts at 3 (records removed without a checkpoint)"},
      {"oldest archive removed, empty ones after it",
       [](auto& t) {
         fs::remove(t.arch(3));
         for (uint64_t n : {7, 8, 100}) write_file(*archive_path(t.data_ / "events.log", n), "");
       },
       0, "truncated", 0,
       "sequence gap in " + a6 +
           ": expected seq 0, segment starts at 3 (records removed without a checkpoint)"},
      {"forged base",
       [&](auto& t) {
         write_file(base_path(t.active()),
                    checkpoint_json(Checkpoint{3, head_of(t.arch(3), 2), 5}));
       },
       0, "tampered", 0,
       "checkpoint at seq 3 is not attested by a checkpoint record in the chain (forged base)"},
      {"base with nothing retained",
       [&](auto& t) {
         write_file(base_path(t.active()),
                    checkpoint_json(Checkpoint{9, head_of(t.active(), 2), 5}));
         fs::remove(t.active());
       },
       0, "truncated", 0, "checkpoint at seq 9 but no record is retained after it (truncated)"},
      {"cut below the high-water count", [](auto&) {}, 12, "truncated", 9,
       "9 record(s) on disk but high-water mark is 12"},
      {"torn active tail", [](auto& t) { append_file(t.active(), "{\"seq\":9,\"pr"); }, 9, "ok", 9,
       ""},
      {"torn archive tail",
       [](auto& t) { fs::resize_file(t.arch(6), fs::file_size(t.arch(6)) - 10); }, 0, "tampered", 0,
       a6 + " record 3 is unterminated (corrupt)"},
      {"base file is a directory", [](auto& t) { fs::create_directory(base_path(t.active())); }, 0,
       "tampered", 0, std::string("@/events.base.json") + " is not a checkpoint file (tampered)"},
  };
  enum class Mode { NoBudget, Cold, Warm };
  for (const auto& c : cases) {
    for (Mode m : {Mode::NoBudget, Mode::Cold, Mode::Warm}) {
      TempDir fresh;
      data_ = fresh.path();
      testing::reset();
      write_log(data_);
      c.mutate(*this);
      if (m == Mode::NoBudget) {
        budget_.reset();
      } else {
        budget_ = kUnlimited;
      }
      if (m == Mode::Warm) (void)inspect_log(data_, c.high_water, opts());
      const uint64_t before = budget_.value_or(0);
      LogOut out = inspect_log(data_, c.high_water, opts());
      const std::string label = c.name + (m == Mode::NoBudget ? " / no budget"
                                          : m == Mode::Cold   ? " / cold"
                                                              : " / warm");
      EXPECT_TRUE(out.present) << label;
      EXPECT_EQ(out.integrity, c.integrity) << label;
      EXPECT_EQ(out.records, c.records) << label;
      std::string want = c.error;
      for (size_t at; (at = want.find('@')) != std::string::npos;)
        want.replace(at, 1, data_.string());
      EXPECT_EQ(out.error.value_or(""), want) << label;
      if (m == Mode::Warm) {
        EXPECT_EQ(*budget_, before) << label << ": a hit reads nothing";
      }
      // Without segments or with an unreadable base there is nothing to settle.
      if (m == Mode::NoBudget && !c.name.starts_with("base")) {
        EXPECT_FALSE(chain_settled(data_)) << label << ": nothing cached";
      }
    }
  }
}

TEST_F(CtlVerify, NoLogAtAll) {
  LogOut out = inspect_log(data_, 0, opts());
  EXPECT_EQ(out, (LogOut{false, 0, "absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt}));
  out = inspect_log(data_, 12, opts());
  EXPECT_EQ(out.integrity, "truncated");
  EXPECT_EQ(out.error, "log missing but high-water mark is 12");
  EXPECT_TRUE(chain_settled(data_));
}

// An archive that cannot be opened for want of descriptors says nothing of the log: the answer
// is "pending" with why, never "tampered", and nothing is cached, with a budget or without.
// Two shortages: every descriptor but one taken for the whole call (the listing holds the
// active file, so opening an archive fails, and so does listing the log again afterwards), and
// descriptors running out just while the first archive is opened (the walk's own failure is
// the one reported: listing again finds the same files and walks into the same fault).
TEST_F(CtlVerify, ALogThatCannotBeReadForWantOfDescriptorsIsNotTampered) {
  write_log(data_);
  struct Row {
    std::string name;
    bool whole_call;    // else only the archive's open
    std::string error;  // a piece of the error ("" for any)
  } rows[] = {
      {"every descriptor but one, for the whole call", true, ""},
      {"none left as the first archive is opened", false,
       "open " + arch(3).string() + ": Too many open files"},
  };
  for (const Row& row : rows) {
    for (bool with_budget : {false, true}) {
      SCOPED_TRACE(row.name + (with_budget ? " / with a budget" : " / inline"));
      testing::reset();
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The undefined-behaviour checker probes memory through a pipe the first time it checks
        // a polymorphic type: the same call is made once while descriptors are there, so that
        // no type is first met with the table full.
        {
          uint64_t warm = kUnlimited;
          (void)inspect_log(data_, 9, Options{with_budget ? &warm : nullptr, false});
          testing::reset();
        }
        std::vector<int> taken = ostrem_log::testing::hold_all_descriptors_but_one();
        if (taken.empty()) ::_exit(3);
        if (!row.whole_call) {
          for (int fd : taken) ::close(fd);
          taken.clear();
          // The walk of each archive meets a table with no descriptor free (the limit is low
          // now, so taking them all is quick), and they are back once it returns.
          testing::set_segment_walk(
              [](const ostrem_log::ListedSegment& seg, const ostrem_log::ChainState& start,
                 const std::optional<Checkpoint>& base, const ostrem_log::Resume& resume) {
                std::vector<int> held;
                if (!seg.active_fd) {
                  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                    held.push_back(fd);
                }
                auto end = ostrem_log::verify_segment(seg, start, base, resume);
                for (int fd : held) ::close(fd);
                return end;
              });
        }
        uint64_t budget = kUnlimited;
        Options o{with_budget ? &budget : nullptr, false};
        LogOut out = inspect_log(data_, 9, o);
        if (out.integrity != "pending" || !out.error ||
            out.error->find(row.error) == std::string::npos) {
          fprintf(stderr, "got %s: %s\n", out.integrity.c_str(),
                  out.error ? out.error->c_str() : "-");
          ::_exit(4);
        }
        for (int fd : taken) ::close(fd);
        testing::set_segment_walk({});
        // Once descriptors are there again the log verifies: the failure was not remembered.
        out = inspect_log(data_, 9, o);
        ::_exit(out.integrity == "ok" ? 0 : 5);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// Every segment gone, the high-water count lost: a base file still proves records existed.
TEST_F(CtlVerify, BaseWithEverySegmentGone) {
  struct Case {
    std::string name;
    std::function<void(CtlVerify&)> base;
    uint64_t high_water;
    std::string integrity;
    std::string error;
  } cases[] = {
      {"base",
       [](auto& t) {
         write_file(base_path(t.active()),
                    checkpoint_json(Checkpoint{40, std::string(64, 'a'), 1700000000}));
       },
       0, "truncated", "checkpoint at seq 40 but no record is retained after it (truncated)"},
      {"base and a high-water count",
       [](auto& t) {
         write_file(base_path(t.active()),
                    checkpoint_json(Checkpoint{40, std::string(64, 'a'), 1700000000}));
       },
       45, "truncated", "checkpoint at seq 40 but no record is retained after it (truncated)"},
      {"base file that is no checkpoint", [](auto& t) { write_file(base_path(t.active()), "{"); },
       0, "tampered", ""},
  };
  for (const auto& c : cases) {
    for (bool cached : {false, true}) {
      const std::string label = c.name + (cached ? " / budget" : " / no budget");
      TempDir fresh;
      data_ = fresh.path();
      testing::reset();
      c.base(*this);
      if (cached) {
        budget_ = kUnlimited;
      } else {
        budget_.reset();
      }
      const LogOut out = inspect_log(data_, c.high_water, opts());
      EXPECT_FALSE(out.present) << label;
      EXPECT_EQ(out.integrity, c.integrity) << label;
      EXPECT_EQ(out.records, 0u) << label;
      EXPECT_EQ(out.base, std::nullopt) << label;
      if (!c.error.empty()) {
        EXPECT_EQ(out.error, c.error) << label;
      } else {
        EXPECT_TRUE(out.error) << label;
      }
      // verify-log fails with the same word and text (nothing is written to standard output).
      auto command = verify_log_command(data_, false, false);
      ASSERT_FALSE(command) << label;
      EXPECT_EQ(
          command.error().message(),
          fmt::format("event log {}: {}", c.integrity == "truncated" ? "TRUNCATED" : "TAMPERED",
                      out.error.value_or("")))
          << label;
    }
  }
}

// Makes sure the change time of `p` moves past `before` (coarse file-system clocks).
void touch_ctime(const fs::path& p, const struct stat& before) {
  struct stat st;
  for (;;) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    if (st.st_ctim.tv_sec != before.st_ctim.tv_sec || st.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      return;
    ASSERT_EQ(::chmod(p.c_str(), st.st_mode & 07777), 0);
  }
}

TEST_F(CtlVerify, CacheStateMachine) {
  write_log(data_);
  const uint64_t all = log_bytes();

  // Cold: the whole log is walked inline and its bytes come off the budget.
  budget_ = all;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true}));
  EXPECT_EQ(*budget_, 0u);
  EXPECT_TRUE(chain_settled(data_));

  // Warm: nothing read, even with no budget left.
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true}));
  EXPECT_EQ(*budget_, 0u);

  // One record appended: the bytes walked before are digested again (at their share of the
  // budget), then only the appended bytes are walked, from where the walk stopped.
  const uint64_t active_before = fs::file_size(active());
  {
    const size_t len = ostrem_log::testing::line_length(0, event_at(0));
    auto last = ostrem_log::read_last_record(active(), false);
    ASSERT_TRUE(last && *last);
    auto head = ostrem_log::hex32((*last)->hash);
    ostrem_log::EventLog log(active(), *head, 9, 4 * len + 10, std::nullopt, std::nullopt);
    ASSERT_TRUE(log.append(event_at(9)));
  }
  EXPECT_FALSE(chain_settled(data_));
  budget_ = kUnlimited;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(10), true, true}));
  EXPECT_EQ(kUnlimited - *budget_,
            reread_cost(active_before) + fs::file_size(active()) - active_before);

  // An archive altered with its size and times restored is walked again (the unchanged active
  // file is counted as digested again: the walk would resume at its end).
  struct stat st;
  ASSERT_EQ(::lstat(arch(3).c_str(), &st), 0);
  edit(arch(3), [](auto& l) { l[1][l[1].find("\"ts\":1") + 5] = '8'; });
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, arch(3).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  touch_ctime(arch(3), st);
  g_secs += 10;
  budget_ = kUnlimited;
  Verified v = verify_log(data_, opts());
  EXPECT_EQ(v.chain.kind, Chain::Kind::Tampered) << v.chain.message;
  EXPECT_EQ(kUnlimited - *budget_, fs::file_size(arch(3)) + reread_cost(fs::file_size(active())));
}

// Within 600 s of a full walk, a changed log is walked again from the cache: an unchanged sealed
// segment is reused only where the chain now reaches it (same position, key, head and seq).
TEST_F(CtlVerify, WarmWalkAfterAChange) {
  const std::string a6 = "@/events.log.00000000000000000006";
  struct Case {
    std::string name;
    std::function<void(CtlVerify&)> mutate;
    Chain::Kind kind;
    std::string message;
  } cases[] = {
      {"the first archive loses its last record, times restored",
       [](auto& t) {
         struct stat st;
         ASSERT_EQ(::lstat(t.arch(3).c_str(), &st), 0);
         edit(t.arch(3), [](auto& l) { l.pop_back(); });
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, t.arch(3).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       },
       Chain::Kind::Tampered,
       "sequence gap in " + a6 +
           ": expected seq 2, segment starts at 3 (records removed without a checkpoint)"},
      {"the oldest archive removed", [](auto& t) { fs::remove(t.arch(3)); }, Chain::Kind::Truncated,
       "sequence gap in " + a6 +
           ": expected seq 0, segment starts at 3 (records removed without a checkpoint)"},
      {"a blank line appended", [](auto& t) { append_file(t.active(), "\n"); }, Chain::Kind::Intact,
       ""},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    data_ = fresh.path();
    testing::reset();
    write_log(data_);
    budget_ = kUnlimited;
    ASSERT_EQ(verify_log(data_, opts()).chain, Chain::intact(9)) << c.name;
    c.mutate(*this);
    g_secs += 10;
    const Verified v = verify_log(data_, opts());
    std::string want = c.message;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, data_.string());
    EXPECT_EQ(v.chain.kind, c.kind) << c.name << ": " << v.chain.message;
    EXPECT_EQ(v.chain.message, want) << c.name;
    EXPECT_TRUE(v.current) << c.name;
  }
}

TEST_F(CtlVerify, FullWalkEvery600SecondsFromTheLastFullWalk) {
  write_log(data_);
  const uint64_t all = log_bytes();
  budget_ = kUnlimited;
  ASSERT_EQ(verify_log(data_, opts()).chain, Chain::intact(9));

  // An incremental walk at 599 s keeps the time of the full walk ...
  g_secs += 599;
  const uint64_t walked = fs::file_size(active());
  append_file(active(), "\n");
  budget_ = kUnlimited;
  ASSERT_EQ(verify_log(data_, opts()).chain, Chain::intact(9));
  EXPECT_EQ(kUnlimited - *budget_, reread_cost(walked) + 1)
      << "the walked bytes digested again, the appended line feed walked";
  EXPECT_TRUE(chain_settled(data_));
  // ... so one second later the entry is old and everything is read.
  g_secs += 1;
  EXPECT_FALSE(chain_settled(data_));
  budget_ = kUnlimited;
  ASSERT_EQ(verify_log(data_, opts()).chain, Chain::intact(9));
  EXPECT_EQ(kUnlimited - *budget_, all + 1);
}

TEST_F(CtlVerify, OverBudgetAStaleOrPendingAnswerAndABackgroundWalk) {
  write_log(data_);
  Gate walks;  // the walks in the background wait for it
  std::atomic<int> started{0};
  testing::set_background_hook([&](const fs::path&) {
    ++started;
    walks.wait();
  });

  TempDir second, third;
  write_log(second.path());
  write_log(third.path());

  budget_ = 10;
  spawn_ = false;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
  EXPECT_EQ(testing::background_walks(), 0u);

  spawn_ = true;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));  // one walk per log
  EXPECT_EQ(verify_log(second.path(), opts()), (Verified{Chain::pending(), false}));
  EXPECT_EQ(testing::background_walks(), 2u);
  EXPECT_EQ(verify_log(third.path(), opts()), (Verified{Chain::pending(), false}));
  EXPECT_EQ(testing::background_walks(), 2u) << "a third log waits for a slot";
  EXPECT_EQ(*budget_, 10u);
  LogOut pending = inspect_log(third.path(), 9, opts());
  EXPECT_EQ(pending.integrity, "pending");
  EXPECT_EQ(pending.error, std::nullopt);

  walks.open();
  testing::wait_background_walks();
  ASSERT_EQ(testing::background_walks(), 0u);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true}));
  EXPECT_EQ(verify_log(second.path(), opts()), (Verified{Chain::intact(9), true, true}));
  EXPECT_EQ(*budget_, 10u);

  // Changed since the walk and over budget: "pending", never the outcome reached before the
  // change, until the walk of the changed files is stored.
  // The walk this starts is held until both answers are taken, so it cannot finish first.
  Gate last;
  testing::set_background_hook([&](const fs::path&) { last.wait(); });
  append_file(arch(3), "\n");
  Verified stale = verify_log(data_, opts());
  EXPECT_EQ(stale, (Verified{Chain::pending(), false}));
  LogOut out = inspect_log(data_, 12, opts());
  EXPECT_EQ(out.integrity, "pending");
  EXPECT_EQ(out.records, 0u);
  last.open();
  testing::wait_background_walks();
  ASSERT_EQ(testing::background_walks(), 0u);
  testing::set_background_hook({});
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true}))
      << "the walk of the changed files is stored";
}

// The bytes of the chain's tenth record (seq 9) as the daemon's writer makes it after
// write_log's nine.
std::string tenth_line() {
  TempDir other;
  write_log(other.path(), 10);
  return split_lines(read_file(other.path() / "events.log")).back();  // its line feed kept
}

// A log that only grew is walked in what was appended, from where the last walk stopped in
// the file with the chain's head there, once the bytes before that point are digested again as
// they were, within the budget: a record appended, a record completed after a torn tail, the
// active file sealed into an archive by the writer and a new one begun. With one byte less of
// budget the answer is "pending", never the earlier outcome.
TEST_F(CtlVerify, AGrownLogIsWalkedFromWhereTheLastWalkStopped) {
  const std::string line = tenth_line();
  const size_t len = ostrem_log::testing::line_length(0, event_at(0));
  auto append_tenth = [](CtlVerify& t, uint64_t max_bytes) {
    auto last = ostrem_log::read_last_record(t.active(), false);
    ASSERT_TRUE(last && *last);
    ostrem_log::EventLog log(t.active(), *ostrem_log::hex32((*last)->hash), 9, max_bytes,
                             std::nullopt, std::nullopt);
    ASSERT_TRUE(log.append(event_at(9)));
  };
  struct Case {
    std::string name;
    std::function<void(CtlVerify&)> before;  // done before the first walk
    std::function<void(CtlVerify&)> grow;
    uint64_t torn;  // bytes of the active file the first walk left unread
    uint64_t walk;  // bytes to walk for the grown log (beside those digested again)
  } cases[] = {
      {"a record appended", [](auto&) {}, [&](auto& t) { append_tenth(t, 4 * len + 10); }, 0,
       line.size()},
      {"a torn tail completed", [&](auto& t) { append_file(t.active(), line.substr(0, 40)); },
       [&](auto& t) { append_file(t.active(), line.substr(40)); }, 40, line.size()},
      {"the active file sealed and a new one begun", [](auto&) {},
       [&](auto& t) { append_tenth(t, 3 * len + 10); }, 0, line.size()},
  };
  for (const auto& c : cases) {
    for (uint64_t short_by : {0, 1}) {
      SCOPED_TRACE(c.name + (short_by ? " / one byte short" : ""));
      TempDir fresh;
      data_ = fresh.path();
      testing::reset();
      write_log(data_);
      c.before(*this);
      budget_ = kUnlimited;
      spawn_ = false;
      ASSERT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true}));
      const uint64_t walked = fs::file_size(active()) - c.torn;
      c.grow(*this);
      ASSERT_EQ(ostrem_log::verify_log(active())->end.seq, 10u) << "the grown log is intact";
      g_secs += 10;
      budget_ = reread_cost(walked) + c.walk - short_by;
      if (short_by) {
        EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
        EXPECT_EQ(inspect_log(data_, 10, opts()).integrity, "pending");
        EXPECT_FALSE(chain_settled(data_));
        continue;
      }
      EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(10), true, true}));
      EXPECT_EQ(*budget_, 0u);
      EXPECT_TRUE(chain_settled(data_));
      // A record altered in place afterwards: the walked bytes no longer digest as they did, so
      // the file is read whole; a budget that covers only their digest gives "pending".
      edit(active(), [](auto& l) { l.back()[l.back().find("\"ts\":") + 6] = '7'; });
      budget_ = reread_cost(fs::file_size(active()));
      EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
      budget_ = kUnlimited;
      const Verified v = verify_log(data_, opts());
      EXPECT_EQ(v.chain.kind, Chain::Kind::Tampered) << v.chain.message;
    }
  }
}

// The writer of a log, continuing it after its last record, with active files of up to 8 MiB.
ostrem_log::EventLog continue_log(const fs::path& active, uint64_t seq) {
  auto last = ostrem_log::read_last_record(active, false);
  EXPECT_TRUE(last && *last);
  return ostrem_log::EventLog(active, *ostrem_log::hex32((*last)->hash), seq, 8 << 20, std::nullopt,
                              std::nullopt);
}

// write_log's archives 3 and 6, then an active file of about 3 MB: records 6 to 1008.
void write_big_log(const fs::path& data) {
  write_log(data);
  std::vector<ostrem_proto::EnforcementEvent> events;
  for (int i = 0; i < 1000; ++i)
    events.push_back(event_at(100 + i, "/opt/" + std::string(3000, 'b')));
  ASSERT_TRUE(continue_log(data / "events.log", 9).append_batch(events));
}

// Whenever the active file changed, none of its bytes is taken as verified without being read:
// a walk resumes where the last one stopped only once the bytes before that point digest as
// they did then (a change in them is found at once, however the file grew or was sealed since),
// and only where the chain reaches the file as it did then. What a resume reads again counts
// at its share of the budget, the bytes after it in full; a file that cannot resume in full.
TEST_F(CtlVerify, AChangeBeforeWhereTheLastWalkStoppedIsFoundAtOnce) {
  const std::string a = "@/events.log", a6 = "@/events.log.00000000000000000006",
                    sealed = "@/events.log.00000000000000001009";
  // A record's path altered in place in the active file's second line (seq 7), length kept.
  auto alter = [](const fs::path& p) {
    edit(p, [](auto& l) { l[1][l[1].find("/usr/bin/true") + 10] = 'x'; });
  };
  auto append_one = [](CtlVerify& t) {
    ASSERT_TRUE(continue_log(t.active(), 1009).append(event_at(5000)));
  };
  auto seal = [](CtlVerify& t) { fs::rename(t.active(), t.arch(1009)); };
  auto keep_times = [](const fs::path& p, const std::function<void()>& f) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    f();
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    std::string name;
    std::function<void(CtlVerify&)> change;
    Chain::Kind kind;
    std::string message;  // Intact: none
    uint64_t next;        // Intact: the next seq
    // The budget the walk of the changed log takes, given the active file's size before the
    // change (none: not checked).
    std::function<std::optional<uint64_t>(CtlVerify&, uint64_t before)> spent;
  };
  auto unchecked = [](CtlVerify&, uint64_t) { return std::optional<uint64_t>(); };
  const Case cases[] = {
      {"an edit in the first lines, then one record appended",
       [&](auto& t) {
         alter(t.active());
         append_one(t);
       },
       Chain::Kind::Tampered, "hash mismatch at seq 7 in " + a + " (record altered)", 0,
       [](auto& t, uint64_t before) {
         // Digested again, found changed, then walked whole.
         return reread_cost(before) + (fs::file_size(t.active()) - before) +
                fs::file_size(t.active());
       }},
      {"an edit in the first lines, times restored, then the file sealed into an archive "
       "without growing",
       [&](auto& t) {
         keep_times(t.active(), [&] { alter(t.active()); });
         seal(t);
       },
       Chain::Kind::Tampered, "hash mismatch at seq 7 in " + sealed + " (record altered)", 0,
       unchecked},
      {"the file sealed after the walk, then edited in place with its times restored",
       [&](auto& t) {
         seal(t);
         keep_times(t.arch(1009), [&] { alter(t.arch(1009)); });
       },
       Chain::Kind::Tampered, "hash mismatch at seq 7 in " + sealed + " (record altered)", 0,
       unchecked},
      {"the newest archive's last record removed, one record appended",
       [&](auto& t) {
         edit(t.arch(6), [](auto& l) { l.pop_back(); });
         append_one(t);
       },
       Chain::Kind::Tampered,
       "sequence gap in " + a +
           ": expected seq 5, segment starts at 6 (records removed without a checkpoint)",
       0, unchecked},
      {"a record appended with a seq skipped",
       [](auto& t) {
         auto last = ostrem_log::read_last_record(t.active(), false);
         const auto head = *ostrem_log::hex32((*last)->hash);
         const std::string ev = ostrem_proto::to_compact_json(event_at(5000));
         append_file(t.active(),
                     ostrem_log::record_line(1010, head, *ostrem_log::chain(head, 1010, ev), ev));
       },
       Chain::Kind::Tampered, "sequence gap in " + a + " at line 1004: expected 1009, got 1010", 0,
       unchecked},
      {"one record appended", append_one, Chain::Kind::Intact, "", 1010,
       [](auto& t, uint64_t before) {
         return reread_cost(before) + (fs::file_size(t.active()) - before);
       }},
      {"the file sealed into an archive", seal, Chain::Kind::Intact, "", 1009,
       [](auto&, uint64_t before) { return reread_cost(before); }},
      {"the newest records cut", [](auto& t) { edit(t.active(), [](auto& l) { l.pop_back(); }); },
       Chain::Kind::Intact, "", 1008, [](auto& t, uint64_t) { return fs::file_size(t.active()); }},
      {"the active file replaced by a copy of itself with one record appended",
       [&](auto& t) {
         fs::copy_file(t.active(), t.data_ / "copy");
         fs::rename(t.data_ / "copy", t.active());
         append_one(t);
       },
       Chain::Kind::Intact, "", 1010, [](auto& t, uint64_t) { return fs::file_size(t.active()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    data_ = fresh.path();
    testing::reset();
    ASSERT_NO_FATAL_FAILURE(write_big_log(data_));
    ASSERT_GT(fs::file_size(active()), 3000000u);
    budget_ = kUnlimited;
    ASSERT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(1009), true, true}));
    const uint64_t before = fs::file_size(active());
    ASSERT_NO_FATAL_FAILURE(c.change(*this));
    g_secs += 10;
    // The console's way: a request's budget, which covers the whole log.
    budget_ = kRequestBudget;
    const Verified v = verify_log(data_, opts());
    std::string want = c.message;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, data_.string());
    EXPECT_EQ(v.chain.kind, c.kind) << v.chain.message;
    EXPECT_EQ(v.chain.message, want);
    if (c.kind == Chain::Kind::Intact) {
      EXPECT_EQ(v.chain.next, c.next);
    }
    EXPECT_TRUE(v.current);
    if (auto spent = c.spent(*this, before)) {
      EXPECT_EQ(kRequestBudget - *budget_, *spent);
    }
    // The command line's walk agrees.
    EXPECT_EQ(verify_log(data_).chain.kind, c.kind);
    // So do the status views.
    budget_ = kRequestBudget;
    EXPECT_EQ(inspect_log(data_, 0, opts()).integrity,
              c.kind == Chain::Kind::Intact ? "ok" : "tampered");
  }
}

// A pruned log whose base is attested by the checkpoint record in its active file: a walk that
// resumes after that record keeps what the walked bytes held (the attestation, the records), so
// the grown log stays intact.
TEST_F(CtlVerify, AResumedWalkKeepsTheAttestationOfTheBytesBeforeIt) {
  const fs::path log_path = active();
  const size_t len = ostrem_log::testing::line_length(0, event_at(0));
  {
    ostrem_log::EventLog log(log_path, GENESIS, 0, 3 * len + 10,
                             ostrem_log::Retention{std::nullopt, 7 * len}, std::nullopt);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(log.append(event_at(i)));
      if (fs::exists(base_path(log_path)) &&
          read_file(log_path).find("{\"checkpoint\":") != std::string::npos)
        break;
    }
  }
  ASSERT_TRUE(fs::exists(base_path(log_path)));
  ASSERT_NE(read_file(log_path).find("{\"checkpoint\":"), std::string::npos);
  auto last = ostrem_log::read_last_record(log_path, false);
  ASSERT_TRUE(last && *last);
  const uint64_t next = (*last)->seq + 1;
  budget_ = kUnlimited;
  ASSERT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(next), true, true}));
  ASSERT_TRUE(continue_log(log_path, next).append(event_at(100)));
  g_secs += 10;
  budget_ = kUnlimited;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(next + 1), true, true}));
  EXPECT_LT(kUnlimited - *budget_, fs::file_size(log_path)) << "resumed";
}

// A full walk is due (600 s after the last) but over budget: what changed since the last walk
// is still walked inline, so a log that only grew keeps a current outcome, while the log stays
// unsettled until the full walk in the background is stored.
TEST_F(CtlVerify, AFullWalkDueStillWalksWhatChangedWithinTheBudget) {
  write_log(data_);
  budget_ = kUnlimited;
  ASSERT_EQ(verify_log(data_, opts()).chain, Chain::intact(9));
  Gate walks;  // the walks in the background wait for it
  testing::set_background_hook([&](const fs::path&) { walks.wait(); });
  g_secs += 600;
  const uint64_t walked = fs::file_size(active());
  append_file(active(), "\n");
  budget_ = reread_cost(walked) + 1;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, false}));
  EXPECT_EQ(*budget_, 0u);
  EXPECT_FALSE(chain_settled(data_)) << "the full walk is still due";
  EXPECT_EQ(testing::background_walks(), 1u);
  walks.open();
  testing::wait_background_walks();
  ASSERT_EQ(testing::background_walks(), 0u);
  EXPECT_TRUE(chain_settled(data_));
}

// A fault found in a sealed segment stands while that segment and every one before it are
// unchanged, however the log grows after it: the outcome is current and the log settled,
// with nothing read.
TEST_F(CtlVerify, AFaultInAnUnchangedSealedSegmentStands) {
  write_log(data_);
  edit(arch(6), [](auto& l) { l[1][l[1].find("\"ts\":") + 6] = '7'; });
  budget_ = kUnlimited;
  const Verified first = verify_log(data_, opts());
  ASSERT_EQ(first.chain.kind, Chain::Kind::Tampered) << first.chain.message;
  append_file(active(), "\n");
  budget_ = 0;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{first.chain, true, true}));
  EXPECT_TRUE(chain_settled(data_));
  // The faulty segment changed again: nothing is known until it is walked.
  append_file(arch(6), "\n");
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
  EXPECT_FALSE(chain_settled(data_));
}

// A background walk whose thread cannot be started gives its slot back, whether the start
// fails by returning false or by throwing: after two such failures (as many as there are slots)
// a log over budget still gets its walk.
TEST_F(CtlVerify, BackgroundWalkWhoseThreadCannotStartGivesItsSlotBack) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the start throws" : "the start returns false");
    testing::reset();
    TempDir first, second, third;
    for (const fs::path& d : {first.path(), second.path(), third.path()}) write_log(d);
    std::atomic<int> refused{0};
    testing::set_thread_start([&](std::function<void()>) {
      ++refused;
      if (throws)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread");
      return false;
    });
    budget_ = 10;
    EXPECT_EQ(verify_log(first.path(), opts()), (Verified{Chain::pending(), false}));
    EXPECT_EQ(verify_log(second.path(), opts()), (Verified{Chain::pending(), false}));
    EXPECT_EQ(refused.load(), 2);
    EXPECT_EQ(testing::background_walks(), 0u);

    testing::set_thread_start({});
    for (const fs::path& d : {third.path(), first.path()}) {
      EXPECT_EQ(verify_log(d, opts()), (Verified{Chain::pending(), false}));
      testing::wait_background_walks();
      EXPECT_TRUE(chain_settled(d)) << d;
      EXPECT_EQ(verify_log(d, opts()), (Verified{Chain::intact(9), true, true})) << d;
    }
  }
}

// A background walk that fails (here its hook, standing for an allocation of the walk) ends its
// thread like any other: reported once, the slot given back, nothing stored, and the next
// request over budget starts a walk again, which settles the log.
TEST_F(CtlVerify, FailedBackgroundWalkFreesItsSlot) {
  write_log(data_);
  std::atomic<int> calls{0};
  testing::set_background_hook([&](const fs::path&) {
    if (calls.fetch_add(1) == 0) throw std::bad_alloc();
  });
  budget_ = 10;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
  testing::wait_background_walks();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(testing::background_walks(), 0u);
  EXPECT_EQ(said, fmt::format("ostrem-ctl: verifying {} in the background failed "
                              "(std::bad_alloc)\n",
                              active().string()));
  EXPECT_FALSE(chain_settled(data_));

  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
  testing::wait_background_walks();
  ASSERT_EQ(testing::background_walks(), 0u);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(chain_settled(data_));
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true}));
}

// Archives 1 to `count` beside the log of `data` that hold one blank line (no record, yet a
// file a walk opens), those already there kept as they are; how many were written.
uint64_t write_blank_archives(const fs::path& data, int count) {
  uint64_t written = 0;
  for (int n = 1; n <= count; ++n) {
    const fs::path p = *archive_path(data / "events.log", uint64_t(n));
    if (fs::exists(p)) continue;
    write_file(p, "\n");
    ++written;
  }
  return written;
}

// Small archives cost few bytes, yet each is a file to open: a request's verification opens at
// most kRequestFiles files inline. One file more is "pending" (never an outcome of files not
// read, here a tampered record among them) with nothing taken off its budget, and the walk in
// the background stores the outcome; at the bound, or with a budget larger than a request's
// (a command's), the walk is inline.
TEST_F(CtlVerify, MoreFilesThanARequestOpensArePendingUntilTheBackgroundWalk) {
  write_log(data_);  // archives 3 and 6 and the active file
  // Archives 1 to kRequestFiles - 1 (3 and 6 among them, kept as they are): with the active
  // file, kRequestFiles files.
  const uint64_t blank = write_blank_archives(data_, int(kRequestFiles) - 1);
  budget_ = kRequestBudget;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true})) << "at the bound";
  EXPECT_EQ(*budget_, kRequestBudget - log_bytes() - blank);
  EXPECT_EQ(testing::background_walks(), 0u);

  // One file more, and a record altered in an archive, in a cache that has not seen the log.
  testing::reset();
  write_blank_archives(data_, int(kRequestFiles));
  edit(arch(6), [](auto& l) { l[1][l[1].find("\"ts\":") + 6] = '7'; });
  Gate walks;  // the walks in the background wait for it
  testing::set_background_hook([&](const fs::path&) { walks.wait(); });
  budget_ = kRequestBudget;
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
  EXPECT_EQ(*budget_, kRequestBudget) << "nothing read inline";
  EXPECT_EQ(testing::background_walks(), 1u);
  const LogOut out = inspect_log(data_, 9, opts());
  EXPECT_EQ(out.integrity, "pending");
  EXPECT_EQ(out.records, 0u);
  EXPECT_FALSE(chain_settled(data_));
  walks.open();
  testing::wait_background_walks();
  ASSERT_EQ(testing::background_walks(), 0u);
  testing::set_background_hook({});
  EXPECT_TRUE(chain_settled(data_));
  const Verified walked = verify_log(data_, opts());
  EXPECT_EQ(walked.chain.kind, Chain::Kind::Tampered) << walked.chain.message;
  EXPECT_TRUE(walked.current);

  // A command's budget walks them all inline.
  testing::reset();
  budget_ = kUnlimited;
  EXPECT_EQ(verify_log(data_, opts()).chain.kind, Chain::Kind::Tampered);
  EXPECT_EQ(testing::background_walks(), 0u);
}

// Makes the allocations a verification makes once in the process (the process-wide cache, the
// callers' shared flights), so that a heap count leaves them out.
void warm_up() {
  TempDir warm;
  write_log(warm.path());
  uint64_t b = kUnlimited;
  ASSERT_EQ(verify_log(warm.path(), {&b}).chain, Chain::intact(9));
}

// The heap a verification takes per segment. Beside 25,000 archives holding a blank line a
// request's verification answers "pending" and the walk in the background lists the log once
// and keeps one record per segment in the cache: at its peak (the listing and the records
// together) a small fixed amount per segment, no path or text per entry.
TEST_F(CtlVerify, HeapPerSegmentIsSmallAndFixed) {
  namespace tm = ostrem_ctl::serve::test_memory;
  if (!tm::live_heap_bytes()) GTEST_SKIP() << "the allocator does not tell its bytes";
  constexpr int kArchives = 25000;
  warm_up();  // one-time allocations out of the count
  write_log(data_);
  write_blank_archives(data_, kArchives);
  const size_t segments = kArchives + 1;
  budget_ = kRequestBudget;
  const size_t peak = tm::heap_taken_during([&] {
    EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::pending(), false}));
    testing::wait_background_walks();
  });
  ASSERT_EQ(testing::background_walks(), 0u);
  EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true}));
  std::printf("heap per segment at the peak: %zu bytes\n", peak / segments);
  EXPECT_LT(peak / segments, 512u) << "heap bytes per segment at the peak";
}

// Archives of no bytes hold no record: a walk neither opens them nor keeps anything of them, so
// beside 25,000 of them a request's verification is walked inline within its bounds (its budget
// spent on the log's own bytes), settles the log, and takes a heap that does not grow with them.
TEST_F(CtlVerify, EmptyArchivesAreNeitherOpenedNorKept) {
  namespace tm = ostrem_ctl::serve::test_memory;
  constexpr int kArchives = 25000;
  warm_up();  // one-time allocations out of the count
  write_log(data_);
  ASSERT_EQ(tm::write_empty_archives(data_, kArchives), std::nullopt);
  budget_ = kRequestBudget;
  auto verify = [&] {
    EXPECT_EQ(verify_log(data_, opts()), (Verified{Chain::intact(9), true, true}));
  };
  if (tm::live_heap_bytes()) {
    const size_t peak = tm::heap_taken_during(verify);
    std::printf("heap at the peak beside %d empty archives: %zu bytes\n", kArchives, peak);
    EXPECT_LT(peak, size_t{256} << 10) << "heap bytes at the peak";
  } else {
    verify();
  }
  EXPECT_EQ(*budget_, kRequestBudget - log_bytes());
  EXPECT_EQ(testing::background_walks(), 0u);
  EXPECT_TRUE(chain_settled(data_));
}

TEST_F(CtlVerify, TrustBaseVouchesForAnUnattestedBase) {
  write_log(data_);
  auto head = ostrem_log::parse_record(split_lines(read_file(arch(3)))[2])->hash;
  write_file(base_path(active()), checkpoint_json(Checkpoint{3, head, 1700000000}));
  EXPECT_EQ(inspect_log(data_, 0, opts()).integrity, "tampered");
  vouch(data_);
  LogOut out = inspect_log(data_, 0, opts());
  EXPECT_EQ(out.integrity, "ok");
  EXPECT_EQ(out.records, 9u);
  EXPECT_EQ(out.base, (BaseOut{3, 1700000000}));
}

using ostrem_ctl::testing::event_json;
using ostrem_ctl::testing::observer_json;
using ostrem_ctl::testing::write_events;

TEST_F(CtlVerify, NewestDecisionObserverAndPlatform) {
  const std::string long_path = "/Applications/" + std::string(300 - 14, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::optional<LastEvent> last;
    std::optional<std::string> observer;
    std::optional<std::string_view> platform;
  } cases[] = {
      {"blocked deny",
       {event_json(true, "deny", "/bin/x", "deny_rule", "enforce", 3)},
       LastEvent{1700000000, "BLOCKED exec /bin/x (deny_rule, enforce mode, policy v3)"},
       std::nullopt,
       std::nullopt},
      {"long path cut, observer notices skipped",
       {event_json(false, "allow", long_path, "allow_rule", "audit", 1, 5),
        observer_json("observer_unavailable:eslogger_exited")},
       LastEvent{5, "ALLOW exec " + long_path.substr(0, 256) +
                        "\u2026 (allow_rule, audit mode, "
                        "policy v1)"},
       "observer_unavailable:eslogger_exited",
       "macos"},
      {"control characters sanitised",
       {event_json(false, "deny", "/home/u/\x1b[31m", "default_deny", "audit", 2, 6)},
       LastEvent{6, "DENY exec /home/u/\xEF\xBF\xBD[31m (default_deny, audit mode, policy v2)"},
       std::nullopt,
       "linux"},
      {"newest observer text decides; gap reports passed over",
       {observer_json("observer_unavailable:x"), observer_json("observer_recovered"),
        observer_json("observer_gap:3")},
       std::nullopt,
       "observer_recovered",
       "macos"},
      {"upper case letter: no state",
       {observer_json("observer_recovered"), observer_json("observer_unavailable:Exited")},
       std::nullopt,
       std::nullopt,
       "macos"},
      {"65 bytes: no state",
       {observer_json("observer_unavailable:" + std::string(44, 'a'))},
       std::nullopt,
       std::nullopt,
       "macos"},
      {"64 bytes: state",
       {observer_json("observer_unavailable:" + std::string(43, 'a'))},
       std::nullopt,
       "observer_unavailable:" + std::string(43, 'a'),
       "macos"},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_events(d.path(), c.events);
    LogOut out = inspect_log(d.path(), 0, opts());
    EXPECT_EQ(out.integrity, "ok") << c.name << ": " << out.error.value_or("");
    EXPECT_EQ(out.last_event, c.last) << c.name;
    EXPECT_EQ(out.observer, c.observer) << c.name;
    EXPECT_EQ(out.platform, c.platform) << c.name;
  }
}

// The readers of the newest records beside many archives: what the active file answers is
// answered without reading the directory for older segments; empty archives are passed over
// (their tails are blank), so the newest one that holds records still decides the platform.
TEST_F(CtlVerify, ReadersOfTheNewestRecordsListNoArchivesTheActiveFileAnswers) {
  std::vector<std::string> events;
  for (int i = 0; i < 8; ++i)
    events.push_back(event_json(false, "allow", fmt::format("/srv/tool{}", i), "allow_rule",
                                "audit", 1, 1700000000 + i));
  TempDir d;
  write_events(d.path(), events);
  ASSERT_EQ(serve::test_memory::write_empty_archives(d.path(), 3000), std::nullopt);
  const fs::path active = d.path() / "events.log";
  const std::string tail = log_newest_tail(active);
  ASSERT_NE(tail.find("/srv/tool7"), std::string::npos);
  ASSERT_EQ(tail_platform(tail), std::nullopt) << "the tail names no platform";

  struct Case {
    std::string name;
    std::function<void()> read;
    bool lists;  // whether it must look past the active file
  };
  const std::vector<Case> cases = {
      {"newest tail", [&] { EXPECT_EQ(log_newest_tail(active), tail); }, false},
      {"platform", [&] { EXPECT_EQ(log_platform_of(active, tail), std::nullopt); }, false},
      {"recent events within the active file",
       [&] { EXPECT_EQ(search::recent_events(d.path(), 5).size(), 5u); }, false},
      {"recent events beyond it",
       [&] { EXPECT_EQ(search::recent_events(d.path(), 50).size(), 8u); }, true},
  };
  for (const Case& c : cases) {
    const uint64_t before = ostrem_log::testing::directory_reads();
    c.read();
    EXPECT_EQ(ostrem_log::testing::directory_reads() > before, c.lists) << c.name;
  }

  // The active file blank and every archive empty but the oldest: that one decides.
  std::vector<std::string> mac;
  for (int i = 0; i < 3; ++i)
    mac.push_back(event_json(false, "allow", fmt::format("/Applications/A{}.app", i),
                             "allow_rule", "audit", 1, 1700000000 + i));
  TempDir e;
  ASSERT_EQ(serve::test_memory::write_empty_archives(e.path(), 3000), std::nullopt);
  write_events(e.path(), mac);
  fs::rename(e.path() / "events.log", e.path() / "events.log.00000000000000000001");
  write_file(e.path() / "events.log", "  \n");
  const std::string oldest = log_newest_tail(e.path() / "events.log");
  EXPECT_NE(oldest.find("/Applications/A2.app"), std::string::npos) << oldest;
  EXPECT_EQ(log_platform_of(e.path() / "events.log", ""), "macos");
  EXPECT_EQ(search::recent_events(e.path(), 2).size(), 2u);
}

TEST_F(CtlVerify, ReadTailWindows) {
  const fs::path p = data_ / "seg";
  struct Case {
    std::string content;
    uint64_t window;
    std::optional<std::string> tail;
  } cases[] = {
      {"a\nb\nc", 100, "a\nb\n"},           // the line being written is cut
      {"aaaa\nbb\ncc\n", 6, "cc\n"},        // larger than the window: partial first line dropped
      {"aaaaaaaaaa\n", 5, ""},              // no line start inside the window
      {"x\xff\n", 100, "x\xEF\xBF\xBD\n"},  // bytes that are not UTF-8 replaced
      {"abc", 100, ""},                     // no whole line yet
      {"", 100, ""},                        // a file just sealed and started again
  };
  for (const auto& c : cases) {
    write_file(p, c.content);
    EXPECT_EQ(read_tail(p, c.window), c.tail) << c.content;
  }
  EXPECT_EQ(read_tail(data_ / "missing", 10), std::nullopt);
  fs::create_symlink(p, data_ / "link");
  EXPECT_EQ(read_tail(data_ / "link", 10), std::nullopt);

  // The newest segment with text decides; one holding only white space is passed over.
  const fs::path active = data_ / "events.log";
  write_file(active, "  \n\n");
  EXPECT_EQ(log_newest_tail(active), "");
  write_file(*ostrem_log::archive_path(active, 1), "{\"x\":1}\n");
  EXPECT_EQ(log_newest_tail(active), "{\"x\":1}\n");
}

TEST_F(CtlVerify, VerifyOutShape) {
  LogOut log{true, 7, "ok", std::nullopt, std::nullopt, BaseOut{3, 9}, std::nullopt, std::nullopt};
  EXPECT_EQ(
      verify_out(log, 7).dump(),
      R"({"integrity":"ok","records":7,"high_water":7,"base":{"seq":3,"pruned_at":9},"error":null})");
  EXPECT_EQ(
      to_json(log).dump(),
      R"({"present":true,"records":7,"integrity":"ok","error":null,"last_event":null,"base":{"seq":3,"pruned_at":9}})");
}

// While the high-water count is unknown (its state file cannot be read) no log is "ok" or
// "absent": whether records were cut from its end cannot be told. A chain that fails is still
// reported as what it is.
TEST_F(CtlVerify, AnUnknownHighWaterCountIsNeverOk) {
  const status::HighWater unknown{0,
                                  "state file s cannot be read (x); the high-water count is "
                                  "unknown"};
  LogOut out = inspect_log(data_, unknown, opts());
  EXPECT_EQ(out, (LogOut{false, 0, "pending", unknown.unknown, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt}));
  write_log(data_);
  out = inspect_log(data_, unknown, opts());
  EXPECT_EQ(out.integrity, "pending");
  EXPECT_EQ(out.records, 9u);
  EXPECT_EQ(out.error, unknown.unknown);
  EXPECT_TRUE(out.present);
  EXPECT_EQ(
      verify_out(out, unknown).dump(),
      R"({"integrity":"pending","records":9,"high_water":null,"base":null,"error":"state file s cannot be read (x); the high-water count is unknown"})");
  fs::remove(arch(3));
  out = inspect_log(data_, unknown, opts());
  EXPECT_EQ(out.integrity, "truncated");
}

}  // namespace
}  // namespace ostrem_ctl::verify
