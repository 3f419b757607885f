#include "ctl/replay_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "testing/support.hpp"

namespace ostrem_ctl::status {
namespace {

using ostrem_tests::Output;
using ostrem_tests::run;
using ostrem_tests::TempDir;
using ostrem_tests::write_file;

// The values the outside tools check: a spread over years 1 to 9999 and the edges.
std::vector<int64_t> sample_seconds() {
  const int64_t first = -62135596800;  // 0001-01-01 00:00:00
  const int64_t last = 253402300799;   // 9999-12-31 23:59:59
  std::vector<int64_t> out = {first,        last,       -1,         0,          1,
                              59,           86399,      86400,      -86400,     -86401,
                              951782400,    // 2000-02-29
                              951868799,    // 2000-02-29 23:59:59
                              4107542400,   // 2100-03-01
                              4107542399,   // 2100-02-28 23:59:59
                              -2203891200,  // 1900-03-01
                              68169600,     // 1972-02-29
                              -11644473600, 2147483647, 2147483648, -2147483648};
  const int64_t step = (last - first) / 1999;
  for (int64_t v = first; v <= last; v += step) out.push_back(v + (v % 7919));
  return out;
}

std::string lines_of(const std::vector<int64_t>& values, std::string_view prefix) {
  std::string text;
  for (int64_t v : values) text += fmt::format("{}{}\n", prefix, v);
  return text;
}

// The outside tool's lines, one per value, against fmt_ts.
void expect_times(const Output& o, const std::vector<int64_t>& values) {
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  for (int64_t v : values) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(fmt_ts(v), want) << v;
  }
}

TEST(FmtTs, AgreesWithGnuDate) {
  if (access("/usr/bin/date", X_OK) != 0) GTEST_SKIP() << "GNU date is not installed";
  TempDir dir;
  auto values = sample_seconds();
  ostrem_tests::write_file(dir / "in", lines_of(values, "@"));
  Output o = run({"/usr/bin/date", "-u", "-f", (dir / "in").string(), "+%4Y-%m-%d %H:%M:%S UTC"});
  expect_times(o, values);
}

// Python's datetime covers years 1 to 9999; beyond them the value is moved by whole 400-year
// cycles (which repeat the calendar exactly) and the year moved back, so the extremes of the
// 64-bit range are checked too.
TEST(FmtTs, AgreesWithPythonOverTheWholeRange) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  auto values = sample_seconds();
  for (int64_t v : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, int64_t{-62135596801},
                    int64_t{253402300800}}) {
    values.push_back(v);
  }
  TempDir dir;
  write_file(dir / "in", lines_of(values, ""));
  write_file(dir / "check.py", R"(import datetime, sys
CYCLE = 146097 * 86400
for line in open(sys.argv[1]):
    n = int(line)
    k = 0
    if n < -62135596800:
        c = (-62135596800 - n) // CYCLE + 1
        n += c * CYCLE; k -= 400 * c
    if n > 253402300799:
        c = (n - 253402300799) // CYCLE + 1
        n -= c * CYCLE; k += 400 * c
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=n)
    y = t.year + k
    ys = ('-%03d' % -y) if y < 0 else ('%04d' % y)
    print('%s-%02d-%02d %02d:%02d:%02d UTC' % (ys, t.month, t.day, t.hour, t.minute, t.second))
)");
  Output o = run({"/usr/bin/python3", (dir / "check.py").string(), (dir / "in").string()});
  expect_times(o, values);
  EXPECT_EQ(fmt_ts(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(fmt_ts(-1), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(fmt_ts(INT64_MAX), "292277026596-12-04 15:30:07 UTC");
  EXPECT_EQ(fmt_ts(INT64_MIN), "-292277022657-01-27 08:29:52 UTC");
}

std::string key_hex(char fill) { return std::string(64, fill); }

TEST(ReplayState, ReadsFloorsAndSkipsBadSigners) {
  auto st = parse_replay(fmt::format(
      R"({{"versions": {{"policy": 4}}, "format": 2, "unknown": [1],
          "signers": {{"policy:{}": 7, "package:{}": 2, "policy:abcd": 9, "nocolon": 9,
                      "policy:{}": 3, "policy:{}zz": 5}},
          "time_floor": -5, "log_hwm": 12}})",
      key_hex('a'), key_hex('b'), key_hex('C'), key_hex('0').substr(2)));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->log_hwm, 12u);
  EXPECT_EQ(st->time_floor, -5);
  auto floors = st->signer_floors();
  ASSERT_EQ(floors.size(), 3u);
  EXPECT_EQ(floors[0].kind, "package");
  EXPECT_EQ(floors[0].floor, 2u);
  EXPECT_EQ(floors[0].key_id.size(), 16u);
  EXPECT_EQ(floors[1].kind, "policy");  // upper-case hex is accepted
  EXPECT_EQ(floors[2].floor, 7u);
  EXPECT_EQ(st->floor("policy"), 7u);
  EXPECT_EQ(st->floor("package"), 2u);
  EXPECT_EQ(st->floor("other"), std::nullopt);

  // The key id is the first 8 bytes of the key's SHA-256 (checked with openssl when present).
  if (access("/usr/bin/openssl", X_OK) == 0) {
    TempDir dir;
    write_file(dir / "k", std::string(32, '\xaa'));
    Output o = run({"/usr/bin/openssl", "dgst", "-sha256", "-r", (dir / "k").string()});
    EXPECT_EQ(o.out.substr(0, 16), floors[2].key_id);
  }

  for (std::string_view bad :
       {R"({"log_hwm": 1, "log_hwm": 2})", R"({"log_hwm": -1})", R"({"versions": []})",
        R"([{}, {}, 0, 1])", "{} x", "", R"({"time_floor": 1.5})"}) {
    EXPECT_FALSE(parse_replay(bad)) << bad;
  }
  auto empty = parse_replay("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->log_hwm, 0u);
  EXPECT_TRUE(empty->versions.empty());
}

TEST(ReplayState, LoadRefusesLinksOversizeAndMissing) {
  TempDir dir;
  EXPECT_FALSE(load_replay(dir.path()));
  EXPECT_EQ(log_hwm(dir.path()), 0u);
  std::filesystem::create_directory(dir / "state");
  write_file(dir / "state" / "replay.json", R"({"log_hwm": 41})");
  EXPECT_EQ(log_hwm(dir.path()), 41u);

  std::string big = R"({"log_hwm": 41})";
  big.resize(kReplayCap, ' ');
  write_file(dir / "state" / "replay.json", big);
  EXPECT_EQ(log_hwm(dir.path()), 41u);
  big += ' ';
  write_file(dir / "state" / "replay.json", big);
  EXPECT_FALSE(load_replay(dir.path()));
  EXPECT_EQ(log_hwm(dir.path()), 0u);

  // state/ as a link to a real state directory reads as nothing.
  TempDir other;
  std::filesystem::create_directory(other / "state");
  write_file(other / "state" / "replay.json", R"({"log_hwm": 41})");
  std::filesystem::create_directory_symlink(other / "state", dir / "linked");
  std::filesystem::remove_all(dir / "state");
  std::filesystem::create_directory_symlink(other / "state", dir / "state");
  EXPECT_FALSE(load_replay(dir.path()));
  EXPECT_TRUE(load_replay(other.path()));

  // A FIFO in place of the file is refused without blocking.
  std::filesystem::remove(dir / "state");
  std::filesystem::create_directory(dir / "state");
  ASSERT_EQ(mkfifo((dir / "state" / "replay.json").c_str(), 0600), 0);
  EXPECT_FALSE(load_replay(dir.path()));
}

}  // namespace
}  // namespace ostrem_ctl::status
