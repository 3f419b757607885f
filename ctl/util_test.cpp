/*
 * Runs the shared helpers through their public functions: parallel mapping, path rules, record
 * reading, event identity, platform votes, file stamps and output writing. Table tests keep each
 * input beside its expected answer and print the input on a mismatch. The par_map tests count
 * arrivals in an atomic and wait with a limit, so threads overlap but a missing thread cannot hang
 * the run. records_of and event build the inputs for the record and identity tests, and tests that
 * touch the disk do so in a TempDir of their own.
 */
#include "ctl/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <new>
#include <set>
#include <sstream>

#include "platform/fd.hpp"
#include "testing/support.hpp"

namespace ostrem_ctl::util {
namespace {

using ostrem_tests::TempDir;
using ostrem_tests::write_file;

TEST(Workers, HalfTheProcessorsBetweenOneAndEight) {
  // The half is rounded down and then clamped: 3 gives 1, 15 gives 7, and 64 gives 32, which is
  // cut to 8. Zero and negative counts still yield one worker.
  const std::pair<long, size_t> cases[] = {{-1, 1}, {0, 1},  {1, 1},  {2, 1}, {3, 1},
                                           {4, 2},  {15, 7}, {16, 8}, {64, 8}};
  for (auto [cpus, want] : cases) EXPECT_EQ(workers_for(cpus), want) << cpus;
  // The result depends on the machine, so only the range can be checked.
  EXPECT_GE(workers(), 1u);
  EXPECT_LE(workers(), 8u);
}

TEST(ParMap, ResultsInItemOrderOnAnyWorkerCount) {
  std::vector<int> empty;
  EXPECT_TRUE(par_map(
                  empty, [](int v) { return v; }, 8)
                  .empty());

  std::vector<int> items(1000);
  for (int i = 0; i < 1000; ++i) items[i] = i;
  // 1000 items split evenly over 1, 2 and 8 workers but leave one over for 3, so an uneven
  // division is covered too.
  for (size_t n : {1u, 2u, 3u, 8u}) {
    auto out = par_map(
        items, [](int v) { return std::to_string(v * 2); }, n);
    // This has to stop the test on a mismatch, because the loop below indexes out by item number.
    ASSERT_EQ(out.size(), items.size()) << n;
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(out[i], std::to_string(i * 2));
  }

  // Three items on eight workers: the caller and two more threads, no more.
  std::mutex m;
  std::set<std::thread::id> seen;
  std::vector<int> three = {1, 2, 3};
  std::atomic<int> arrived{0};
  auto out = par_map(
      three,
      [&](int v) {
        {
          // The lock ends with this block. Held through the wait below, it would keep the other
          // calls from reaching arrived, and each wait would run to its limit.
          std::lock_guard lock(m);
          seen.insert(std::this_thread::get_id());
        }
        // Wait (boundedly) until all three are running, so each item takes its own thread.
        arrived.fetch_add(1);
        // At most 2000 sleeps of 1 ms, so about two seconds if fewer than three threads turn up.
        for (int i = 0; i < 2000 && arrived.load() < 3; ++i) usleep(1000);
        return v;
      },
      8);
  EXPECT_EQ(out, three);
  // Only an upper bound: if a wait runs out, one thread may take two items and the set is smaller.
  EXPECT_LE(seen.size(), 3u);
  EXPECT_TRUE(seen.contains(std::this_thread::get_id()));

  // With one worker the calls run in item order on the caller.
  std::vector<int> order;
  // order is filled without a lock, which is sound only because a single worker makes every call
  // on this thread.
  par_map(
      items,
      [&](int v) {
        order.push_back(v);
        return v;
      },
      1);
  EXPECT_EQ(order, items);
}

// The worker threads' stacks are gone once par_map returns: a process under an address-space
// limit that fans out again and again (the console's fleet scans) keeps none of them mapped.
// Run in a fresh process, whose C library has no stacks of earlier threads in its cache.
TEST(ParMap, LeavesNoThreadStackMapped) {
  // The threadsafe style runs the test binary anew for the child instead of going on in a plain
  // fork, which gives the fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if its address space grew by less than one worker stack, so a
  // single stack left mapped in any round fails the test. The growth goes to standard error
  // because EXPECT_EXIT matches its pattern there.
  EXPECT_EXIT(
      {
        std::vector<int> items(8);
        const long before = ostrem_tests::self_status("VmSize");
        for (int round = 0; round < 3; ++round) {
          // A new counter for each round: a count carried over would already be at four and let
          // the calls through without overlapping.
          std::atomic<int> arrived{0};
          par_map(
              items,
              [&](int v) {
                arrived.fetch_add(1);
                // The first four calls hold each other until four threads are busy; the other four
                // find the count reached and return at once.
                for (int i = 0; i < 2000 && arrived.load() < 4; ++i) usleep(1000);
                return v;
              },
              4);
        }
        const long grown = ostrem_tests::self_status("VmSize") - before;
        std::fprintf(stderr, "grown by %ld KiB\n", grown);
        std::exit(grown < long(kWorkerStack / 1024) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "grown by");
}

// A call that throws (a failed allocation) does not end the process, on a worker thread or on
// the caller's: every thread is joined and the exception reaches the caller.
TEST(ParMap, ExceptionOfAnyCallReachesTheCaller) {
  // With false, both calls off the caller's thread throw, so par_map has two exceptions and must
  // deliver one; with true, only the caller's own call throws.
  for (bool on_caller : {false, true}) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> three = {1, 2, 3};
    std::atomic<int> arrived{0}, ended{0};
    bool caught = false;
    try {
      (void)par_map(
          three,
          [&](int v) {
            // Wait (boundedly) until all three run, so each item takes its own thread.
            arrived.fetch_add(1);
            for (int i = 0; i < 2000 && arrived.load() < 3; ++i) usleep(1000);
            // For on_caller false, a worker compares false == false and throws, while the caller
            // compares true == false and does not. For true the roles swap.
            const bool throws = (std::this_thread::get_id() == caller) == on_caller;
            // Counted before the throw, since nothing after it in the call would run.
            ++ended;
            if (throws) throw std::bad_alloc();
            return v;
          },
          3);
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    EXPECT_TRUE(caught) << on_caller;
    // arrived and ended are locals captured by reference, so a call still running after par_map
    // has left would use dead variables.
    EXPECT_EQ(ended.load(), 3) << "every call had ended: " << on_caller;
  }
}

TEST(PathKey, WindowsPathsFoldAsciiAndSlashesOnly) {
  std::string scratch;
  EXPECT_EQ(path_key("C:/Program Files/App.EXE"), "c:\\program files\\app.exe");
  // The bytes C3 84 stay as they are, while the ASCII letters after them are folded: PP becomes
  // pp.
  EXPECT_EQ(path_key("C:\\\xC3\x84PP\\X.exe"), "c:\\\xC3\x84pp\\x.exe");  // Ä keeps its case
  std::string_view posix = "/Users/Me/App";
  // Equal data pointers show that the result is a view of the caller's own characters, so it is
  // valid only as long as they are.
  EXPECT_EQ(path_key(posix, scratch).data(), posix.data());  // no copy
  EXPECT_EQ(path_key(posix), "/Users/Me/App");
}

TEST(RiskyPath, SampleRows) {
  // The rows also fix which reason wins: C:\Tools\*.exe lies in a folder at the drive root but is
  // reported for its wildcard. The Spool row shows that a writable folder below System32 is found
  // whatever its case, while System32 itself gives no reason. The root-folder reason needs a
  // folder on C:, so C:\a.exe and D:\Tools\a.exe have none.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"\\\\?\\GLOBALROOT\\Device\\x.exe", "volume without a drive letter: path rules don't apply"},
      {"C:\\Tools\\*.exe", "contains a wildcard (over-broad)"},
      {"/opt/a?", "contains a wildcard (over-broad)"},
      {"/opt/a\\b", "contains glob metacharacters (matches more than this file)"},
      {"\\\\server\\share\\a.exe", "network share (UNC): writable by others and host-aliasable"},
      {"C:\\Users\\me\\a.exe", "user/temp-writable location"},
      {"/tmp/x", "user/temp-writable location"},
      {"/home/u/Downloads/x", "user/temp-writable location"},
      {"C:\\WINDOWS\\System32\\Spool\\Drivers\\Color\\x.exe", "user/temp-writable location"},
      {"C:\\Tools\\a.exe", "folder at the system drive root: standard users can create it"},
      {"C:\\a.exe", std::nullopt},
      {"D:\\Tools\\a.exe", std::nullopt},
      {"C:\\Windows\\System32\\a.exe", std::nullopt},
      {"C:/Program Files (x86)/a/b.exe", std::nullopt},
      {"/usr/bin/ls", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(risky_path(path), want) << path;
  // A backslash is a plain separator in a drive path, so the second pattern holds no
  // metacharacter.
  EXPECT_TRUE(glob_meta("\\\\?\\GLOBALROOT\\/a\\b"));
  EXPECT_FALSE(glob_meta("C:\\a\\b"));
  // Asked directly, this function sees only the two leading backslashes; risky_path gives the
  // volume reason for the same prefix, as in the first row.
  EXPECT_EQ(writable_location("\\\\?\\GLOBALROOT\\x"),
            "network share (UNC): writable by others and host-aliasable");
}

// next_record over a file of the given bytes: each call's (consumed, buffer).
std::vector<std::pair<size_t, std::string>> records_of(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "f", bytes);
  // The reader gets the bare descriptor. fd is declared first and so destroyed last, which keeps
  // the descriptor open for the reader's whole life.
  ostrem_platform::UniqueFd fd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ostrem_log::LineReader reader(fd.get(), 8192);
  std::vector<std::pair<size_t, std::string>> out;
  // Old content shows up in the results if a call fails to clear the buffer.
  std::string buf = "stale";
  for (;;) {
    auto n = next_record(reader, buf);
    EXPECT_TRUE(n.has_value());
    // Zero bytes consumed means the end of the file. An empty buffer does not, since blank and
    // skipped lines leave it empty too.
    if (!n || *n == 0) break;
    out.emplace_back(*n, buf);
  }
  EXPECT_TRUE(buf.empty());
  return out;
}

TEST(NextRecord, CapAndMissingLineFeed) {
  using Recs = std::vector<std::pair<size_t, std::string>>;
  // With its line feed this line is 262144 bytes, the longest that still comes back whole.
  const std::string a(262143, 'a');
  EXPECT_EQ(records_of(a + "\nx\n"), (Recs{{262144, a}, {2, "x"}}));
  // One byte longer: the first 262144 bytes come back empty, the rest as a line of its own.
  const std::string b(262144, 'b');
  EXPECT_EQ(records_of(b + "\nx\n"), (Recs{{262144, ""}, {1, ""}, {2, "x"}}));
  const std::string c(262145, 'c');
  // The first 262144 bytes are dropped, leaving "c" and the line feed: 2 bytes that read like an
  // ordinary record.
  EXPECT_EQ(records_of(c + "\n"), (Recs{{262144, ""}, {2, "c"}}));
  // Without the final line feed the line is skipped (the daemon may still be writing it).
  EXPECT_EQ(records_of(a), (Recs{{262143, ""}}));
  EXPECT_EQ(records_of(b), (Recs{{262144, ""}}));
  EXPECT_EQ(records_of(c), (Recs{{262144, ""}, {1, ""}}));
  // Only the line feed is removed, so the carriage return stays in the record. The blank line
  // consumes 1 byte, which sets it apart from the end of the file.
  EXPECT_EQ(records_of("r\r\n\n"), (Recs{{3, "r\r"}, {1, ""}}));
  EXPECT_EQ(records_of(""), Recs{});
}

// Sets just the path, hash and image; the other fields keep their defaults.
ostrem_proto::EnforcementEvent event(std::string path, std::optional<std::string> hash,
                                     std::optional<ostrem_proto::ImageEvidence> image) {
  ostrem_proto::EnforcementEvent e;
  e.subject.path = std::move(path);
  e.subject.sha256_hex = std::move(hash);
  e.image = std::move(image);
  return e;
}

TEST(Identity, OrderOfTheTests) {
  using ostrem_proto::ImageEvidence;
  const std::string h(64, 'a');
  ImageEvidence replaced;
  replaced.replaced = true;
  ImageEvidence gone;
  gone.gone = true;
  ImageEvidence changed;
  changed.unidentified = "image_changed";
  ImageEvidence timeout;
  timeout.unidentified = "hash_timeout";
  struct Case {
    ostrem_proto::EnforcementEvent e;
    IdentityClass want;
  };
  // The rows set facts against each other: a replaced or changed image outranks a hash, a hash
  // outranks gone, and gone counts only without a hash. A bracketed path is a Tag unless the image
  // carries a cause, and empty evidence counts the same as none.
  const Case cases[] = {
      {event("/bin/a", h, replaced), IdentityClass::Replaced},
      {event("/bin/a", h, changed), IdentityClass::Replaced},
      {event("/bin/a", h, gone), IdentityClass::Hashed},
      {event("/bin/a", std::nullopt, gone), IdentityClass::Gone},
      {event("/bin/a", h, std::nullopt), IdentityClass::Hashed},
      {event("<unresolved>", std::nullopt, std::nullopt), IdentityClass::Tag},
      {event("<unresolved>", std::nullopt, ImageEvidence{}), IdentityClass::Tag},
      {event("<unresolved>", std::nullopt, timeout), IdentityClass::Unidentified},
      {event("<unbound>:3", std::nullopt, std::nullopt), IdentityClass::Unidentified},
      {event("/bin/a", std::nullopt, std::nullopt), IdentityClass::Unidentified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity(c.e), c.want) << c.e.subject.path << " " << identity_name(c.want);
  }
  EXPECT_EQ(unidentified_cause(event("x", std::nullopt, timeout)), "hash_timeout");
  EXPECT_FALSE(unidentified_cause(event("x", std::nullopt, std::nullopt)));
  // A bracketed name can be learned only through its hash, while a real path is enough by itself.
  EXPECT_TRUE(learnable({"<tag>", h, std::nullopt}));
  EXPECT_FALSE(learnable({"<tag>", std::nullopt, std::nullopt}));
  EXPECT_TRUE(learnable({"/bin/a", std::nullopt, std::nullopt}));
}

TEST(Platform, VotesWithAUniqueMaximum) {
  EXPECT_EQ(platform("C:\\x.exe"), "windows");
  EXPECT_EQ(platform("/Applications/A.app/Contents/MacOS/A"), "macos");
  EXPECT_EQ(platform("<observer>eslogger"), "macos");
  EXPECT_EQ(platform("/home/u/x"), "linux");
  // This path fits no single platform, so it casts no vote and the answer is none.
  EXPECT_EQ(platform("/usr/bin/ls"), std::nullopt);
  std::vector<std::string> tie = {"C:\\a", "/home/b"};
  EXPECT_EQ(platform(tie), std::nullopt);
  std::vector<std::string> two = {"C:\\a", "/home/b", "D:\\c", "/usr/x"};
  // Two votes for windows beat one for linux; /usr/x adds nothing.
  EXPECT_EQ(platform(two), "windows");
  EXPECT_EQ(platform(std::vector<std::string>{}), std::nullopt);
}

TEST(PathStamp, ChangesWithContentAndIsNoneWhenMissing) {
  TempDir dir;
  write_file(dir / "f", "one");
  auto a = path_stamp(dir / "f");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->len, 3u);
  EXPECT_TRUE(a->mtime_ns);
  EXPECT_EQ(path_stamp(dir / "f"), a);
  // The new text has 4 bytes instead of 3, so the stamps differ even if both writes get the same
  // time.
  write_file(dir / "f", "two!");
  EXPECT_NE(path_stamp(dir / "f"), a);
  EXPECT_FALSE(path_stamp(dir / "missing"));
  // A final link is not followed.
  std::filesystem::create_symlink(dir / "f", dir / "link");
  // A symbolic link has an inode of its own; following it would give the same number on both
  // sides.
  EXPECT_NE(path_stamp(dir / "link")->ino, path_stamp(dir / "f")->ino);
}

TEST(WriteOutputFile, RegularFilesOnly) {
  TempDir dir;
  const auto file = dir / "out.json";
  ASSERT_TRUE(write_output_file(file, "first, longer text"));
  // The second text is shorter, 6 bytes after 18, so a write that did not truncate would leave a
  // tail of the first.
  ASSERT_TRUE(write_output_file(file, "second"));
  EXPECT_EQ(ostrem_tests::read_file(file), "second");

  const auto fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With a reader the open succeeds; the FIFO is refused all the same and nothing reaches it.
  ostrem_platform::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  auto to_fifo = write_output_file(fifo, "x");
  ASSERT_FALSE(to_fifo);
  EXPECT_EQ(to_fifo.error().message(), fifo.string() + " is not a regular file");
  char byte = 0;
  // An empty non-blocking FIFO reads 0 when no writer is left and -1 while one is still open; both
  // mean that no byte arrived.
  EXPECT_LE(::read(reader.get(), &byte, 1), 0);
  reader.reset();

  auto to_dir = write_output_file(dir.path(), "x");
  ASSERT_FALSE(to_dir);
  EXPECT_EQ(to_dir.error().os_code(), EISDIR);
  // The parent directory is not created on the way; its absence is reported as the error.
  auto no_dir = write_output_file(dir / "missing" / "out.json", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().os_code(), ENOENT);
}

TEST(RequireDir, Messages) {
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_TRUE(require_dir(dir.path(), "data dir"));
  auto missing = require_dir(dir / "none", "fleet root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fleet root " + (dir / "none").string() + " does not exist");
  auto file = require_dir(dir / "file", "data dir");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "cannot read data dir " + (dir / "file").string() + ": Not a directory (os error 20)");
  mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_FALSE(require_dir(dir / "fifo", "data dir"));  // refused without blocking
  // The byte FF is not valid UTF-8, so the message must carry U+FFFD in its place.
  auto raw = require_dir(dir / "n\xff", "data dir");
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().message().find("n\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace ostrem_ctl::util
