#include "connector/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "connector/test_support.hpp"
#include "log/record.hpp"

namespace ostrem_connector::state_file {
namespace {

// One reading for the daemon and the tool: every member is checked, `format` and `unattributed`
// too (which the tool does not keep), so neither program reads a file the other refuses. The
// array form is read; a member given twice and a malformed map are refused. The causes are the
// JSON reader's, as both programs show them.
TEST(StateFile, EveryMemberIsChecked) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {R"({"versions": {"policy": 3}, "format": 1, "time_floor": 5, "log_hwm": 9})", ""},
      {R"({"versions": {}, "format": "one", "log_hwm": 9})",
       "invalid type: string, expected u8 at line 1 column 32"},
      {R"({"format": 256, "log_hwm": 20})",
       "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"format": "2", "log_hwm": 20})",
       "invalid type: string, expected u8 at line 1 column 14"},
      {R"({"format": -1, "log_hwm": 20})",
       "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {R"({"unattributed": {"policy": -1}, "log_hwm": 20})",
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({"unattributed": [], "log_hwm": 20})",
       "invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"versions": {}, "unattributed": [1], "log_hwm": 9})",
       "invalid type: sequence, expected a map at line 1 column 36"},
      {R"([{"policy": 3}, {}, {}, 1, 5, 9])", ""},
      {R"([{}, {}, {}, 256, 0, 9])",
       "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {R"([{}, {}, {}, 2, 0, -9])",
       "invalid value: integer `-9`, expected u64 at line 1 column 21"},
      {R"({"format": 1, "format": 2})", "duplicate field `format` at line 1 column 22"},
      {R"({"log_hwm": 1, "log_hwm": 2})", "duplicate field `log_hwm` at line 1 column 24"},
      {R"({"versions": {"policy": -1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"versions": {"a": 1, "a": 2}, "other": true})", ""},
  };
  for (const auto& c : cases) {
    auto read = read_state(c.text);
    EXPECT_EQ(read ? std::string() : read.error().message(), c.error) << c.text;
  }
  auto object = read_state(cases[0].text);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->versions, (std::map<std::string, uint64_t>{{"policy", 3}}));
  EXPECT_EQ(object->format, 1);
  EXPECT_EQ(object->time_floor, 5);
  EXPECT_EQ(object->log_hwm, 9u);
  auto array = read_state(cases[8].text);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->versions, (std::map<std::string, uint64_t>{{"policy", 3}}));
  EXPECT_EQ(array->format, 1);
  EXPECT_EQ(array->time_floor, 5);
  EXPECT_EQ(array->log_hwm, 9u);
  auto last = read_state(cases[std::size(cases) - 1].text);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->versions.at("a"), 2u);
}

// A cached bundle is looked up following links; what cannot be looked up counts as absent.
TEST(StateFile, SealedCaches) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*make)(const fs::path& state);
    bool holds;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"other files", [](const fs::path& s) { ostrem_testing::write_file(s / "lock", ""); }, false},
      {"policy", [](const fs::path& s) { ostrem_testing::write_file(s / "policy.ozb", "x"); },
       true},
      {"update", [](const fs::path& s) { ostrem_testing::write_file(s / "update.ozb", "x"); },
       true},
      {"link to a file",
       [](const fs::path& s) {
         ostrem_testing::write_file(s / "elsewhere", "x");
         fs::create_symlink(s / "elsewhere", s / "policy.ozb");
       },
       true},
      {"dangling link",
       [](const fs::path& s) { fs::create_symlink(s / "nowhere", s / "update.ozb"); }, false},
      {"directory", [](const fs::path& s) { fs::create_directory(s / "policy.ozb"); }, true},
  };
  for (const Case& c : cases) {
    ostrem_testing::TempDir dir;
    c.make(dir.path());
    EXPECT_EQ(holds_sealed_caches(dir.path()), c.holds) << c.name;
  }
  EXPECT_FALSE(holds_sealed_caches("/nonexistent/state"));
}

// Whether a directory without its state file shows earlier use, so that the daemon refuses to
// start and the tool leaves the count unknown: sealed caches, the event log even empty (links
// followed), or an archive of it alone. A `state/` holding only its lock, or an empty one, shows
// nothing by itself.
TEST(StateFile, EarlierUse) {
  namespace fs = std::filesystem;
  using ostrem_testing::write_file;
  struct Case {
    const char* name;
    void (*make)(const fs::path& data);
    bool used;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"empty state/", [](const fs::path& d) { fs::create_directory(d / "state"); }, false},
      {"state/ with its lock",
       [](const fs::path& d) {
         fs::create_directory(d / "state");
         write_file(d / "state" / "lock", "");
       },
       false},
      {"base file alone", [](const fs::path& d) { write_file(d / "events.base.json", "{}"); },
       false},
      {"cached policy",
       [](const fs::path& d) {
         fs::create_directory(d / "state");
         write_file(d / "state" / "policy.ozb", "x");
       },
       true},
      {"empty log", [](const fs::path& d) { write_file(d / "events.log", ""); }, true},
      {"log as a link",
       [](const fs::path& d) {
         write_file(d / "elsewhere", "");
         fs::create_symlink(d / "elsewhere", d / "events.log");
       },
       true},
      {"dangling link as the log",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "events.log"); }, false},
      {"only an archive",
       [](const fs::path& d) { write_file(d / "events.log.00000000000000000010", ""); }, true},
  };
  for (const Case& c : cases) {
    ostrem_testing::TempDir dir;
    c.make(dir.path());
    EXPECT_EQ(shows_earlier_use(dir.path()), c.used) << c.name;
  }
}

// A directory whose archives cannot be listed may hold some: its missing state file is taken as
// lost, never as not yet written. Here the listing fails for a user who may pass through the
// directory but not read it (no log in sight), for a path that is a file, and for a link loop.
TEST(StateFile, ADirectoryThatCannotBeListedShowsEarlierUse) {
  namespace fs = std::filesystem;
  ostrem_testing::TempDir dir;
  const fs::path unlistable = dir / "unlistable";
  fs::create_directory(unlistable);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(unlistable.c_str(), 0311);
  const int status = ostrem_testing::in_child([&] {
    if (!ostrem_testing::become_nobody()) return 10;
    if (ostrem_log::archives(unlistable / "events.log")) return 11;  // listed after all
    return shows_earlier_use(unlistable) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  ::chmod(unlistable.c_str(), 0700);
  EXPECT_FALSE(shows_earlier_use(unlistable)) << "listed, it is empty";

  ostrem_testing::write_file(dir / "file", "");
  EXPECT_TRUE(shows_earlier_use(dir / "file"));
  fs::create_directory_symlink(dir / "loop", dir / "loop");
  EXPECT_TRUE(shows_earlier_use(dir / "loop"));
}

}  // namespace
}  // namespace ostrem_connector::state_file
