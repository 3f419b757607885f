#include "ctl/serve/stamp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ctl/serve/test_memory.hpp"
#include "log/test_support.hpp"

namespace ostrem_ctl::serve {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(ConsoleStamp, HostLabel) {
  struct Case {
    const char* dir;
    const char* label;
  } cases[] = {
      {"/", "data"},
      {".", "data"},
      {"..", "data"},
      {"/srv/fleet/..", "data"},
      {"/srv/host-a", "host-a"},
      {"/srv/host-a/", "host-a"},
      {"/srv/host-a/.", "host-a"},
      {"rel/h", "h"},
      {"h", "h"},
      {"/srv/\xff"
       "x",
       "\uFFFDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_label(c.dir), c.label) << c.dir;
}

TEST(ConsoleStamp, RedactWholePathsOnly) {
  struct Case {
    const char* text;
    const char* dir;
    const char* out;
  } cases[] = {
      {"open /srv/h1/events.log: gone", "/srv/h1", "open events.log: gone"},
      {"read /srv/h1: denied", "/srv/h1", "read h1: denied"},
      {"/srv/h1", "/srv/h1", "h1"},
      // A longer name that starts with the directory's path is another directory.
      {"read /srv/h10/events.log", "/srv/h1", "read /srv/h10/events.log"},
      {"read /srv/h1x", "/srv/h1", "read /srv/h1x"},
      {"see /a/srv/h1/x", "/srv/h1", "see /a/srv/h1/x"},
      // "." only where it stands for the directory.
      {"open ./events.log: No such file or directory (os error 2).", ".",
       "open events.log: No such file or directory (os error 2)."},
      {"policy 1.2.3 at ../x", ".", "policy 1.2.3 at ../x"},
      {"\"/srv/h1\" and '/srv/h1/state/x'", "/srv/h1", "\"h1\" and 'state/x'"},
      // A directory given with trailing separators is found under every spelling.
      {"open /srv/h1/state/policy.ozb: x", "/srv/h1/", "open state/policy.ozb: x"},
      {"open /srv/h1//state/policy.ozb: x", "/srv/h1//", "open state/policy.ozb: x"},
      {"read /srv/h1/: denied; read /srv/h1: denied", "/srv/h1//",
       "read h1: denied; read h1: denied"},
      {"read /srv/h1/: denied", "/srv/h1", "read h1: denied"},
      {"open rel/h1/state/x", "rel/h1/", "open state/x"},
      {"open ./rel/h1/state/x", "./rel/h1/", "open state/x"},
      {"open /srv/h1/statex and /srv/h1x/", "/srv/h1/", "open statex and /srv/h1x/"},
      {"see /srv/h1/../x", "/srv/h1/", "see ../x"},
      {"//state", "/", "state"},
      {"/state/x at /", "/", "/state/x at data"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.dir), c.out) << c.text;
  // The absolute form of a relative directory.
  const std::string abs = (fs::current_path() / "rel" / "h1").string();
  EXPECT_EQ(redact("open " + abs + "/state/x, " + abs, "rel/h1/"), "open state/x, h1");
  EXPECT_EQ(redact("open " + abs + "/state/x", "./rel/./h1"), "open state/x");
}

TEST(ConsoleStamp, Freshness) {
  const auto t0 = std::chrono::steady_clock::time_point(seconds(1000));
  const Stamp a = Stamp::of({{"x", std::nullopt}});
  const Stamp b = Stamp::of({{"y", std::nullopt}});
  EXPECT_TRUE(fresh(a, t0, b, t0 + std::chrono::milliseconds(2999)));
  EXPECT_FALSE(fresh(a, t0, b, t0 + seconds(3)));
  EXPECT_TRUE(fresh(a, t0, a, t0 + std::chrono::milliseconds(59999)));
  EXPECT_FALSE(fresh(a, t0, a, t0 + seconds(60)));
}

TEST(ConsoleStamp, ChangesWithTheFilesItCovers) {
  ostrem_log::testing::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "state");
  fs::create_directories(d / "trust");
  std::ofstream(d / "events.log") << "x\n";
  std::ofstream(d / "state" / "a") << "1";
  const StampListing listed = stamp_listing(d);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].first, d / "events.log");
  EXPECT_EQ(listed[1].first, d / "events.base.json");
  EXPECT_EQ(listed[1].second, std::nullopt) << "an absent base is part of the stamp too";
  EXPECT_EQ(listed[2].first, d / "trust");
  EXPECT_EQ(listed[3].first, d / "state");
  const Stamp first = stamp(d);
  EXPECT_EQ(first, Stamp::of(listed));
  EXPECT_EQ(stamp(d), first);
  std::ofstream(d / "events.log", std::ios::app) << "y\n";
  EXPECT_NE(stamp(d), first);
  const Stamp second = stamp(d);
  std::ofstream(d / "trust" / "k.pub") << "k";
  const Stamp third = stamp(d);
  EXPECT_EQ(stamp_listing(d).size(), 6u);
  EXPECT_NE(third, second);
  // Something beside the covered files changes nothing.
  std::ofstream(d / "other") << "z";
  EXPECT_EQ(stamp(d), third);
}

// The base checkpoint alone decides whether a pruned log verifies: every change to it moves
// the stamp, whatever it is replaced by.
TEST(ConsoleStamp, CoversTheBaseCheckpoint) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"rewritten", [](const fs::path& b) { ostrem_log::testing::write_file(b, "{\"seq\":40}"); }},
      {"removed", [](const fs::path& b) { fs::remove(b); }},
      {"a directory",
       [](const fs::path& b) {
         fs::remove(b);
         fs::create_directory(b);
       }},
      {"a link",
       [](const fs::path& b) {
         fs::rename(b, b.string() + ".orig");
         fs::create_symlink(b.string() + ".orig", b);
       }},
  };
  for (const Case& c : cases) {
    ostrem_log::testing::TempDir dir;
    const fs::path d = dir.path();
    std::ofstream(d / "events.log") << "x\n";
    ostrem_log::testing::write_file(d / "events.base.json", "{\"seq\":3}");
    const Stamp before = stamp(d);
    c.change(d / "events.base.json");
    EXPECT_NE(stamp(d), before) << c.name;
  }
}

}  // namespace
}  // namespace ostrem_ctl::serve

namespace ostrem_ctl::serve {
namespace {

// The stamp an entry keeps is a fixed-size value whatever the directory holds; it tells apart
// listings that differ in any one pair, field or boundary, and an unknown stamp equals nothing.
TEST(ConsoleStamp, DigestTellsListingsApart) {
  static_assert(std::is_trivially_copyable_v<Stamp> && sizeof(Stamp) <= 40,
                "a stamp owns no memory of its own");
  const util::PathStamp meta{10, 1700000000000000000, 7, 0100644, 1700000000, 5};
  auto with = [&](auto edit) {
    util::PathStamp m = meta;
    edit(m);
    return m;
  };
  const StampListing base = {{"/d/events.log", meta}, {"/d/trust", std::nullopt}};
  const std::vector<std::pair<const char*, StampListing>> others = {
      {"a path", {{"/d/events.log.1", meta}, {"/d/trust", std::nullopt}}},
      {"path boundary", {{"/d/events.lo", meta}, {"g/d/trust", std::nullopt}}},
      {"length", {{"/d/events.log", with([](auto& m) { m.len = 11; })}, {"/d/trust", {}}}},
      {"mtime", {{"/d/events.log", with([](auto& m) { ++*m.mtime_ns; })}, {"/d/trust", {}}}},
      {"no mtime",
       {{"/d/events.log", with([](auto& m) { m.mtime_ns.reset(); })}, {"/d/trust", {}}}},
      {"inode", {{"/d/events.log", with([](auto& m) { m.ino = 8; })}, {"/d/trust", {}}}},
      {"mode", {{"/d/events.log", with([](auto& m) { m.mode = 0100600; })}, {"/d/trust", {}}}},
      {"ctime", {{"/d/events.log", with([](auto& m) { ++m.ctime_sec; })}, {"/d/trust", {}}}},
      {"ctime ns", {{"/d/events.log", with([](auto& m) { ++m.ctime_nsec; })}, {"/d/trust", {}}}},
      {"metadata now absent", {{"/d/events.log", std::nullopt}, {"/d/trust", std::nullopt}}},
      {"metadata now present", {{"/d/events.log", meta}, {"/d/trust", meta}}},
      {"one pair more", {{"/d/events.log", meta}, {"/d/trust", std::nullopt}, {"/d/x", {}}}},
      {"one pair less", {{"/d/events.log", meta}}},
      {"empty", {}},
  };
  const Stamp s = Stamp::of(base);
  ASSERT_TRUE(s.known());
  EXPECT_EQ(Stamp::of(StampListing(base)), s);
  for (const auto& [name, listing] : others) EXPECT_NE(Stamp::of(listing), s) << name;
  // A path names one pair, so the order a directory is read in tells nothing: the stamp is
  // made as the directory yields its entries.
  EXPECT_EQ(Stamp::of({{"/d/trust", std::nullopt}, {"/d/events.log", meta}}), s);
  EXPECT_NE(Stamp::of({{"/d/events.log", meta}, {"/d/events.log", meta}, {"/d/trust", {}}}), s)
      << "a pair twice is not the pair once";
  EXPECT_NE(Stamp(), Stamp()) << "an unknown stamp equals nothing, itself included";
  EXPECT_NE(Stamp(), s);
}

// A listing that fails, at once or part way through the archives, makes an unknown stamp: the
// pairs read before it failed are not the directory, and nothing is answered on their strength.
TEST(ConsoleStamp, AListingThatFailsIsUnknown) {
  ostrem_log::testing::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "state");
  for (const char* name : {"events.log", "events.log.1", "events.log.2", "events.log.3"})
    std::ofstream(d / name) << name;
  ASSERT_TRUE(stamp(d).known());
  int listed = 0;
  stamp_testing::set_archive_hook([&](std::string_view) { return ++listed < 3; });
  const Stamp part = stamp(d);
  stamp_testing::set_archive_hook(nullptr);
  EXPECT_EQ(listed, 3) << "two archives visited, the listing failed at the third";
  EXPECT_FALSE(part.known());
  EXPECT_NE(part, part);
  EXPECT_TRUE(stamp(d).known());

  // A "directory" whose log directory cannot be listed at all.
  std::ofstream(d / "file") << "x";
  const Stamp none = stamp(d / "file");
  EXPECT_FALSE(none.known());
  EXPECT_NE(none, stamp(d / "file"));
}

// Callers that ask for a directory's stamp together share one reading of it: those that ask
// while a reading runs take its stamp (each waits at most one reading, however many files the
// directory holds), and a change made while it ran shows from the next reading on.
TEST(ConsoleStamp, SharedByCallersThatAskTogether) {
  ostrem_log::testing::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "trust");
  std::ofstream(d / "events.log") << "x\n";
  std::mutex mu;
  std::condition_variable cv;
  int readings = 0;
  bool release = false;
  stamp_testing::set_listing_hook([&](const fs::path&) {
    std::unique_lock lock(mu);
    ++readings;
    cv.notify_all();
    if (readings == 1) cv.wait(lock, [&] { return release; });  // the first reading is held
  });
  // The held reading begins at 100 s by its caller's clock; the callers that take it ask at 105 s
  // by theirs, and are told when the reading they took began.
  using TimePoint = std::chrono::steady_clock::time_point;
  const TimePoint began = TimePoint(std::chrono::seconds(100));
  const TimePoint asked = TimePoint(std::chrono::seconds(105));
  Stamp first;
  std::thread held([&] { first = stamp_reading(d, [&] { return began; }).stamp; });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return readings == 1; });
  }
  std::ofstream(d / "trust" / "k.pub") << "k";  // after the held reading read the directory
  std::vector<StampReading> later(16);
  std::vector<std::thread> askers;
  for (auto& s : later)
    askers.emplace_back([&s, &d, &asked] { s = stamp_reading(d, [&] { return asked; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them all ask
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  held.join();
  for (auto& t : askers) t.join();
  stamp_testing::set_listing_hook(nullptr);
  EXPECT_EQ(readings, 1) << "the 16 that asked while one was running took its stamp";
  for (const StampReading& s : later) {
    EXPECT_EQ(s.stamp, first) << "the reading they joined";
    EXPECT_EQ(s.began, began) << "what they were given was read as that reading began";
  }
  const Stamp now = stamp(d);
  EXPECT_NE(first, now) << "the held reading was made before the change; the next one sees it";
}

// The stamp of a directory of 60,000 archives is made without a list of them: the heap it takes
// while it reads them stays under what a few hundred entries would cost.
TEST(ConsoleStamp, CostsTheSameWhateverTheFileCount) {
  if (!test_memory::live_heap_bytes()) GTEST_SKIP() << "the allocator does not tell its bytes";
  ostrem_log::testing::TempDir dir(ostrem_log::testing::memory_dir());
  const fs::path d = dir.path();
  fs::create_directories(d / "state");
  ASSERT_EQ(test_memory::write_empty_archives(d, 60000), std::nullopt);
  ASSERT_TRUE(stamp(d).known());  // one-time allocations out of the count
  Stamp a;
  const size_t taken = test_memory::heap_taken_during([&] { a = stamp(d); });
  EXPECT_TRUE(a.known());
  EXPECT_LT(taken, size_t(256) << 10) << "bytes taken while reading 60,000 entries";
  std::ofstream(d / "events.log.00000000000000030000") << "x";  // one archive of them changed
  EXPECT_NE(stamp(d), a);
}

}  // namespace
}  // namespace ostrem_ctl::serve
