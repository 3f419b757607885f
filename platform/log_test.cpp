/*
 * Checks that events written through the log facade reach the installed capture with their field
 * values turned to text, and that nested captures unwind to the outer one.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace ostrem_platform::log {
namespace {

TEST(Log, CaptureKeepsTargetMessageAndFields) {
  ScopedCapture capture;
  warn("a::b", "skipping line", {{"line", 7}, {"error", "bad"}, {"flag", true}});
  auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "a::b");
  EXPECT_EQ(events[0].message, "skipping line");
  ASSERT_NE(events[0].field("line"), nullptr);
  EXPECT_EQ(*events[0].field("line"), "7");
  EXPECT_EQ(*events[0].field("error"), "bad");
  EXPECT_EQ(*events[0].field("flag"), "true");
  EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(Log, ScopedCaptureRestoresThePreviousSink) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    info("t", "inner");
    EXPECT_EQ(inner.sink().events().size(), 1u);
  }
  // The inner capture is gone here, so this event reaches the outer sink; the count of one also
  // shows that the inner event did not.
  info("t", "outer");
  ASSERT_EQ(outer.sink().events().size(), 1u);
  EXPECT_EQ(outer.sink().events()[0].message, "outer");
}

}  // namespace
}  // namespace ostrem_platform::log
