#include "connector/state_file.hpp"

#include <gtest/gtest.h>

#include "connector/test_support.hpp"

namespace ostrem_connector::state_file {
namespace {

// The daemon reads every member; the tool reads its four members and ignores the rest. Both read
// the array form and refuse a member given twice and a malformed map.
TEST(StateFile, TheDaemonReadsStrictlyAndTheToolLeniently) {
  struct Case {
    std::string text;
    bool daemon_reads;
    bool tool_reads;
  };
  const Case cases[] = {
      {R"({"versions": {"policy": 3}, "format": 1, "time_floor": 5, "log_hwm": 9})", true, true},
      {R"({"versions": {}, "format": "one", "log_hwm": 9})", false, true},
      {R"({"versions": {}, "unattributed": [1], "log_hwm": 9})", false, true},
      {R"([{"policy": 3}, {}, {}, 1, 5, 9])", true, true},
      {R"([{}, {}, {}, 2, 0, -9])", false, false},
      {R"({"format": 1, "format": 2})", false, false},
      {R"({"log_hwm": 1, "log_hwm": 2})", false, false},
      {R"({"versions": {"policy": -1}})", false, false},
      {R"({"versions": {"a": 1, "a": 2}, "other": true})", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_state(c.text, Reader::Daemon).has_value(), c.daemon_reads) << c.text;
    EXPECT_EQ(read_state(c.text, Reader::Tool).has_value(), c.tool_reads) << c.text;
  }
  auto daemon = read_state(cases[0].text, Reader::Daemon);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->versions, (std::map<std::string, uint64_t>{{"policy", 3}}));
  EXPECT_EQ(daemon->format, 1);
  EXPECT_EQ(daemon->time_floor, 5);
  EXPECT_EQ(daemon->log_hwm, 9u);
  auto tool = read_state(cases[1].text, Reader::Tool);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->format, 0) << "not read by the tool";
  EXPECT_EQ(tool->log_hwm, 9u);
  auto array = read_state(cases[3].text, Reader::Tool);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->versions, (std::map<std::string, uint64_t>{{"policy", 3}}));
  EXPECT_EQ(array->time_floor, 5);
  EXPECT_EQ(array->log_hwm, 9u);
  auto last = read_state(cases[std::size(cases) - 1].text, Reader::Tool);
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

}  // namespace
}  // namespace ostrem_connector::state_file
