// The log our writer produces, checked by an independent Python recomputation: the lines are
// Python's compact JSON of the same values and the hashes are hashlib's.

#include <cstdio>

#include <gtest/gtest.h>

#include "log/test_support.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"

namespace ostrem_log {
namespace {

namespace fs = std::filesystem;
using testing::event_at;
using testing::TempDir;

// Returns what the command wrote to standard output. A non-zero status is appended to the text, so
// a failed command cannot compare equal to the expected output. The number is the raw wait status
// from pclose, not the exit code: exit code 1 shows as 256.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) out += " [exit " + std::to_string(status) + "]";
  return out;
}

TEST(PythonCheck, ChainAndLinesMatchAnIndependentRecomputation) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  const uint64_t len = testing::line_length(0, event_at(1));
  // The limits are multiples of one measured line, so the nine events below are enough to cause a
  // prune whatever the exact line length is.
  EventLog log(active, GENESIS, 0, 3 * len, Retention{std::nullopt, 6 * len}, std::nullopt);

  std::vector<ostrem_proto::EnforcementEvent> events;
  for (int i = 0; i < 7; ++i) events.push_back(event_at(1700000000 + i, "/usr/bin/t" + std::to_string(i)));
  // Holds what JSON writers tend to escape differently: backslashes, quotes, a tab, a control
  // byte, DEL, U+2028 and a character beyond 16 bits. The time is negative, and the policy version
  // below exceeds the signed 64-bit range.
  auto odd = event_at(-3, "C:\\Users\\\xC3\xA9ric\\\"x\"\t\x01\x7f \xE2\x80\xA8 \xF0\x9F\x98\x80");
  odd.subject.publisher = "Developer ID Application: \xE5\x90\x8D\xE5\x89\x8D (TEAM)";
  odd.decision = ostrem_proto::Decision::Deny;
  odd.enforced = true;
  odd.reason = ostrem_proto::Reason::DenyRule;
  odd.mode = ostrem_proto::Mode::Enforce;
  odd.policy_version = UINT64_MAX;
  odd.image = ostrem_proto::ImageEvidence{std::nullopt, -1, true, "unreadable", true};
  events.push_back(odd);
  auto notice = event_at(1700000100, "<observer>eslogger");
  notice.image = ostrem_proto::ImageEvidence{};
  notice.image->unidentified = "observer_gap:kernel_dropped=1,queue_dropped=0,malformed=2";
  events.push_back(notice);
  for (const auto& e : events) ASSERT_TRUE(log.append(e));

  // A base file must exist, so that the recomputation has to start from a checkpoint and not from
  // GENESIS.
  ASSERT_TRUE(load_base(active).value()) << "the log should have been pruned once";
  auto walk = verify_log(active);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  // The script can compare only lines still on disk. Had the odd event or the checkpoint record
  // been pruned, the final comparison would pass without having covered them.
  std::string retained;
  auto segs = segments(active);
  ASSERT_TRUE(segs);
  for (const auto& s : *segs) retained += testing::read_file(s.path(active));
  EXPECT_NE(retained.find("\xE5\x90\x8D"), std::string::npos);  // the odd event is retained
  EXPECT_NE(retained.find("{\"checkpoint\":"), std::string::npos);

  const std::string script = std::string(OSTREM_SOURCE_DIR) + "/log/testdata/check_chain.py";
  EXPECT_EQ(run("/usr/bin/python3 " + script + " " + active.string()),
            std::to_string(walk->records) + " " + hex_lower(walk->end.head) + "\n");
}

}  // namespace
}  // namespace ostrem_log
