#include "enforcer/backend/eslogger_stream.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "enforcer/backend/eslogger_fixture.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"

namespace ostrem_enforcer::backend::eslogger {
namespace {

namespace fx = fixture;
using namespace std::chrono_literals;
using ostrem_platform::UniqueFd;

constexpr int64_t kSecond = 1'000'000'000;

TEST(Rfc3339, AcceptedShapesAndValues) {
  struct Case {
    std::string text;
    std::optional<ParsedTime> expected;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", ParsedTime{0, 0, kSecond}},
      {"1970-01-01T00:00:01.5Z", ParsedTime{1, 500000000, 100000000}},
      {"1970-01-01T00:00:00.000000001Z", ParsedTime{0, 1, 1}},
      {"1969-12-31T23:59:59Z", ParsedTime{-1, 0, kSecond}},
      {"2024-05-01T09:30:00Z", ParsedTime{1714555800, 0, kSecond}},
      {"2000-02-29T12:00:00.123456Z", ParsedTime{951825600, 123456000, 1000}},
      // Fields are not range-checked: month 13 of 1970 is January 1971.
      {"1970-13-01T00:00:00Z", ParsedTime{31536000, 0, kSecond}},
      {"1970-01-01T99:00:00Z", ParsedTime{99 * 3600, 0, kSecond}},
      // A sign takes one of the field's characters.
      {"+970-01-01T00:00:00Z", ParsedTime{-31556908800, 0, kSecond}},
      {"1970-01-01T00:00:-1Z", ParsedTime{-1, 0, kSecond}},
      {"1970-01-01T00:00:00+00:00", std::nullopt},
      {"1970-01-01 00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00.0000000001Z", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01t00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00z", std::nullopt},
      {"1970-01-01T00:00:0xZ", std::nullopt},
      {"1970-01-01T00:00:00.1aZ", std::nullopt},
      {"1970-01-01T00:00:+Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.text), c.expected) << c.text;
}

// Runs the reader over `input` (from a memory file) and collects what it queued.
struct ReaderRun {
  std::vector<ObservedExec> records;
  uint64_t kernel_dropped = 0, queue_dropped = 0, malformed = 0;
  std::vector<ostrem_platform::log::Captured> debug_lines;
};

UniqueFd memory_file(std::string_view bytes) {
  UniqueFd fd(memfd_create("eslogger-stream", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(ostrem_platform::write_all(fd.get(), bytes));
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

ReaderRun run_reader_with(std::string_view input, OwnExecs& own, size_t capacity,
                          ReadSettings settings) {
  ostrem_platform::log::ScopedCapture capture;
  auto [tx, rx] = exec_queue(capacity);
  auto counts = std::make_shared<Counts>();
  read_events(memory_file(input), std::move(tx), counts, own, settings);
  ReaderRun run;
  for (;;) {
    auto got = rx.recv_until(std::chrono::steady_clock::now());
    if (got.status != ExecReceiver::Status::Record) {
      EXPECT_EQ(got.status, ExecReceiver::Status::Disconnected);
      break;
    }
    run.records.push_back(std::move(*got.record));
  }
  run.kernel_dropped = counts->kernel_dropped;
  run.queue_dropped = counts->queue_dropped;
  run.malformed = counts->malformed;
  run.debug_lines = capture.sink().with_message("malformed eslogger message");
  return run;
}

// Runs the reader as the daemon does (building only what the message model reads) and, on a
// copy of the stamps, with whole values built: every fixture of these tests must give the same
// records, counts, stamps left and error texts both ways.
ReaderRun run_reader(std::string_view input, OwnExecs& own, size_t capacity = 4096,
                     ReadSettings settings = {}) {
  OwnExecs own_full(own);
  settings.parsing = Parsing::Full;
  ReaderRun full = run_reader_with(input, own_full, capacity, settings);
  settings.parsing = Parsing::Selective;
  ReaderRun run = run_reader_with(input, own, capacity, settings);
  EXPECT_EQ(run.records, full.records) << input.substr(0, 80);
  EXPECT_EQ(run.kernel_dropped, full.kernel_dropped) << input.substr(0, 80);
  EXPECT_EQ(run.queue_dropped, full.queue_dropped) << input.substr(0, 80);
  EXPECT_EQ(run.malformed, full.malformed) << input.substr(0, 80);
  EXPECT_EQ(own.size(), own_full.size()) << input.substr(0, 80);
  EXPECT_EQ(run.debug_lines.size(), full.debug_lines.size()) << input.substr(0, 80);
  for (size_t i = 0; i < std::min(run.debug_lines.size(), full.debug_lines.size()); ++i)
    EXPECT_EQ(run.debug_lines[i].fields, full.debug_lines[i].fields) << input.substr(0, 80);
  return run;
}

ReaderRun run_reader(std::string_view input, size_t capacity = 4096) {
  OwnExecs own;
  return run_reader(input, own, capacity);
}

const Facts& facts_of(const ObservedExec& e) {
  static const Facts none;
  const Facts* f = e.facts();
  EXPECT_NE(f, nullptr);
  return f ? *f : none;
}

TEST(EsloggerStream, TargetAndScriptRecordsWithTheirFacts) {
  fx::Exec x;
  x.pid = 777;
  x.ppid = 55;
  x.target.path = "/usr/bin/python3";
  x.script = fx::Executable{"/Users/someone/run.py", false, fx::Stat{5, 6, 7, R"("2024-01-02T03:04:05.25Z")"}};
  x.team_id = R"("ABCDE12345")";
  x.codesigning_flags = "570522385";
  x.cs_validation_category = "6";
  auto run = run_reader(fx::exec_message(x) + "\n");
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.malformed, 0u);

  const auto& target = run.records[0];
  EXPECT_EQ(target.pid, 777u);
  EXPECT_EQ(target.ppid, 55u);
  EXPECT_EQ(target.ts, 1714555800);
  EXPECT_EQ(target.created, 0);
  EXPECT_EQ(target.image_path, "/usr/bin/python3");
  Facts tf;
  tf.team_id = "ABCDE12345";
  tf.codesigning_flags = 570522385;
  tf.cs_validation_category = 6;
  tf.cdhash = "0B7C1A3F6D5E4C2B1A09F8E7D6C5B4A392817065";
  tf.arch = "arm64";
  tf.stat = FileStat{16777231, 1152921500312463392ULL, 154352, ParsedTime{1713337804, 0, 1}};
  EXPECT_EQ(facts_of(target), tf);

  const auto& script = run.records[1];
  EXPECT_EQ(script.pid, 777u);
  EXPECT_EQ(script.ppid, 55u);
  EXPECT_EQ(script.ts, 1714555800);
  EXPECT_EQ(script.image_path, "/Users/someone/run.py");
  Facts sf;
  sf.stat = FileStat{5, 6, 7, ParsedTime{1704164645, 250000000, 10000000}};
  EXPECT_EQ(facts_of(script), sf);
}

TEST(EsloggerStream, AuditTokenFormsOfBothMessageVersions) {
  // Version 9 writes the token as an object, version 10 as its eight words (pid at index 5).
  for (int version : {9, 10}) {
    fx::Exec x;
    x.version = version;
    x.pid = 21497;
    auto run = run_reader(fx::exec_message(x));
    ASSERT_EQ(run.records.size(), 1u) << version;
    EXPECT_EQ(run.records[0].pid, 21497u) << version;
    EXPECT_EQ(run.malformed, 0u);
  }
  // The record-array form of the token and the version 10 sample token.
  auto with_token = [](std::string token) {
    return fmt::format(
        R"({{"event":{{"exec":{{"target":{{"audit_token":{},"executable":{{"path":"/bin/ls"}}}}}}}}}})",
        token);
  };
  struct Case {
    std::string token;
    std::optional<uint32_t> pid;
  };
  const Case cases[] = {
      {"[501,501,20,501,20,21497,100013,38282]", 21497},
      {"[0,0,0,0,0,4294967295,0,0]", 4294967295u},
      {"[12]", 12},
      {R"({"pid":12})", 12},
      {"[501,501,20,501,20,4294967296,100013,38282]", std::nullopt},
      {"[501,501,20,501,20,-1,100013,38282]", std::nullopt},
      {"[501,501,20,501,20,1.5,100013,38282]", std::nullopt},
      {"[501,501,20,501,20,21497,100013]", std::nullopt},
      {"[501,501]", std::nullopt},
      {"[]", std::nullopt},
      {R"({"pidversion":3})", std::nullopt},
      {"null", std::nullopt},
      {"501", std::nullopt},
  };
  for (const auto& c : cases) {
    auto run = run_reader(with_token(c.token));
    if (c.pid) {
      ASSERT_EQ(run.records.size(), 1u) << c.token;
      EXPECT_EQ(run.records[0].pid, *c.pid);
    } else {
      EXPECT_EQ(run.records.size(), 0u) << c.token;
      EXPECT_EQ(run.malformed, 1u) << c.token;
    }
  }
}

TEST(EsloggerStream, SigningFactsPresentAbsentOrNull) {
  struct Case {
    std::string team_id, flags, category, cdhash, cputype;
    Facts expected;
  };
  auto facts = [](std::optional<std::string> team, uint32_t flags, std::optional<int64_t> cat,
                  std::optional<std::string> cdhash, std::optional<std::string> arch) {
    Facts f;
    f.team_id = std::move(team);
    f.codesigning_flags = flags;
    f.cs_validation_category = cat;
    f.cdhash = std::move(cdhash);
    f.arch = std::move(arch);
    f.stat = FileStat{16777231, 1152921500312463392ULL, 154352, ParsedTime{1713337804, 0, 1}};
    return f;
  };
  const std::string hash = R"("AB")";
  const Case cases[] = {
      {R"("T1")", "1", "4", hash, "16777228", facts("T1", 1, 4, "AB", "arm64")},
      {R"("T1")", "1", "4", hash, "16777223", facts("T1", 1, 4, "AB", "x86_64")},
      {R"("T1")", "1", "4", hash, "7", facts("T1", 1, 4, "AB", std::nullopt)},
      {R"("T1")", "1", "4", hash, "", facts("T1", 1, 4, "AB", std::nullopt)},
      {R"("T1")", "1", "4", "", "16777228", facts("T1", 1, 4, std::nullopt, std::nullopt)},
      {"null", "", "null", "null", "null", facts(std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt)},
      {"", "", "", "", "", facts(std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt)},
      {R"("")", "0", "-3", R"("")", "16777228", facts("", 0, -3, "", "arm64")},
  };
  for (const auto& c : cases) {
    fx::Exec x;
    x.team_id = c.team_id;
    x.codesigning_flags = c.flags;
    x.cs_validation_category = c.category;
    x.cdhash = c.cdhash;
    x.image_cputype = c.cputype;
    auto run = run_reader(fx::exec_message(x));
    ASSERT_EQ(run.records.size(), 1u) << c.team_id << c.cputype;
    EXPECT_EQ(facts_of(run.records[0]), c.expected) << c.team_id << c.cdhash << c.cputype;
  }
  // Null is not accepted where a member has a default but is not optional.
  for (std::string bad : {"null", "-1", "4294967296", "1.0", R"("1")"}) {
    fx::Exec x;
    x.codesigning_flags = bad;
    EXPECT_EQ(run_reader(fx::exec_message(x)).malformed, 1u) << bad;
  }
}

TEST(EsloggerStream, FileStatusWithAndWithoutChangeTime) {
  struct Case {
    std::optional<fx::Stat> stat;
    std::optional<FileStat> expected;
  };
  const Case cases[] = {
      {fx::Stat{1, 2, 3, R"("2024-04-17T07:10:04.123456789Z")"},
       FileStat{1, 2, 3, ParsedTime{1713337804, 123456789, 1}}},
      {fx::Stat{1, 2, 3, R"("2024-04-17T07:10:04Z")"},
       FileStat{1, 2, 3, ParsedTime{1713337804, 0, kSecond}}},
      {fx::Stat{1, 2, 3, ""}, FileStat{1, 2, 3, std::nullopt}},
      {fx::Stat{1, 2, 3, "null"}, FileStat{1, 2, 3, std::nullopt}},
      {fx::Stat{1, 2, 3, R"("yesterday")"}, FileStat{1, 2, 3, std::nullopt}},
      {fx::Stat{18446744073709551615ULL, 2, 0, ""}, FileStat{18446744073709551615ULL, 2, 0, std::nullopt}},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fx::Exec x;
    x.target.stat = c.stat;
    auto run = run_reader(fx::exec_message(x));
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(facts_of(run.records[0]).stat, c.expected);
  }
  // Required members of a present stat, and the change time's type.
  for (std::string stat : {R"({"st_ino":2,"st_size":3})", R"({"st_dev":1,"st_ino":2,"st_size":-3})",
                           R"({"st_dev":1,"st_ino":2,"st_size":3,"st_ctimespec":5})"}) {
    std::string msg = fmt::format(
        R"({{"event":{{"exec":{{"target":{{"audit_token":{{"pid":1}},"executable":{{"path":"/x","stat":{}}}}}}}}}}})",
        stat);
    EXPECT_EQ(run_reader(msg).malformed, 1u) << stat;
  }
}

TEST(EsloggerStream, TruncatedAndRawPaths) {
  struct Case {
    std::string path;
    bool truncated;
    std::string image_path;
  };
  const Case cases[] = {
      {"/a/b", true, "<truncated>/a/b"},
      {"", true, "<truncated>"},
      {"/a/b", false, "/a/b"},
      {"/tmp/\xff\xfe-bin", false, "/tmp/\xff\xfe-bin"},
      {"/tmp/caf\xc3\xa9", false, "/tmp/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    fx::Exec x;
    x.target.path = c.path;
    x.target.truncated = c.truncated;
    auto run = run_reader(fx::exec_message(x));
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].image_path, c.image_path);
  }
  // Escapes decode to the raw bytes; a team id with invalid bytes is read lossily.
  fx::Exec x;
  x.target.path = "";
  std::string msg = fx::exec_message(x);
  msg.replace(msg.find(R"("path":"")"), 9, R"("path":"/x\u00e9\n\/y")");
  x.team_id = "\"T\xff" "1\"";
  std::string lossy = fx::exec_message(x);
  auto run = run_reader(msg + lossy);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0].image_path, "/x\xc3\xa9\n/y");
  EXPECT_EQ(facts_of(run.records[1]).team_id, "T\xEF\xBF\xBD" "1");
}

TEST(EsloggerStream, LoneSurrogateEscapeIsMalformed) {
  for (std::string escaped : {R"(\ud800)", R"(\udc00)", R"(\ud800x)", R"(\ud800\u0041)"}) {
    std::string msg = fmt::format(
        R"({{"event":{{"exec":{{"target":{{"audit_token":{{"pid":1}},"executable":{{"path":"/a{}"}}}}}}}}}})",
        escaped);
    auto run = run_reader(msg + "\n" + fx::exec_message(fx::Exec{}) + "\n");
    EXPECT_EQ(run.malformed, 1u) << escaped;
    EXPECT_EQ(run.records.size(), 1u) << escaped;
  }
  // A proper pair is one character.
  std::string msg =
      R"({"event":{"exec":{"target":{"audit_token":{"pid":1},"executable":{"path":"/\ud83d\ude00"}}}}})";
  auto run = run_reader(msg);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].image_path, "/\xf0\x9f\x98\x80");
}

TEST(EsloggerStream, MessagesSplitJoinedAndGarbage) {
  std::string a = fx::exec_at(1, 1);
  std::string b = fx::exec_at(2, 2);
  std::string c = fx::exec_at(3, 3);
  // A message spread over lines: a line feed after every comma.
  std::string spread;
  for (char ch : c) {
    spread += ch;
    if (ch == ',') spread += "\n  ";
  }
  struct Case {
    std::string input;
    std::vector<uint32_t> pids;
    uint64_t malformed;
  };
  const Case cases[] = {
      {a + b, {1, 2}, 0},
      {a + " \n\t" + b + "\n", {1, 2}, 0},
      {spread + "\n" + a, {3, 1}, 0},
      {"42\n" + a + "\n", {1}, 1},
      {"garbage here\n" + a + "\n", {1}, 1},
      {a + "\n}}}\n" + b + "\n", {1, 2}, 1},
      // Bad text that runs past a line feed costs the following line too.
      {"{\"a\":1,\n" + a + "\n" + b + "\n", {2}, 1},
      {"[1,2]\n" + a + "\n", {1}, 1},
      {"{\"time\":\"x\"}\n" + a, {1}, 1},                 // no event
      {a + "\n" + "\x01\n" + b, {1, 2}, 1},               // control character
      {a + "\n" + std::string("\0", 1) + "\n" + b, {1, 2}, 1},  // NUL byte
      {a + "\n" + a.substr(0, 100), {1}, 0},               // ends inside a value
      {"", {}, 0},
      {"  \n\n", {}, 0},
  };
  for (const auto& c : cases) {
    auto run = run_reader(c.input);
    std::vector<uint32_t> pids;
    for (const auto& r : run.records) pids.push_back(r.pid);
    EXPECT_EQ(pids, c.pids) << c.input.substr(0, 60);
    EXPECT_EQ(run.malformed, c.malformed) << c.input.substr(0, 60);
    EXPECT_EQ(run.debug_lines.size(), c.malformed);
    for (const auto& d : run.debug_lines) {
      EXPECT_EQ(d.target, "ostrem_enforcer::backend::eslogger");
      EXPECT_NE(d.field("error"), nullptr);
    }
  }
}

TEST(EsloggerStream, MessageModelRefusals) {
  auto exec_with = [](std::string target) {
    return fmt::format(R"({{"seq_num":1,"event":{{"exec":{{"target":{}}}}}}})", target);
  };
  const std::string ok_target = R"({"audit_token":{"pid":1},"executable":{"path":"/x"}})";
  struct Case {
    std::string msg;
    size_t records;
  };
  const Case cases[] = {
      {exec_with(ok_target), 1},
      {R"({"seq_num":1,"event":{}})", 0},
      {R"({"seq_num":1,"event":{"exec":null}})", 0},
      {R"({"seq_num":1,"event":{"fork":{"x":[1,{"y":2}]}}})", 0},
      {R"({"seq_num":1})", 0},                                      // missing event: malformed
      {R"({"seq_num":1,"event":null})", 0},                         // malformed
      {R"({"seq_num":-1,"event":{}})", 0},                          // malformed
      {R"({"seq_num":null,"time":null,"event":{}})", 0},
      {exec_with(R"({"executable":{"path":"/x"}})"), 0},            // malformed
      {exec_with(R"({"audit_token":{"pid":1}})"), 0},               // malformed
      {exec_with(R"({"audit_token":{"pid":1},"executable":{}})"), 0},  // malformed
      {exec_with(R"({"audit_token":{"pid":1},"executable":{"path":5}})"), 0},
      {exec_with(R"({"audit_token":{"pid":1},"executable":{"path":["/x"]}})"), 0},
      {exec_with(R"({"audit_token":{"pid":1},"executable":{"path":"/x","path_truncated":null}})"), 0},
      {exec_with(R"({"audit_token":{"pid":1},"ppid":null,"executable":{"path":"/x"}})"), 0},
      {exec_with(R"({"audit_token":{"pid":1},"team_id":7,"executable":{"path":"/x"}})"), 0},
      {exec_with(R"({"audit_token":{"pid":1},"executable":{"path":"/x"},"executable":{"path":"/y"}})"), 0},
      {exec_with(R"({"audit_token":{"pid":1},"executable":{"path":"/x"},"unlisted":1,"unlisted":2})"), 1},
      // The record-array forms that the logger does not send.
      {exec_with(R"([[3],0,["/x"]])"), 1},
      {exec_with(R"([[3],0,["/x",true,null],"T",1,null,null])"), 1},
      {exec_with(R"([[3],0])"), 0},
      {R"([1,null,{"exec":{"target":[[3],0,["/x"]]}}])", 1},
  };
  for (const auto& c : cases) {
    auto run = run_reader(c.msg);
    EXPECT_EQ(run.records.size(), c.records) << c.msg;
  }
  auto run = run_reader(exec_with(R"([[3],0,["/x",true,null],"T",1,null,null])"));
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].image_path, "<truncated>/x");
  EXPECT_EQ(facts_of(run.records[0]).team_id, "T");
  EXPECT_EQ(facts_of(run.records[0]).codesigning_flags, 1u);

  // Nesting deeper than 128 levels is malformed; the next line is read.
  std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}\n";
  auto nested = run_reader(deep + exec_with(ok_target));
  EXPECT_EQ(nested.malformed, 1u);
  EXPECT_EQ(nested.records.size(), 1u);
}

TEST(EsloggerStream, SkippedValuesKeepEveryRefusal) {
  // Faults in members the model never reads still make the message malformed, exactly as when
  // the whole value is built (run_reader compares both ways, error texts included).
  const std::string ok = R"("event":{"exec":{"target":{"audit_token":{"pid":1},"executable":{"path":"/x"}}}})";
  struct Case {
    std::string msg;
    uint64_t malformed;
  };
  const Case cases[] = {
      {"{\"skipped\":{\"a\":[1,{\"b\":\"\\u00e9\"}],\"c\":null}," + ok + "}", 0},
      {"{\"skipped\":[1,2,]," + ok + "}", 1},
      {"{\"skipped\":{\"a\" 1}," + ok + "}", 1},
      {"{\"skipped\":\"\\udc00\"," + ok + "}", 1},
      {"{\"\\ud800x\":1," + ok + "}", 1},
      {"{\"skipped\":{\"\\udc00\":1}," + ok + "}", 1},
      {"{\"skipped\":\"\\q\"," + ok + "}", 1},
      {"{\"skipped\":01," + ok + "}", 1},
      {"{\"skipped\":tru," + ok + "}", 1},
      {"{\"skipped\":\"\x01\"," + ok + "}", 1},
      {"{\"skipped\":\"\xff\xfe\"," + ok + "}", 0},
      {"{\"skipped\":" + std::string(127, '[') + std::string(127, ']') + "," + ok + "}", 0},
      {"{\"skipped\":" + std::string(128, '[') + std::string(128, ']') + "," + ok + "}", 1},
      // Stand-ins keep positions and lengths: the eight-word token with nested words, and
      // record arrays whose skipped elements are containers.
      {R"({"event":{"exec":{"target":{"audit_token":[[1],{"a":[]},2,3,4,9,[5],{"b":6}],"executable":{"path":"/x"}}}}})", 0},
      {R"({"event":{"exec":{"target":{"audit_token":[[1],{"a":[]},2,3,4,9,[5]],"executable":{"path":"/x"}}}}})", 1},
      {R"({"event":{"exec":{"target":[[3],0,["/x",false,null,[1,{"x":2}]],null,0,null,null]}}})", 1},
      {R"({"event":{"exec":{"target":[[3],0,["/x"],null,0,null,null,{"extra":[1]}]}}})", 1},
      {R"({"event":{"exec":[{"audit_token":{"pid":3},"executable":{"path":"/x"}},null,null,[9]]}})", 1},
      {R"({"event":{"exec":{"target":{"audit_token":{"pid":1},"executable":{"path":"/x","stat":[1,2,3,null,{"skip":[]}]}}}}})", 1},
      {R"({"event":{"exec":{"target":{"audit_token":{"pid":1},"executable":{"path":"/x","stat":[1,2,3,"2024-04-17T07:10:04Z"]}}}}})", 0},
      // A member the model reads, given a container where it wants a scalar.
      {R"({"time":{"a":[1]},)" + ok + "}", 1},
      {R"({"seq_num":[1],)" + ok + "}", 1},
  };
  for (const auto& c : cases) {
    auto run = run_reader(c.msg + "\n" + fx::exec_at(5, 5) + "\n");
    EXPECT_EQ(run.malformed, c.malformed) << c.msg;
    EXPECT_EQ(run.records.size(), 2 - c.malformed) << c.msg;
  }
}

// The text of a long argument: brackets, braces and escaped quotes all along.
constexpr std::string_view kPiece = R"(x]}{[\"\\)";

// An exec message made `size` bytes long by an argument of its own.
std::string sized(uint64_t seq, uint32_t pid, size_t size) {
  std::string msg = fx::exec_at(seq, pid);
  const std::string head = R"({"big_arg":")", tail = R"(",)";
  size_t n = size - (msg.size() - 1) - head.size() - tail.size();
  std::string arg;
  arg.reserve(n);
  while (arg.size() + kPiece.size() <= n) arg += kPiece;
  arg.append(n - arg.size(), 'y');
  msg.replace(0, 1, head + arg + tail);
  return msg;
}

// Messages cut short, `size` bytes up to where they stop: one whose final brace is missing, and
// one whose last member is a string that never closes.
std::string lacking_brace(uint64_t seq, uint32_t pid, size_t size) {
  return sized(seq, pid, size + 1).substr(0, size);
}

std::string lacking_quote(uint64_t seq, uint32_t pid, size_t size) {
  std::string msg = fx::exec_at(seq, pid);
  msg.back() = ',';
  msg += R"("big_arg":")";
  while (msg.size() + kPiece.size() <= size) msg += kPiece;
  msg.append(size - msg.size(), 'y');
  return msg;
}

TEST(EsloggerStream, MessageOverTheLimitIsMalformedAndPassedOver) {
  struct Case {
    size_t size;
    bool read;
    std::vector<uint32_t> pids;
  };
  const Case cases[] = {
      {kMaxMessageBytes, true, {1, 2, 3}},
      {kMaxMessageBytes + 1, false, {1, 3}},
      {kMaxMessageBytes + (1 << 20), false, {1, 3}},
  };
  for (const auto& c : cases) {
    std::string big = sized(2, 2, c.size);
    ASSERT_EQ(big.size(), c.size);
    auto run = run_reader(fx::exec_at(1, 1) + "\n" + big + "\n" + fx::exec_at(3, 3) + "\n");
    std::vector<uint32_t> pids;
    for (const auto& r : run.records) pids.push_back(r.pid);
    EXPECT_EQ(pids, c.pids) << c.size;
    EXPECT_EQ(run.malformed, c.read ? 0u : 1u) << c.size;
    if (c.read) continue;
    ASSERT_EQ(run.debug_lines.size(), 1u);
    ASSERT_NE(run.debug_lines[0].field("error"), nullptr);
    EXPECT_EQ(*run.debug_lines[0].field("error"),
              fmt::format("value longer than {} bytes at line 2 column 1", kMaxMessageBytes));
  }
}

TEST(EsloggerStream, MessageCutByTheEndOfTheInputIsCountedPastTheLimit) {
  // Past the limit the message is refused, whatever follows; within it, the input ended inside
  // a value, which ends the reader uncounted. (A limit of 8 KiB keeps it quick.)
  constexpr size_t kLimit = 8192;
  struct Case {
    std::string name;
    std::string cut;
    uint64_t malformed;
  };
  const Case cases[] = {
      {"final brace missing, past the limit", lacking_brace(2, 2, kLimit + 4096), 1},
      {"string never closed, past the limit", lacking_quote(2, 2, kLimit + 4096), 1},
      {"string never closed, one byte past the limit", lacking_quote(2, 2, kLimit + 1), 1},
      {"final brace missing, 4 KB", lacking_brace(2, 2, 4096), 0},
      {"string never closed, at the limit", lacking_quote(2, 2, kLimit), 0},
  };
  for (const auto& c : cases) {
    OwnExecs own;
    auto run = run_reader(fx::exec_at(1, 1) + "\n" + c.cut, own, 4096, {.value_limit = kLimit});
    ASSERT_EQ(run.records.size(), 1u) << c.name;
    EXPECT_EQ(run.records[0].pid, 1u) << c.name;
    EXPECT_EQ(run.malformed, c.malformed) << c.name;
  }
}

TEST(EsloggerStream, SequenceGapsAndOwnCodesignRuns) {
  auto at = [](uint64_t seq, std::string time) { return fx::other_message(seq, time) + "\n"; };
  const std::string t0 = "2024-05-01T09:30:00Z";
  const Nanos t0_ns = static_cast<Nanos>(1714555800) * kSecond;
  struct Case {
    std::string name;
    std::string input;
    std::vector<Nanos> stamps;
    uint64_t kernel_dropped;
    size_t stamps_left;
  };
  const Case cases[] = {
      {"gap of two", at(7, t0) + at(10, t0), {}, 2, 0},
      {"fresh stamp offsets one", at(7, t0) + at(10, t0), {t0_ns - kSecond}, 1, 0},
      {"stamps offset at most the gap", at(7, t0) + at(9, t0), {t0_ns, t0_ns, t0_ns}, 0, 2},
      {"stale stamp is dropped", at(7, t0) + at(10, t0), {t0_ns - kSecond - 1}, 2, 0},
      {"repeat and step back count nothing", at(7, t0) + at(7, t0) + at(5, t0) + at(6, t0), {}, 0, 0},
      {"first message counts no gap", at(1000, t0), {}, 0, 0},
      {"message without seq leaves state", at(7, t0) + R"({"event":{}})" "\n" + at(9, t0), {}, 1, 0},
      {"no wrap at the top", at(18446744073709551615ULL, t0) + at(0, t0) + at(2, t0), {}, 1, 0},
      {"gap up to the top", at(0, t0) + at(18446744073709551615ULL, t0), {}, 18446744073709551614ULL, 0},
  };
  for (const auto& c : cases) {
    OwnExecs own;
    for (Nanos s : c.stamps) own.push(s);
    auto run = run_reader(c.input, own);
    EXPECT_EQ(run.kernel_dropped, c.kernel_dropped) << c.name;
    EXPECT_EQ(own.size(), c.stamps_left) << c.name;
    EXPECT_EQ(run.malformed, 0u) << c.name;
  }
  // Staleness is judged against the previous message's time: a stamp two seconds before the
  // second message but within a second of the first still offsets.
  OwnExecs own;
  own.push(t0_ns);
  auto run = run_reader(at(1, t0) + at(3, "2024-05-01T09:30:02Z"), own);
  EXPECT_EQ(run.kernel_dropped, 0u);
  EXPECT_EQ(own.size(), 0u);
}

TEST(EsloggerStream, FullQueueCountsEveryLostRecord) {
  fx::Exec x;
  x.script = fx::Executable{"/tmp/script.sh"};
  std::string two = fx::exec_message(x) + fx::exec_message(x);
  auto run = run_reader(two, 1);
  // The first target fits; its script, and both records of the second message, are lost.
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].image_path, "/bin/ls");
  EXPECT_EQ(run.queue_dropped, 3u);

  auto roomy = run_reader(two, 3);
  ASSERT_EQ(roomy.records.size(), 3u);
  EXPECT_EQ(roomy.queue_dropped, 1u);
  EXPECT_EQ(roomy.records[2].image_path, "/bin/ls");
}

TEST(EsloggerStream, EndsWhenThePumpIsGone) {
  // The writer never closes the pipe: only the disconnected queue can end the reader.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string msg = fx::exec_message(fx::Exec{}) + "\n";
  ASSERT_TRUE(ostrem_platform::write_all(write_end.get(), msg));
  auto [tx, rx] = exec_queue(4);
  rx.close();
  auto counts = std::make_shared<Counts>();
  OwnExecs own;
  read_events(std::move(read_end), std::move(tx), counts, own);
  EXPECT_EQ(counts->queue_dropped, 0u);
}

// The reader on a pipe whose writer stays open until the test closes it, as the logger's does:
// whatever the test waits for while the pipe is open must come from the bytes written so far.
class OpenPipe {
 public:
  OpenPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    write_end_ = UniqueFd(fds[1]);
    auto [tx, rx] = exec_queue(64);
    rx_ = std::move(rx);
    reader_ = std::thread([this, tx = std::move(tx), fd = UniqueFd(fds[0])]() mutable {
      read_events(std::move(fd), std::move(tx), counts_, own_);
    });
  }
  ~OpenPipe() {
    close();
    reader_.join();
  }

  void write(std::string_view bytes) {
    EXPECT_TRUE(ostrem_platform::write_all(write_end_.get(), bytes));
  }
  // The next record, waited for with the writer quiet and the pipe open; a record that comes
  // only when the pipe closes, or never, fails the test (after a deadline no run nears).
  std::optional<ObservedExec> record() {
    auto got = rx_.recv_until(std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(got.status, ExecReceiver::Status::Record) << "nothing while the pipe is open";
    if (got.status != ExecReceiver::Status::Record) return std::nullopt;
    return std::move(*got.record);
  }
  void close() { write_end_ = UniqueFd(); }
  ExecReceiver& receiver() { return rx_; }
  const Counts& counts() const { return *counts_; }

 private:
  UniqueFd write_end_;
  ExecReceiver rx_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  OwnExecs own_;
  std::thread reader_;
};

TEST(EsloggerStream, ParsesAsThePipeDelivers) {
  OpenPipe pipe;
  std::string msg = fx::exec_at(1, 9) + "\n";
  for (size_t i = 0; i < msg.size(); i += 700) {
    pipe.write(std::string_view(msg).substr(i, 700));
    std::this_thread::sleep_for(5ms);
  }
  // The record arrives while the writer still holds the pipe open.
  auto got = pipe.record();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 9u);
  pipe.close();
  EXPECT_EQ(pipe.receiver().recv_until(std::chrono::steady_clock::now() + 30s).status,
            ExecReceiver::Status::Disconnected);
}

TEST(EsloggerStream, MessageEndingInDoubtfulBytesIsJudgedWhileTheWriterIsQuiet) {
  // The last bytes of each message hold what the reader's quick scan leaves to the parser; the
  // message is complete, so its record must come before the logger writes again.
  auto message = [](uint32_t pid, std::string_view path, std::string_view tail) {
    return fmt::format(
        R"({{"event":{{"exec":{{"target":{{"audit_token":{{"pid":{}}},"executable":{{"path":{}}}}}}}}}{}}})",
        pid, path, tail);
  };
  struct Case {
    std::string name, path, tail;
  };
  const Case cases[] = {
      {"exponent", R"("/bin/ls")", R"(,"x":2.5e-3)"},
      {"upper-case exponent", R"("/bin/ls")", R"(,"x":[1E2])"},
      {"code point escape in a built string", R"("/bin/\u006cs")", ""},
      {"escapes in a skipped string", R"("/bin/ls")", R"(,"x":"\u00e9\ud83d\ude00")"},
      {"long number", R"("/bin/ls")", R"(,"x":123456789012345678901234)"},
      {"long fraction", R"("/bin/ls")", R"(,"x":0.1234567890123456789)"},
  };
  OpenPipe pipe;
  uint32_t pid = 100;
  for (const auto& c : cases) {
    for (std::string end : {"", "\n"}) {
      SCOPED_TRACE(c.name + (end.empty() ? "" : ", then a line feed"));
      pipe.write(message(++pid, c.path, c.tail) + end);
      auto got = pipe.record();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->pid, pid);
      EXPECT_EQ(got->image_path, "/bin/ls");
    }
  }
  // A message as the logger writes it, ending in an exponent.
  std::string full = fx::exec_at(7, ++pid);
  full.insert(full.size() - 1, R"(,"mach_time_scale":4.1666e-2)");
  pipe.write(full + "\n");
  auto got = pipe.record();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, pid);
  EXPECT_EQ(pipe.counts().malformed, 0u);
}

TEST(EsloggerStream, CutMessageCostsItsLineWhileTheWriterStaysOpen) {
  // A message cut short, then a line feed, then messages written one at a time with the pipe
  // held open: each is judged as it comes. Past the limit the pass over the cut message ends at
  // its line feed. Within the limit the parser reports the fault itself: at the line feed in a
  // string; for the missing brace only at the next message, which goes with it.
  struct Case {
    std::string name;
    std::string cut;
    uint32_t first_judged;  // of the messages 2, 3, ... that follow
  };
  const Case cases[] = {
      {"final brace missing, 17 MiB", lacking_brace(1, 1, 17 << 20), 2},
      {"string never closed, 17 MiB", lacking_quote(1, 1, 17 << 20), 2},
      {"string never closed, 4 KB", lacking_quote(1, 1, 4096), 2},
      {"final brace missing, 4 KB", lacking_brace(1, 1, 4096), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPipe pipe;
    pipe.write(fx::exec_at(100, 100) + "\n");
    auto got = pipe.record();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pid, 100u);
    pipe.write(c.cut + "\n");
    for (uint32_t pid = 2; pid <= 6; ++pid) {
      pipe.write(fx::exec_at(pid, pid) + "\n");
      if (pid < c.first_judged) continue;
      got = pipe.record();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->pid, pid);
    }
    EXPECT_EQ(pipe.counts().malformed, 1u);
  }
}

TEST(EsloggerStream, StderrReaderKeepsTheFirst4096Bytes) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string written;
  for (int i = 0; written.size() < 200000; ++i) written += fmt::format("line {}\n", i);
  // More than a pipe holds: the writer finishes only because the reader drains everything.
  std::thread writer([w = UniqueFd(fds[1]), &written] {
    EXPECT_TRUE(ostrem_platform::write_all(w.get(), written));
  });
  std::string kept = read_stderr(UniqueFd(fds[0]));
  writer.join();
  EXPECT_EQ(kept, written.substr(0, 4096));

  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(ostrem_platform::write_all(fds[1], "short"));
  ::close(fds[1]);
  EXPECT_EQ(read_stderr(UniqueFd(fds[0])), "short");
}

}  // namespace
}  // namespace ostrem_enforcer::backend::eslogger
