/*
 * Drives the store against real temporary directories and checks modes, links, error texts and the
 * exact bytes of replay.json. The cases go from opening and refusing, through floors and atomic
 * writes, to the accepted forms of the state file and the time floor. Several cases delete
 * replay.json and look for it afterwards, since a persist would bring it back. A case that opens
 * the same directory again as writer must first drop the earlier store, because its lock lives as
 * long as the object.
 */
#include "enforcer/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>

#include "connector/test_support.hpp"
#include "platform/log.hpp"

namespace ostrem_enforcer::store {
namespace {

using ostrem_testing::mode_of;
using ostrem_testing::read_file;
using ostrem_testing::TempDir;
using ostrem_testing::write_file;

// Fills all 32 bytes with `b`, so the hex form is easy to write by hand: key_of(0xaa) becomes 64
// times 'a'.
PublicKey key_of(uint8_t b) {
  PublicKey k{};
  k.fill(b);
  return k;
}

// Uses lstat, so a link is described itself and not its target. The result is not checked; a
// missing path gives the zeroed struct.
struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// The parent directory is missing too, so this also covers the creation of the whole path.
TEST(StoreOpen, FreshDirectoryGetsPrivateStateAndNoStateFile) {
  TempDir tmp;
  const auto data = tmp / "nested" / "data";
  auto s = Store::open_inner(data, true, std::nullopt);
  ASSERT_TRUE(s) << s.error().one_line();
  PersistState fresh;
  // No file was read, yet the format is 2: the default 0 goes through the migration, which has
  // nothing to move.
  fresh.format = 2;
  EXPECT_EQ(s->state, fresh);
  EXPECT_EQ(s->state_dir, data / "state");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "state"), 0700u);
  EXPECT_EQ(mode_of(data / "state" / "lock"), 0600u);
  // Opening does not persist, so the file appears only with the first write.
  EXPECT_FALSE(std::filesystem::exists(data / "state" / "replay.json"));
  for (auto kind : {DocKind::Policy, DocKind::Package}) EXPECT_EQ(s->floor(kind), 0u);
}

// The missing data directory is no error for a reader: the read ends in ENOENT and nothing shows
// earlier use, so it gets the default state.
TEST(StoreOpen, AReaderCreatesNothing) {
  TempDir tmp;
  auto s = Store::open_inner(tmp / "data", false, std::nullopt);
  ASSERT_TRUE(s) << s.error().one_line();
  EXPECT_FALSE(s->is_writer());
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

TEST(StoreOpen, MissingStateFileWithEarlierUseRefusesToStart) {
  // Each file alone is enough to show earlier use: a cached bundle, the active log or an archived
  // log.
  const char* cases[] = {"state/policy.ozb", "state/update.ozb", "events.log",
                         "events.log.00000000000000000007"};
  // Both roles share the check, so a reader does not report zero floors where a writer would
  // refuse to start.
  for (bool writer : {true, false}) {
    for (const char* planted : cases) {
      SCOPED_TRACE(testing::Message() << planted << (writer ? " writer" : " reader"));
      TempDir tmp;
      const auto data = tmp / "data";
      std::filesystem::create_directories(data / "state");
      write_file(data / planted, "");  // even empty
      auto s = Store::open_inner(data, writer, std::nullopt);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(),
                "state file " + (data / "state" / "replay.json").string() +
                    " is missing but sealed caches or the event log exist; refusing to start "
                    "(fail-closed) - the rollback and log-truncation floors cannot be rebuilt, "
                    "investigate tampering");
    }
  }
}

// Something is present at the path in each case, so the result must be a "read" error with its
// cause and not the message for a missing file.
TEST(StoreOpen, UnreadableStateFileIsAReadError) {
  TempDir tmp;
  const auto data = tmp / "data";
  const auto state = data / "state" / "replay.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string cause;
  };
  // The link fails in the open itself with ELOOP, which is 40 on Linux, whatever its target holds.
  // The directory opens read-only and is stopped by the regular-file check.
  const Case cases[] = {
      {"symlink", [&] { std::filesystem::create_symlink("/etc/hostname", state); },
       "Too many levels of symbolic links (os error 40)"},
      {"directory", [&] { std::filesystem::create_directory(state); },
       state.string() + " is not a regular file"},
      {"oversized",
       [&] {
         write_file(state, "");
         // One byte over the cap is the smallest refused size. Growing an empty file this way
         // avoids writing 16 MiB of data.
         std::filesystem::resize_file(state, STATE_CAP + 1);
       },
       state.string() + " is over the 16777216-byte state cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected causes contain the path, so all cases use the same one and the tree is rebuilt
    // for each.
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data / "state");
    c.plant();
    for (bool writer : {true, false}) {
      auto s = Store::open_inner(data, writer, std::nullopt);
      ASSERT_FALSE(s);
      // The chain runs from the outer context to the cause, so this also fixes that the context is
      // added exactly once.
      EXPECT_EQ(s.error().chain(), (std::vector<std::string>{"read " + state.string(), c.cause}));
    }
  }
}

TEST(StoreOpen, ALinkedDataDirectoryIsFollowedOnlyWithoutAReaderGroup) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "data");
  // With a reader group the link is refused, naming the cause, before anything is created.
  auto shared = Store::open_inner(tmp / "data", true, 4242);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(),
            (tmp / "data").string() +
                " is a symlink; refusing (a data directory shared with a reader group is never "
                "reached through a link: give its real path)");
  // The refusal comes at the first open, ahead of creating state/ and of any group change, so this
  // part needs no root.
  EXPECT_FALSE(std::filesystem::exists(tmp / "real" / "state"));

  // Without one it is followed once: the state, the lock and the modes land in the target.
  {
    auto s = Store::open_inner(tmp / "data", true, std::nullopt);
    ASSERT_TRUE(s) << s.error().one_line();
    EXPECT_TRUE(std::filesystem::exists(tmp / "real" / "state" / "lock"));
    // The mode is set through the open descriptor and so lands on the target directory, not on the
    // link.
    EXPECT_EQ(mode_of(tmp / "real"), 0700u);
    // Writes through the kept state/ descriptor, which leads to the real directory.
    ASSERT_TRUE(s->persist());
    EXPECT_TRUE(std::filesystem::exists(tmp / "real" / "state" / "replay.json"));
    // The lock taken through the link holds against the real path too.
    auto second = Store::open_inner(tmp / "real", true, std::nullopt);
    // An flock belongs to the open file description, not to the process, so a second open
    // conflicts even within this one process.
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("is held by another"), std::string::npos);
  }
  // A reader follows a linked data directory as a writer without a group does, and it takes no
  // lock.
  auto reader = Store::open_inner(tmp / "data", false, std::nullopt);
  EXPECT_TRUE(reader) << reader.error().one_line();
}

TEST(StoreOpen, LinksInPlaceOfTheStateDirectoryAndTheLockAreRefused) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "real" / "state");
  std::filesystem::create_directories(tmp / "d2");
  std::filesystem::create_directory_symlink(tmp / "real" / "state", tmp / "d2" / "state");
  // Unlike the data directory, state/ is refused as a link with and without a reader group. The
  // refusal precedes any change of group, so 4242 need not exist.
  for (std::optional<uint32_t> group : {std::optional<uint32_t>(), std::optional<uint32_t>(4242)}) {
    auto t = Store::open_inner(tmp / "d2", true, group);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(),
              (tmp / "d2" / "state").string() +
                  " is a symlink; refusing (the state directory must be a real directory)");
    // The lock would be the first file created in state/; its absence shows that the linked
    // directory was not used.
    EXPECT_FALSE(std::filesystem::exists(tmp / "real" / "state" / "lock"));
  }
  // The reader (`verify-log`) refuses it too, whatever the linked directory holds.
  for (bool with_file : {false, true}) {
    // The file stays after the loop; the reader that goes through d4 below finds its log_hwm of
    // 10.
    if (with_file) write_file(tmp / "real" / "state" / "replay.json", "{\"log_hwm\": 10}");
    auto r = Store::open_inner(tmp / "d2", false, std::nullopt);
    ASSERT_FALSE(r) << "with a state file " << with_file;
    EXPECT_EQ(r.error().message(),
              (tmp / "d2" / "state").string() +
                  " is a symlink; refusing (the state directory must be a real directory)");
  }
  // Through a linked data directory the reader reads the real state/, as the writer does.
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "d4");
  auto through = Store::open_inner(tmp / "d4", false, std::nullopt);
  ASSERT_TRUE(through) << through.error().one_line();
  EXPECT_EQ(through->state.log_hwm, 10u);

  std::filesystem::create_directories(tmp / "d3" / "state");
  // The target does not exist, so an open with O_CREAT that followed the link would create it. The
  // last check of this test looks for exactly that.
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "d3" / "state" / "lock");
  auto u = Store::open_inner(tmp / "d3", true, std::nullopt);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "open " + (tmp / "d3" / "state" / "lock").string());
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
}

TEST(StoreOpen, ASecondWriterIsRefusedWhileAReaderStillOpens) {
  TempDir tmp;
  const auto data = tmp / "data";
  auto first = Store::open_inner(data, true, std::nullopt);
  ASSERT_TRUE(first);
  const std::string want = (data / "state" / "lock").string() +
                           " is held by another ostrem-enforcer process; refusing a second "
                           "writer (for a read-only view use `ostrem-ctl status --data <dir>`)";
  // The status tells which step failed: 1 when the second writer got in, 2 for a wrong message, 3
  // when the reader was refused.
  int status = ostrem_testing::in_child([&] {
    auto second = Store::open_inner(data, true, std::nullopt);
    if (second) return 1;
    if (second.error().message() != want) return 2;
    return Store::open_inner(data, false, std::nullopt) ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  // Closing the store releases the lock.
  first = std::unexpected(ostrem_platform::Error("closed"));
  EXPECT_EQ(ostrem_testing::in_child([&] { return Store::open_inner(data, true, {}) ? 0 : 1; }), 0);
}

// A descriptor that survived into a child would keep the lock held after the store is closed,
// since the flock lasts until its last copy is closed.
TEST(StoreOpen, NoChildProcessInheritsTheLockOrTheDirectories) {
  TempDir tmp;
  auto s = Store::open_inner(tmp / "data", true, std::nullopt);
  ASSERT_TRUE(s);
  // The shell lists the targets of its own descriptors. One inherited from the store would show a
  // path below the data directory.
  FILE* p = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out.find((tmp / "data").string()), std::string::npos) << out;
}

TEST(StoreOpen, ReaderGroupSharesTheDirectoryAndTheLogFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group to any gid needs root";
  TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data / "state");
  const uint32_t gid = 4242;
  // Archives are recognised with a short number as well as with twenty digits, so events.log.9
  // must be shared too.
  for (auto name :
       {"events.log", "events.log.00000000000000000005", "events.log.9", "events.base.json"}) {
    write_file(data / name, "x");
    ::chmod((data / name).c_str(), 0600);
  }
  write_file(data / "other.txt", "x");
  ::chmod((data / "other.txt").c_str(), 0600);
  write_file(data / "state" / "replay.json", "");  // keep the opening going past the check
  auto s = Store::open_inner(data, true, gid);
  ASSERT_FALSE(s);  // the empty state file is corrupt, but sharing ran first
  EXPECT_EQ(stat_of(data).st_gid, gid);
  EXPECT_EQ(mode_of(data), 0750u);
  for (auto name :
       {"events.log", "events.log.00000000000000000005", "events.log.9", "events.base.json"}) {
    EXPECT_EQ(stat_of(data / name).st_gid, gid) << name;
    EXPECT_EQ(mode_of(data / name), 0640u) << name;
  }
  // Sharing works from a list of log files, not from the directory's contents, so an unrelated
  // file keeps its mode.
  EXPECT_EQ(mode_of(data / "other.txt"), 0600u);
  // The group can enter the data directory but not state/, where the floors and the lock are.
  EXPECT_EQ(mode_of(data / "state"), 0700u);

  // Already shared: nothing is changed (the change time stays).
  const auto before = stat_of(data / "events.log").st_ctim;
  (void)Store::open_inner(data, true, gid);
  // Setting the same group or mode again would still move the change time, so equal times down to
  // the nanosecond point to neither call being made.
  const auto after = stat_of(data / "events.log").st_ctim;
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
}

// The two files differ on purpose: events.log is listed only when it is a regular file, while
// events.base.json is always opened and a link there is an error.
TEST(StoreOpen, ReaderGroupRefusesALinkedBaseFileButLeavesALinkedActiveLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group to any gid needs root";
  TempDir tmp, outside;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data);
  write_file(outside / "target", "x");
  ::chmod((outside / "target").c_str(), 0600);
  std::filesystem::create_symlink(outside / "target", data / "events.log");
  // events.log as a link counts as earlier use, so the opening ends at the state check.
  auto s = Store::open_inner(data, true, 4242);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().find("is missing") != std::string::npos) << s.error().message();
  // The link was passed over, so the file outside keeps both its mode and its group.
  EXPECT_EQ(mode_of(outside / "target"), 0600u);
  EXPECT_NE(stat_of(outside / "target").st_gid, 4242u);

  // With the active log gone, only the linked base file is left. Sharing runs before the state
  // check, so the error now comes from opening that file.
  std::filesystem::remove(data / "events.log");
  std::filesystem::create_symlink(outside / "target", data / "events.base.json");
  auto t = Store::open_inner(data, true, 4242);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "open " + (data / "events.base.json").string());
  EXPECT_EQ(mode_of(outside / "target"), 0600u);
}

TEST(StoreWrite, WriteAtomicReplacesDurablyWithPrivateMode) {
  TempDir tmp;
  auto s = Store::open_inner(tmp / "data", true, std::nullopt);
  ASSERT_TRUE(s);
  const auto dir = tmp / "data" / "state";
  ASSERT_TRUE(s->write_atomic("policy.ozb", "one"));
  // The second write replaces an existing file and creates the temporary name anew, which works
  // only because the first rename moved it away.
  ASSERT_TRUE(s->write_atomic("policy.ozb", "two"));
  EXPECT_EQ(read_file(dir / "policy.ozb"), "two");
  EXPECT_EQ(mode_of(dir / "policy.ozb"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / ".policy.ozb.tmp"));

  // A stale temporary file planted as a link is removed, never followed.
  TempDir outside;
  // The link dangles, so writing through it would show up as a new `victim` file.
  std::filesystem::create_symlink(outside / "victim", dir / ".update.ozb.tmp");
  ASSERT_TRUE(s->write_atomic("update.ozb", "u"));
  EXPECT_FALSE(std::filesystem::exists(outside / "victim"));
  EXPECT_EQ(read_file(dir / "update.ozb"), "u");
}

TEST(StoreFloors, SignerKeysAndLegacyFloors) {
  TempDir tmp;
  auto s = Store::open_inner(tmp / "data", true, std::nullopt);
  ASSERT_TRUE(s);
  auto& st = s->state;
  const std::string upper(64, 'A');
  // The entries with 100 must not count: two have keys that do not decode to 32 bytes, and the
  // last belongs to another prefix. Counting any of the first three wrongly would lift the policy
  // floor to 100.
  st.signers = {
      {"policy:" + upper, 4},                   // upper case counts
      {"policy:abc", 100},                      // three digits: not a key
      {"policy:" + std::string(62, 'a'), 100},  // 31 bytes: not a key
      {"package:" + std::string(64, 'b'), 6},
      {"policyx:" + std::string(64, 'a'), 100},
  };
  st.unattributed = {{"policy", 3}};
  // The larger of the legacy floor 3 and the signer's 4.
  EXPECT_EQ(s->floor(DocKind::Policy), 4u);
  EXPECT_EQ(s->floor(DocKind::Package), 6u);

  // Lower-case form is always written; the upper-case entry stays separate.
  ASSERT_TRUE(s->set_floor(DocKind::Policy, key_of(0xaa), 5));
  // key_of(0xaa) stands for the same bytes as the upper-case entry, but the map compares text, so
  // a second entry appears.
  EXPECT_EQ(st.signers.at("policy:" + std::string(64, 'a')), 5u);
  EXPECT_EQ(st.signers.at("policy:" + upper), 4u);
  // Both spellings decode to a key, so the result is the largest of 3, 4 and 5.
  EXPECT_EQ(s->floor(DocKind::Policy), 5u);

  // Not higher, or 0 for a new key: nothing is written.
  std::filesystem::remove(s->state_dir / "replay.json");
  ASSERT_TRUE(s->set_floor(DocKind::Policy, key_of(0xaa), 5));
  ASSERT_TRUE(s->set_floor(DocKind::Policy, key_of(0xaa), 2));
  ASSERT_TRUE(s->set_floor(DocKind::Policy, key_of(0x01), 0));
  EXPECT_FALSE(std::filesystem::exists(s->state_dir / "replay.json"));
  // Version 0 returns before the map is indexed, so no empty entry is left for the new signer.
  EXPECT_EQ(st.signers.count(Store::signer_key(DocKind::Policy, key_of(0x01))), 0u);

  // Legacy floor moves onto a signer that keeps its higher floor.
  st.unattributed = {{"policy", 7}};
  st.signers[Store::signer_key(DocKind::Policy, key_of(0x02))] = 9;
  ASSERT_TRUE(s->attribute_legacy_floor(DocKind::Policy, key_of(0x02)));
  // The signer keeps 9, the larger of 9 and 7; overwriting with the legacy value would lower its
  // floor.
  EXPECT_EQ(st.signers.at(Store::signer_key(DocKind::Policy, key_of(0x02))), 9u);
  EXPECT_TRUE(st.unattributed.empty());
  EXPECT_TRUE(std::filesystem::exists(s->state_dir / "replay.json"));
  // Without a legacy floor: nothing is written.
  std::filesystem::remove(s->state_dir / "replay.json");
  // `unattributed` is empty by now, so the call returns before it reaches persist.
  ASSERT_TRUE(s->attribute_legacy_floor(DocKind::Package, key_of(0x02)));
  EXPECT_FALSE(std::filesystem::exists(s->state_dir / "replay.json"));
}

TEST(StoreWrite, PersistWritesTheExactStateFile) {
  TempDir tmp;
  auto s = Store::open_inner(tmp / "data", true, std::nullopt);
  ASSERT_TRUE(s);
  const auto file = tmp / "data" / "state" / "replay.json";
  ASSERT_TRUE(s->persist());
  // Compares every byte: the two maps that may be left out are absent, `versions` stays although
  // empty, and no line feed ends the text.
  EXPECT_EQ(read_file(file),
            "{\n  \"versions\": {},\n  \"format\": 2,\n  \"time_floor\": 0,\n  \"log_hwm\": 0\n}");
  EXPECT_EQ(mode_of(file), 0600u);

  s->state.time_floor = -5;
  // The largest 64-bit value must be written digit by digit; a detour through a floating-point
  // number would round it.
  s->state.log_hwm = 18446744073709551615ull;
  s->state.versions = {{"policy", 9}};  // a summary only: recomputed, so dropped here
  s->state.unattributed = {{"package", 3}};
  // This one call persists all the fields set above. The summary then shows policy 12 from the
  // signer and package 3 from the legacy floor.
  ASSERT_TRUE(s->set_floor(DocKind::Policy, key_of(0xab), 12));
  std::string ab;
  // key_of(0xab) in hex is "ab" repeated 32 times.
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"versions\": {\n"
            "    \"package\": 3,\n"
            "    \"policy\": 12\n"
            "  },\n"
            "  \"signers\": {\n"
            "    \"policy:" +
                ab +
                "\": 12\n"
                "  },\n"
                "  \"unattributed\": {\n"
                "    \"package\": 3\n"
                "  },\n"
                "  \"format\": 2,\n"
                "  \"time_floor\": -5,\n"
                "  \"log_hwm\": 18446744073709551615\n"
                "}");
}

}  // namespace
}  // namespace ostrem_enforcer::store

namespace ostrem_enforcer::store {
namespace {

using ostrem_testing::read_file;
using ostrem_testing::TempDir;
using ostrem_testing::write_file;

// Opens a writer store over a data directory whose state file holds `text`.
Result<Store> open_with_state(const TempDir& tmp, std::string_view text) {
  std::filesystem::create_directories(tmp / "data" / "state");
  write_file(tmp / "data" / "state" / "replay.json", text);
  return Store::open_inner(tmp / "data", true, std::nullopt);
}

TEST(StateFile, CorruptFilesRefuseToStart) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // An empty reason means that only the frame of the message and a position are checked. The cases
  // cover broken text, a repeated member, numbers out of range, wrong types and an array with one
  // value too many.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"log_hwm": 1, "log_hwm": 2})", "duplicate field `log_hwm` at line 1 column 24"},
      {R"({"log_hwm": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"format": 256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"versions": {"policy": -5}})", ""},
      {R"({"signers": []})", ""},
      {R"("text")", "invalid type: string, expected struct PersistState at line 1 column 6"},
      {"[{}, {}, {}, 2, 0, 0, 0]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir tmp;
    auto s = open_with_state(tmp, c.text);
    ASSERT_FALSE(s);
    const std::string path = (tmp / "data" / "state" / "replay.json").string();
    const std::string& msg = s.error().message();
    EXPECT_TRUE(msg.starts_with("state file " + path + " is corrupt (")) << msg;
    EXPECT_TRUE(msg.ends_with("); refusing to start (fail-closed) \u2013 investigate tampering"))
        << msg;
    // The reader's position must survive inside the longer message, as it tells an operator where
    // the file is damaged.
    EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    if (*c.reason) {
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
    // A reader (verify-log) is refused the same way.
    EXPECT_FALSE(Store::open_inner(tmp / "data", false, std::nullopt));
  }
}

TEST(StateFile, AcceptedForms) {
  const std::string key64(64, 'c');
  struct Case {
    std::string text;
    PersistState want;
  };
  // The members come in another order, with blanks around the object and an unknown nested member,
  // and none of this may change the result.
  PersistState full;
  full.signers = {{"policy:" + key64, 4}};
  full.format = 2;
  full.time_floor = -3;
  full.log_hwm = 7;
  // The array stops after two values, so the format defaults to 0 and the migration runs. The
  // malformed signer key "package:x" is kept in the map although it adds nothing to a floor.
  PersistState from_array;
  from_array.signers = {{"package:x", 1}};
  from_array.unattributed = {{"policy", 2}};  // migrated from `versions`
  from_array.format = 2;
  const Case cases[] = {
      {" {\"log_hwm\": 7, \"time_floor\": -3, \"format\": 2, \"signers\": {\"policy:" + key64 +
           "\": 4}, \"extra\": [1, {\"deep\": null}]}\n",
       full},
      {R"([{"policy": 2}, {"package:x": 1}])", from_array},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir tmp;
    auto s = open_with_state(tmp, c.text);
    ASSERT_TRUE(s) << s.error().one_line();
    EXPECT_EQ(s->state, c.want);
  }
}

TEST(StateFile, LegacyFormatIsMigratedAndRewrittenAtTheNextPersist) {
  TempDir tmp;
  // A file without `format` counts as format 0, which is below 2 and so gets migrated.
  auto s = open_with_state(tmp, R"({"versions": {"policy": 5}})");
  ASSERT_TRUE(s) << s.error().one_line();
  EXPECT_TRUE(s->state.versions.empty());
  EXPECT_EQ(s->state.unattributed, (std::map<std::string, uint64_t>{{"policy", 5}}));
  EXPECT_EQ(s->state.format, 2);
  EXPECT_EQ(s->floor(DocKind::Policy), 5u);
  // Nothing is written until the next persist.
  EXPECT_EQ(read_file(tmp / "data" / "state" / "replay.json"), R"({"versions": {"policy": 5}})");
  ASSERT_TRUE(s->persist());
  // The 5 now stands twice: in `unattributed`, where floors are read from, and in `versions`,
  // which persist recomputed from it.
  EXPECT_EQ(read_file(tmp / "data" / "state" / "replay.json"),
            "{\n  \"versions\": {\n    \"policy\": 5\n  },\n  \"unattributed\": {\n    "
            "\"policy\": 5\n  },\n  \"format\": 2,\n  \"time_floor\": 0,\n  \"log_hwm\": 0\n}");
}

TEST(StateFile, SummaryIsNotASourceOfFloorsInTheCurrentFormat) {
  TempDir tmp;
  // At format 2 nothing is migrated, so the 9 in `versions` reaches neither `unattributed` nor a
  // floor.
  auto s = open_with_state(tmp, R"({"versions": {"policy": 9}, "format": 2, "future": true})");
  ASSERT_TRUE(s) << s.error().one_line();
  EXPECT_EQ(s->floor(DocKind::Policy), 0u);
  ASSERT_TRUE(s->persist());
  // The computed floor is 0, so persist erases the entry; the unknown member is not written back
  // either.
  EXPECT_EQ(read_file(tmp / "data" / "state" / "replay.json"),
            "{\n  \"versions\": {},\n  \"format\": 2,\n  \"time_floor\": 0,\n  \"log_hwm\": 0\n}");

  TempDir later;
  // 7 is not below 2, so the migration is skipped and the number is not lowered.
  auto f = open_with_state(later, R"({"format": 7})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->state.format, 7);  // a newer format is kept as it is
}

TEST(StateFile, WrittenStateReadsBackTheSame) {
  TempDir tmp;
  auto s = Store::open_inner(tmp / "data", true, std::nullopt);
  ASSERT_TRUE(s);
  // Covers the ends of the ranges, plus an entry whose key is malformed and whose floor is 0: the
  // maps must come back unfiltered.
  s->state.signers = {{"policy:" + std::string(64, 'e'), UINT64_MAX}, {"package:zz", 0}};
  s->state.unattributed = {{"package", 1}};
  s->state.time_floor = INT64_MIN;
  s->state.log_hwm = 256;
  ASSERT_TRUE(s->persist());
  // Copied after persist, which also fills `versions` in memory, here with policy UINT64_MAX and
  // package 1. A copy made earlier would not equal what is read back.
  const PersistState written = s->state;
  // Replacing the value destroys the store and frees its lock; without this the next opening would
  // be refused as a second writer.
  s = std::unexpected(ostrem_platform::Error("closed"));
  auto again = Store::open_inner(tmp / "data", true, std::nullopt);
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_EQ(again->state, written);
}

}  // namespace
}  // namespace ostrem_enforcer::store

namespace ostrem_enforcer::store {
namespace {

TEST(StoreTime, TheTimeFloorOnlyMovesForward) {
  ostrem_testing::TempDir tmp;
  auto s = Store::open_inner(tmp / "data", true, std::nullopt);
  ASSERT_TRUE(s);
  const auto file = tmp / "data" / "state" / "replay.json";
  // 2000 is above the initial floor 0, so it is returned, becomes the floor and is written at
  // once.
  EXPECT_EQ(s->effective_now(2000), 2000);
  EXPECT_EQ(s->state.time_floor, 2000);
  EXPECT_NE(ostrem_testing::read_file(file).find("\"time_floor\": 2000"), std::string::npos);
  std::filesystem::remove(file);
  // The clock stood still or went back: the floor is the time, nothing is written.
  EXPECT_EQ(s->effective_now(2000), 2000);
  // 1000 is below the floor of 2000, so the caller gets 2000 and time does not run backwards.
  EXPECT_EQ(s->effective_now(1000), 2000);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(StoreTime, AFailedPersistIsLoggedAndTheFloorKeptInMemory) {
  ostrem_testing::TempDir tmp;
  auto s = Store::open_inner(tmp / "data", true, std::nullopt);
  ASSERT_TRUE(s);
  // A directory in place of the state file makes the rename fail.
  std::filesystem::create_directory(tmp / "data" / "state" / "replay.json");
  ostrem_platform::log::ScopedCapture capture;
  // The temporary file is written, but it cannot be renamed over a directory. The error goes to
  // the log and not to the caller, who still gets the new time.
  EXPECT_EQ(s->effective_now(3000), 3000);
  // The raised floor must stay in memory, or a clock set back to 2500 would be accepted after the
  // failed write.
  EXPECT_EQ(s->state.time_floor, 3000);
  auto events = capture.sink().with_message(
      "failed to persist monotonic time floor; clock-rollback protection is degraded until "
      "state is writable again");
  // The failure is reported once, with the system's error in a field of its own so that the
  // message text stays constant.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ostrem_enforcer::store");
  EXPECT_EQ(events[0].level, ostrem_platform::log::Level::Error);
  EXPECT_NE(events[0].field("error"), nullptr);
}

}  // namespace
}  // namespace ostrem_enforcer::store
