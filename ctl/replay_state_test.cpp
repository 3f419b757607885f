/*
 * Checks how the daemon's state file is read and how times are printed. The time tests write a
 * list of seconds to a file, run GNU date or Python over it and compare each output line with
 * fmt_ts, and they skip if the tool is not installed. The state tests parse text directly or build
 * a data directory in a temporary place, then compare the floors, the high-water count or the
 * exact error text. Each test makes its own directories, so none depends on another having run.
 */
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
  // The step is 157847872 seconds, about five years, which gives 2000 values. The added remainder
  // varies the time of day and takes the sign of `v`: at `first` it is -2714, so that value is
  // 0000-12-31 23:14:46, just before year 1. At the upper end the last value stays 463 seconds
  // below `last`.
  const int64_t step = (last - first) / 1999;
  for (int64_t v = first; v <= last; v += step) out.push_back(v + (v % 7919));
  return out;
}

// GNU date needs "@" before a number to read it as seconds since the epoch; the Python script
// takes the bare number and so gets an empty prefix.
std::string lines_of(const std::vector<int64_t>& values, std::string_view prefix) {
  std::string text;
  for (int64_t v : values) text += fmt::format("{}{}\n", prefix, v);
  return text;
}

// The outside tool's lines, one per value, against fmt_ts.
void expect_times(const Output& o, const std::vector<int64_t>& values) {
  // A fatal assertion leaves only this helper, not the test that called it, and may be used here
  // because the helper returns void.
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  for (int64_t v : values) {
    std::string want;
    // Values and lines are paired by position, so a tool that prints too few lines fails here
    // instead of being compared with an empty string.
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(fmt_ts(v), want) << v;
  }
}

TEST(FmtTs, AgreesWithGnuDate) {
  if (access("/usr/bin/date", X_OK) != 0) GTEST_SKIP() << "GNU date is not installed";
  TempDir dir;
  auto values = sample_seconds();
  ostrem_tests::write_file(dir / "in", lines_of(values, "@"));
  // With -f one process reads all the values, -u keeps the local time zone out, and %4Y pads the
  // year to four digits as fmt_ts does.
  Output o = run({"/usr/bin/date", "-u", "-f", (dir / "in").string(), "+%4Y-%m-%d %H:%M:%S UTC"});
  expect_times(o, values);
}

// Python's datetime covers years 1 to 9999; beyond them the value is moved by whole 400-year
// cycles (which repeat the calendar exactly) and the year moved back, so the extremes of the
// 64-bit range are checked too.
TEST(FmtTs, AgreesWithPythonOverTheWholeRange) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  auto values = sample_seconds();
  // Besides the 64-bit extremes these are the seconds just before year 1 and just after year 9999,
  // the first ones on each side that the script has to shift. They are added here because
  // sample_seconds also feeds the GNU date test.
  for (int64_t v : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, int64_t{-62135596801},
                    int64_t{253402300800}}) {
    values.push_back(v);
  }
  TempDir dir;
  write_file(dir / "in", lines_of(values, ""));
  // For -62135596801 the script finds c = 1, adds one cycle of 12622780800 seconds and lands in
  // year 400, then takes 400 off again to print year 0000. The "+ 1" matters, since the division
  // alone gives 0 there and would leave the value out of range. A negative year is padded to four
  // characters with its sign, so -5 is "-005", matching the width of 4 in fmt_ts.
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
  // Pins rounding towards the past: -1 has to become day -1 with 86399 seconds, not day 0 with a
  // negative time.
  EXPECT_EQ(fmt_ts(-1), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(fmt_ts(INT64_MAX), "292277026596-12-04 15:30:07 UTC");
  EXPECT_EQ(fmt_ts(INT64_MIN), "-292277022657-01-27 08:29:52 UTC");
}

// Sixty-four digits make the 32 bytes a signer's key must have; 'a' gives 32 bytes of 0xaa.
std::string key_hex(char fill) { return std::string(64, fill); }

TEST(ReplayState, ReadsFloorsAndSkipsBadSigners) {
  // Three of the six signers are well formed. "policy:abcd" is too short, "nocolon" has no kind,
  // and the last has 62 digits and "zz", so its length is right but it is not hex. The doubled
  // braces are fmt's escapes for single ones.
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
  // The order is that of the map's keys: "package:" sorts before "policy:", and 'C' before 'a', so
  // the floor of 3 comes second and the floor of 7 last.
  ASSERT_EQ(floors.size(), 3u);
  EXPECT_EQ(floors[0].kind, "package");
  EXPECT_EQ(floors[0].floor, 2u);
  EXPECT_EQ(floors[0].key_id.size(), 16u);
  EXPECT_EQ(floors[1].kind, "policy");  // upper-case hex is accepted
  EXPECT_EQ(floors[2].floor, 7u);
  // The highest of the version floor 4 and the signers' 7 and 3; the skipped "policy:abcd" would
  // have raised it to 9. "package" has no version floor, so its signer alone decides.
  EXPECT_EQ(st->floor("policy"), 7u);
  EXPECT_EQ(st->floor("package"), 2u);
  EXPECT_EQ(st->floor("other"), std::nullopt);

  // The key id is the first 8 bytes of the key's SHA-256 (checked with openssl when present).
  if (access("/usr/bin/openssl", X_OK) == 0) {
    TempDir dir;
    write_file(dir / "k", std::string(32, '\xaa'));
    // These 32 raw bytes are what key_hex('a') decodes to. With -r the digest comes first on the
    // line, so its first 16 characters are the 8 bytes of the key id.
    Output o = run({"/usr/bin/openssl", "dgst", "-sha256", "-r", (dir / "k").string()});
    EXPECT_EQ(o.out.substr(0, 16), floors[2].key_id);
  }

  for (std::string_view bad :
       {R"({"log_hwm": 1, "log_hwm": 2})", R"({"log_hwm": -1})", R"({"versions": []})",
        R"([{}, {}, {}, 0, 1, -1])", "{} x", "", R"({"time_floor": 1.5})",
        // The members the tool does not keep are checked as the daemon checks them.
        R"([{"policy": 4}, {}, 0, 1, -2, 12])", R"({"format": 256})", R"({"format": "2"})",
        R"({"unattributed": {"policy": -1}})"}) {
    EXPECT_FALSE(parse_replay(bad)) << bad;
  }
  // The daemon's positional form.
  auto array = parse_replay(R"([{"policy": 4}, {}, {"package": 1}, 1, -2, 12])");
  ASSERT_TRUE(array) << array.error().one_line();
  // Members are taken by place in this form: the versions come first, the time floor fifth and the
  // high-water count sixth.
  EXPECT_EQ(array->floor("policy"), 4u);
  EXPECT_EQ(array->time_floor, -2);
  EXPECT_EQ(array->log_hwm, 12u);
  // An object without members is valid and leaves the defaults, unlike the empty text refused
  // above.
  auto empty = parse_replay("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->log_hwm, 0u);
  EXPECT_TRUE(empty->versions.empty());
}

TEST(ReplayState, LoadRefusesLinksOversizeAndMissing) {
  TempDir dir;
  const std::string path = (dir / "state" / "replay.json").string();
  // Builds the whole expected value, with a count of 0 and the full message, so the comparisons
  // also check that `no_state_dir` stays false on an error.
  auto unknown = [&](const std::string& cause) {
    return HighWater{0, "state file " + path + " cannot be read (" + cause +
                            "); the high-water count is unknown"};
  };
  // load_replay gives none both for a missing file and for an unreadable one; only high_water
  // tells the two apart, hence the paired checks below.
  EXPECT_FALSE(load_replay(dir.path()));
  EXPECT_EQ(high_water(dir.path()), (HighWater{0, std::nullopt, true}));
  std::filesystem::create_directory(dir / "state");
  // An empty `state/` still gives a known count of 0, but the flag for a missing directory must
  // now be off.
  EXPECT_EQ(high_water(dir.path()), (HighWater{0, std::nullopt, false}));
  write_file(dir / "state" / "replay.json", R"({"log_hwm": 41})");
  EXPECT_EQ(high_water(dir.path()), (HighWater{41, std::nullopt}));

  std::string big = R"({"log_hwm": 41})";
  // Trailing spaces are valid JSON, so only the size changes: 1048576 bytes are still read, and
  // one more is refused.
  big.resize(kReplayCap, ' ');
  write_file(dir / "state" / "replay.json", big);
  EXPECT_EQ(high_water(dir.path()), (HighWater{41, std::nullopt}));
  big += ' ';
  write_file(dir / "state" / "replay.json", big);
  EXPECT_FALSE(load_replay(dir.path()));
  EXPECT_EQ(high_water(dir.path()), unknown(path + " is over the 1048576-byte cap"));

  // state/ as a link to a real state directory is not followed.
  TempDir other;
  std::filesystem::create_directory(other / "state");
  write_file(other / "state" / "replay.json", R"({"log_hwm": 41})");
  std::filesystem::remove_all(dir / "state");
  std::filesystem::create_directory_symlink(other / "state", dir / "state");
  EXPECT_FALSE(load_replay(dir.path()));
  EXPECT_EQ(high_water(dir.path()), unknown((dir / "state").string() + " is not a real directory"));
  // The same directory reached by its real path loads, which shows that the link was the reason
  // for the refusal.
  EXPECT_TRUE(load_replay(other.path()));

  // A FIFO in place of the file is refused without blocking.
  std::filesystem::remove(dir / "state");
  // The remove above took away only the link, so a real directory can now stand in its place.
  std::filesystem::create_directory(dir / "state");
  // A plain open of a FIFO for reading waits for a writer, so a reader that did that would hang
  // the test here.
  ASSERT_EQ(mkfifo((dir / "state" / "replay.json").c_str(), 0600), 0);
  EXPECT_FALSE(load_replay(dir.path()));
  EXPECT_EQ(high_water(dir.path()), unknown(path + " is not a regular file"));
}

// Which state files give a count, which leave it unknown and why (the texts as the daemon's
// reader words them), and which directories have none to read.
TEST(ReplayState, UnreadableStateFilesLeaveTheCountUnknown) {
  const std::string written =
      "{\n  \"versions\": {},\n  \"format\": 2,\n  \"time_floor\": 0,\n  \"log_hwm\": 20\n}";
  // A row with a count expects a successful read and its `cause` is not looked at; a row without
  // one expects an error with exactly that cause.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no state file
    bool cached_bundle;               // state/update.ozb
    std::optional<uint64_t> count;    // none: unknown
    std::string cause;
    const char* log_file = nullptr;  // a file of the log beside `state/`
  };
  // Either of these names beside `state/` counts as earlier use, even as an empty file, while
  // "events.base.json" does not.
  const char* const active = "events.log";
  const char* const archive = "events.log.00000000000000000020";
  const Case cases[] = {
      {"as written", written, true, 20, ""},
      {"array form", "[{}, {}, {}, 2, 0, 20]", true, 20, ""},
      {"empty object", "{}", true, 0, ""},
      {"no file, no caches", std::nullopt, false, 0, ""},
      {"stray byte", written + "x", true, std::nullopt, "trailing characters at line 6 column 2"},
      {"cut", written.substr(0, 36), false, std::nullopt,
       "EOF while parsing an object at line 4 column 2"},
      {"duplicate member", R"({"log_hwm": 20, "log_hwm": 20})", true, std::nullopt,
       "duplicate field `log_hwm` at line 1 column 25"},
      {"byte order mark", "\xEF\xBB\xBF" + written, true, std::nullopt,
       "expected value at line 1 column 1"},
      {"fraction", R"({"log_hwm": 421.0})", true, std::nullopt,
       "invalid type: floating point, expected u64 at line 1 column 17"},
      {"two to the 64", R"({"log_hwm": 18446744073709551616})", true, std::nullopt,
       "invalid type: floating point, expected u64 at line 1 column 32"},
      {"trailing data", written + "\n{}", true, std::nullopt,
       "trailing characters at line 7 column 1"},
      {"empty file", "", false, std::nullopt, "EOF while parsing a value at line 1 column 1"},
      {"missing beside a cached bundle", std::nullopt, true, std::nullopt,
       "missing but sealed caches or the event log exist"},
      // The daemon's start-up refuses these too: the directory shows earlier use, or the file
      // fails a check of a member the tool does not keep.
      {"missing beside an empty log", std::nullopt, false, std::nullopt,
       "missing but sealed caches or the event log exist", active},
      {"missing beside an archive", std::nullopt, false, std::nullopt,
       "missing but sealed caches or the event log exist", archive},
      {"missing beside a base file", std::nullopt, false, 0, "", "events.base.json"},
      {"format 256", R"({"format": 256, "log_hwm": 20})", false, std::nullopt,
       "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"format as text", R"({"format": "2", "log_hwm": 20})", false, std::nullopt,
       "invalid type: string, expected u8 at line 1 column 14"},
      {"negative format", R"({"format": -1, "log_hwm": 20})", false, std::nullopt,
       "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"negative legacy floor", R"({"unattributed": {"policy": -1}, "log_hwm": 20})", false,
       std::nullopt, "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {"legacy floors as a list", R"({"unattributed": [], "log_hwm": 20})", false, std::nullopt,
       "invalid type: sequence, expected a map at line 1 column 19"},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps the bundle or log file of one case from counting as
    // earlier use in the next.
    TempDir dir;
    std::filesystem::create_directory(dir / "state");
    if (c.file) write_file(dir / "state" / "replay.json", *c.file);
    if (c.cached_bundle) write_file(dir / "state" / "update.ozb", "sealed");
    if (c.log_file) write_file(dir / c.log_file, "");
    const auto read = read_replay(dir.path());
    if (c.count) {
      // The message is built only when the assertion fails, which matters because error() may not
      // be called on a result that holds a value.
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read ? (*read)->log_hwm : 0, *c.count) << c.name;
      // A count of 0 can come from "{}" or from no file at all, so this also checks that a state
      // is returned exactly when a file was written.
      EXPECT_EQ(read->has_value(), c.file.has_value()) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().path, (dir / "state" / "replay.json").string()) << c.name;
      // The whole text is compared, so a change in the wording or in the counting of columns shows
      // up here. In the duplicate member case, column 25 is the closing quote of the second key.
      EXPECT_EQ(read.error().cause, c.cause) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrem_ctl::status
