#include "connector/state_file.hpp"

#include <gtest/gtest.h>

namespace ostrem_connector::state_file {
namespace {

// The daemon reads every member and the array form; the tool reads its four members of the
// object form and ignores the rest. Both refuse a member given twice and a malformed map.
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
      {R"([{"policy": 3}, {}, {}, 1, 5, 9])", true, false},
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
  auto last = read_state(cases[std::size(cases) - 1].text, Reader::Tool);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->versions.at("a"), 2u);
}

}  // namespace
}  // namespace ostrem_connector::state_file
