/*
 * Checks the JSON form of the records in both directions, and the two small helpers beside them. A
 * handful of builder functions supply fixed events and one batch, which several tests share. The
 * bytes written are compared with text from an independent Python script, with the JSON library's
 * own indented dump and with literals. The read tests parse written text back and feed hand-made
 * input to check which departures are accepted and how the error messages begin. Changing a
 * builder means changing the matching Python value too, and for some also the literals in the
 * omission test.
 */
#include "proto/records.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace ostrem_proto {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte as it is in the file. A file that cannot be opened yields an empty
// string, so a missing Python result shows up as a mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Has no optional member set, so its text shows which members are always written. Other builders
// and tests start from it and change only what they are about.
EnforcementEvent minimal_event() {
  EnforcementEvent e;
  e.ts = 0;
  e.surface = Surface::Exec;
  e.subject.path = "/bin/ls";
  e.decision = Decision::Allow;
  e.enforced = false;
  e.reason = Reason::DefaultAllow;
  e.mode = Mode::Observe;
  e.policy_version = 0;
  return e;
}

// Sets every optional and both image flags, so no member is omitted, and fills the strings with
// characters that are hard to escape or encode.
EnforcementEvent full_event() {
  EnforcementEvent e;
  e.ts = -5;
  e.surface = Surface::Both;
  e.subject.path = "C:\\Program Files\\a \"q\".exe";
  e.subject.sha256_hex = std::string(64, 'f');
  // Covers UTF-8 sequences of two, three and four bytes. The literal is split before the "d"
  // because a hex escape takes in all hex digits that follow, and d is one.
  e.subject.publisher =
      "\xC3\x9Cn\xC3\xAF c\xC3\xB8"
      "d\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80";
  e.decision = Decision::Deny;
  e.enforced = true;
  e.reason = Reason::DenyRule;
  e.rule_id = "r\t1\n";
  e.mode = Mode::Enforce;
  // Above the signed 64-bit range and not exact as a double, so it comes through only if the
  // number stays unsigned 64-bit all the way.
  e.policy_version = std::numeric_limits<uint64_t>::max();
  // The length 7 counts bytes: x, three single-byte characters and the three bytes of U+2028. The
  // bytes 0x01 and 0x1f have to be escaped, while 0x7f and U+2028 are expected unescaped.
  e.image = ImageEvidence{"f", -1, true, std::string("x\x01\x1f\x7f\xE2\x80\xA8", 7), true};
  return e;
}

// Meets all the conditions of is_observer: the path prefix, an image, and an unidentified text
// beginning "observer_".
EnforcementEvent observer_notice() {
  EnforcementEvent e = minimal_event();
  e.ts = 1700000000;
  e.subject.path = "<observer>eslogger";
  e.image = ImageEvidence{};
  e.image->unidentified = "observer_recovered";
  return e;
}

// A middle case: some optionals are set and others not, at the top level as well as inside the
// image, whose only member is mtime_ns.
EnforcementEvent sample_event() {
  EnforcementEvent e;
  e.ts = 42;
  e.surface = Surface::Exec;
  e.subject.path = "/usr/bin/codesign";
  e.decision = Decision::Allow;
  e.reason = Reason::AllowRule;
  e.rule_id = "r1";
  e.mode = Mode::Audit;
  e.policy_version = 7;
  e.image = ImageEvidence{};
  e.image->mtime_ns = 41;
  return e;
}

EnforcementEvent odd_event() {
  EnforcementEvent e = minimal_event();
  // The lowest signed 64-bit value, whose magnitude has no positive counterpart in that type.
  e.ts = std::numeric_limits<int64_t>::min();
  e.surface = Surface::Write;
  // The explicit length 8 is needed because of the embedded NUL; without it the string would end
  // before the NUL and lose the z. The slash must stay unescaped, unlike the backslash beside it.
  e.subject.path = std::string("a\b\f\r/\\\0z", 8);
  e.reason = Reason::NonCanonicalPath;
  e.mode = Mode::Audit;
  // An image that is present but has nothing to write, so the expected text ends in "image":{}.
  e.image = ImageEvidence{};
  return e;
}

// Leaves proto at its default of 1. The two events differ in size and escaping, and the single
// candidate has a publisher but no hash.
ReportBatch sample_batch() {
  ReportBatch b;
  b.host_id = "host-1";
  b.agent_version = "0.0.2";
  b.sent_at = 1700000001;
  b.active_policy_version = 3;
  b.events = {sample_event(), full_event()};
  CandidateObservation c;
  c.subject.path = "/opt/x";
  c.subject.publisher = "ACME";
  c.surface = Surface::Exec;
  c.first_seen = 10;
  c.last_seen = 20;
  c.count = 2;
  c.would_be = Decision::Deny;
  b.candidates = {c};
  return b;
}

// The same values built independently in Python, dumped the way the formats require.
constexpr const char* kPythonCases = R"PY(
import json, sys, os
out = sys.argv[1]
def compact(v): return json.dumps(v, separators=(",", ":"), ensure_ascii=False)
minimal = {"ts": 0, "surface": "exec", "subject": {"path": "/bin/ls"}, "decision": "allow",
           "enforced": False, "reason": "default_allow", "mode": "observe", "policy_version": 0}
full = {"ts": -5, "surface": "both",
        "subject": {"path": "C:\\Program Files\\a \"q\".exe", "sha256_hex": "f" * 64,
                    "publisher": "\u00dcn\u00ef c\u00f8d\u00e9 \u2713 \U0001F600"},
        "decision": "deny", "enforced": True, "reason": "deny_rule", "rule_id": "r\t1\n",
        "mode": "enforce", "policy_version": 18446744073709551615,
        "image": {"file_id": "f", "mtime_ns": -1, "gone": True,
                  "unidentified": "x\u0001\u001f\u007f\u2028", "replaced": True}}
notice = {"ts": 1700000000, "surface": "exec", "subject": {"path": "<observer>eslogger"},
          "decision": "allow", "enforced": False, "reason": "default_allow", "mode": "observe",
          "policy_version": 0, "image": {"unidentified": "observer_recovered"}}
sample = {"ts": 42, "surface": "exec", "subject": {"path": "/usr/bin/codesign"},
          "decision": "allow", "enforced": False, "reason": "allow_rule", "rule_id": "r1",
          "mode": "audit", "policy_version": 7, "image": {"mtime_ns": 41}}
odd = {"ts": -9223372036854775808, "surface": "write", "subject": {"path": "a\b\f\r/\\\u0000z"},
       "decision": "allow", "enforced": False, "reason": "non_canonical_path", "mode": "audit",
       "policy_version": 0, "image": {}}
batch = {"proto": 1, "host_id": "host-1", "agent_version": "0.0.2", "sent_at": 1700000001,
         "active_policy_version": 3, "events": [sample, full],
         "candidates": [{"subject": {"path": "/opt/x", "publisher": "ACME"}, "surface": "exec",
                         "first_seen": 10, "last_seen": 20, "count": 2, "would_be": "deny"}]}
empty = {"proto": 1, "host_id": "", "agent_version": "0.0.2", "sent_at": 0,
         "active_policy_version": 0, "events": [], "candidates": []}
files = {"minimal": compact(minimal), "full": compact(full), "notice": compact(notice),
         "sample": compact(sample), "odd": compact(odd),
         "batch": json.dumps(batch, indent=2, ensure_ascii=False),
         "empty": json.dumps(empty, indent=2, ensure_ascii=False)}
for name, text in files.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(text.encode("utf-8"))
)PY";

// Python's json.dumps serves as the second opinion: the script builds the same values from its own
// literals, so a mistake shared by the C++ writer and reader would still show. The test needs
// /usr/bin/python3 on the machine.
TEST(RecordsPython, CompactAndIndentedBytesEqualPythonJsonDumps) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("ostrem-proto-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "cases.py") << kPythonCases; }
  // The stream that wrote the script was a temporary, so it was flushed and closed at the end of
  // its statement, before Python opens the file.
  std::string cmd = "/usr/bin/python3 " + (dir / "cases.py").string() + " " + dir.string();
  // Without the script's output every comparison below would run against empty text, so the test
  // stops here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  ReportBatch empty;
  // The Python value has "0.0.2" as well; the remaining defaults, proto 1 with empty strings,
  // zeros and lists, already agree with it.
  empty.agent_version = "0.0.2";
  struct Case {
    const char* file;
    std::string ours;
  } cases[] = {
      {"minimal", to_compact_json(minimal_event())},
      {"full", to_compact_json(full_event())},
      {"notice", to_compact_json(observer_notice())},
      {"sample", to_compact_json(sample_event())},
      {"odd", to_compact_json(odd_event())},
      {"batch", to_indented_json(sample_batch())},
      {"empty", to_indented_json(empty)},
  };
  // Compares whole files, so a stray final line feed would fail. The file name in the message
  // tells which case differed.
  for (const auto& c : cases) EXPECT_EQ(c.ours, slurp(dir / c.file)) << c.file;
  fs::remove_all(dir);
}

// Holds the hand-made indentation of IndentedReport to that of the JSON library, over batches
// chosen for which of their arrays are empty.
TEST(RecordsWrite, ReportInPiecesIsTheIndentedDumpOfTheWholeBatch) {
  // The reference: the library's own indented dump of the whole tree.
  auto reference = [](const ReportBatch& b) {
    // The same indent, fill and error handler as the writer uses; with a different handler the
    // batch containing an invalid byte could not match.
    return to_json(b).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // Here tail() has to close the events and open the candidates, as no candidate() call does it.
  ReportBatch events_only = sample_batch();
  events_only.candidates.clear();
  // Here the first candidate() closes an events array that never got an element, which must come
  // out as [].
  ReportBatch candidates_only = sample_batch();
  candidates_only.events.clear();
  // An invalid byte and a quote in a member that head() writes, so replacement and escaping are
  // checked outside the array elements too.
  candidates_only.host_id = "h\xff\"";
  ReportBatch many = sample_batch();
  // Ends with seven events and six candidates, enough to check the comma between elements
  // repeatedly in both arrays.
  for (int i = 0; i < 5; ++i) {
    many.events.push_back(odd_event());
    // Pushing a copy of the vector's own element is allowed even when the call reallocates.
    many.candidates.push_back(many.candidates.front());
  }
  // The default batch at the end has both arrays empty, so tail() alone produces everything after
  // head().
  for (const ReportBatch& b : {sample_batch(), events_only, candidates_only, many, ReportBatch{}}) {
    IndentedReport pieces;
    std::string text = pieces.head(b);
    for (const auto& e : b.events) text += pieces.event(e);
    for (const auto& c : b.candidates) text += pieces.candidate(c);
    text += pieces.tail();
    EXPECT_EQ(text, reference(b));
    // to_indented_json uses its own IndentedReport, so this also checks that its loops make the
    // calls in the same order as the ones above.
    EXPECT_EQ(to_indented_json(b), text);
  }
}

// Literal expectations, so the rules are checked without Python: absent optionals and false flags
// of the image vanish, yet the false enforced stays.
TEST(RecordsWrite, OmissionRules) {
  EXPECT_EQ(to_compact_json(minimal_event()),
            R"({"ts":0,"surface":"exec","subject":{"path":"/bin/ls"},"decision":"allow",)"
            R"("enforced":false,"reason":"default_allow","mode":"observe","policy_version":0})");
  EXPECT_EQ(
      to_compact_json(sample_event()),
      R"({"ts":42,"surface":"exec","subject":{"path":"/usr/bin/codesign"},"decision":"allow",)"
      R"("enforced":false,"reason":"allow_rule","rule_id":"r1","mode":"audit",)"
      R"("policy_version":7,"image":{"mtime_ns":41}})");
  // An object with no members must still be an object: the tree has to give {} and not null.
  EXPECT_EQ(to_json(ImageEvidence{}).dump(), "{}");
  EXPECT_EQ(to_json(ImageEvidence{std::nullopt, std::nullopt, false, std::nullopt, false}).dump(),
            "{}");
}

TEST(RecordsWrite, InvalidUtf8IsReplacedNotThrown) {
  EnforcementEvent e = minimal_event();
  // 0xFF cannot occur in valid UTF-8. The expected bytes EF BF BD are the encoding of U+FFFD,
  // which takes its place.
  e.subject.path = "/bad\xff";
  EXPECT_NE(to_compact_json(e).find("\"path\":\"/bad\xEF\xBF\xBD\""), std::string::npos);
}

// Equality here is the structs' member-wise comparison, so it also tells an absent optional from
// an empty one. Only valid UTF-8 can round-trip, since a replaced byte does not come back.
TEST(RecordsRead, RoundTrip) {
  for (const auto& e :
       {minimal_event(), full_event(), observer_notice(), sample_event(), odd_event()}) {
    auto back = parse_event(to_compact_json(e));
    // Stops before the dereference below when parsing failed, and prints the error.
    ASSERT_TRUE(back) << back.error().one_line();
    EXPECT_EQ(*back, e);
  }
  // Goes through the indented form, which also shows that the reader accepts white space between
  // the tokens.
  auto batch = parse_report_batch(to_indented_json(sample_batch()));
  ASSERT_TRUE(batch) << batch.error().one_line();
  EXPECT_EQ(*batch, sample_batch());
}

TEST(RecordsRead, LenientAndStrictCases) {
  // head ends in a comma and tail has neither a leading comma nor a closing brace, so a case can
  // put members between them or after them and then close the object itself.
  const std::string head =
      R"({"ts":1,"surface":"exec","subject":{"path":"/p"},"decision":"deny","enforced":true,)"
      R"("reason":"deny_rule",)";
  const std::string tail = R"("mode":"enforce","policy_version":2)";

  // The unknown member holds an object with an array inside, so skipping has to pass over a nested
  // value as a whole.
  auto e = parse_event(head + tail + R"(,"extra":{"a":[1,2]}})");
  ASSERT_TRUE(e) << e.error().one_line();
  EXPECT_FALSE(e->rule_id);
  EXPECT_FALSE(e->image);

  // Explicit nulls must give the same result as the missing members in the case before.
  e = parse_event(head + R"("rule_id":null,)" + tail + R"(,"image":null})");
  ASSERT_TRUE(e) << e.error().one_line();
  EXPECT_FALSE(e->rule_id);
  EXPECT_FALSE(e->image);

  e = parse_event(head + tail + R"(,"image":{}})");
  ASSERT_TRUE(e);
  // The optional has to be set and hold default evidence; an absent image would compare unequal.
  EXPECT_EQ(e->image, ImageEvidence{});

  // The positional form, trailing optional member left off.
  e = parse_event(R"([1,"exec",["/p"],"deny",true,"deny_rule",null,"enforce",2])");
  // The nine values stand in field order. rule_id needs its null, because mode and policy_version
  // come after it, and the subject is positional as well.
  ASSERT_TRUE(e) << e.error().one_line();
  EXPECT_EQ(e->subject.path, "/p");

  // Only the beginning of each message is compared, so text that follows it may change without
  // breaking the test. The beginnings are fixed down to the quoting of names.
  struct Bad {
    std::string text;
    std::string starts_with;
  } bad[] = {
      {R"({"surface":"exec","subject":{"path":"/p"},"decision":"deny","enforced":true,)"
       R"("reason":"deny_rule","mode":"enforce","policy_version":2})",
       "missing field `ts`"},
      {R"({"ts":1,"surface":"Exec","subject":{"path":"/p"},"decision":"deny","enforced":true,)"
       R"("reason":"deny_rule","mode":"enforce","policy_version":2})",
       "unknown variant `Exec`, expected one of `exec`, `write`, `both`"},
      {head + R"("reason":"deny_rule",)" + tail + "}", "duplicate field `reason`"},
      {head + tail + R"(,"image":{"gone":null}})", "invalid type: null, expected a boolean"},
      {head + tail + R"(,"image":{"gone":true,"gone":true}})", "duplicate field `gone`"},
      {R"({"ts":1,"surface":"exec","subject":{},"decision":"deny"})", "missing field `path`"},
      {head + tail + "} x", "trailing characters"},
      {"[1]", "invalid length 1, expected struct EnforcementEvent with 10 elements"},
      {"7", "invalid type: integer, expected struct EnforcementEvent"},
  };
  for (const auto& b : bad) {
    auto r = parse_event(b.text);
    // Stops before error() is read from a result that holds an event.
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().message().starts_with(b.starts_with))
        << b.text << "\n -> " << r.error().message();
  }
}

// First the shortest accepted batch, with just the five required members, then input that has to
// be refused.
TEST(RecordsRead, ReportBatch) {
  auto b = parse_report_batch(
      R"({"proto":1,"host_id":"h","agent_version":"0.0.2","sent_at":5,"active_policy_version":9})");
  ASSERT_TRUE(b) << b.error().one_line();
  // Missing lists are read as empty, although the writer itself always writes both.
  EXPECT_TRUE(b->events.empty());
  EXPECT_TRUE(b->candidates.empty());
  EXPECT_EQ(b->active_policy_version, 9u);

  // The cases take out a required member, pass the 16-bit limit of proto by one (65536), give a
  // map where a list belongs, and break a candidate inside the list, whose error has to surface as
  // that of the batch.
  struct Bad {
    const char* text;
    const char* starts_with;
  } bad[] = {
      {R"({"host_id":"h","agent_version":"0.0.2","sent_at":5,"active_policy_version":9})",
       "missing field `proto`"},
      {R"({"proto":1,"host_id":"h","agent_version":"0.0.2","sent_at":5})",
       "missing field `active_policy_version`"},
      {R"({"proto":65536,"host_id":"h","agent_version":"v","sent_at":5,"active_policy_version":9})",
       "invalid value: integer `65536`"},
      {R"({"proto":1,"host_id":"h","agent_version":"v","sent_at":5,"active_policy_version":9,)"
       R"("events":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"proto":1,"host_id":"h","agent_version":"v","sent_at":5,"active_policy_version":9,)"
       R"("candidates":[{"subject":{"path":"/p"},"surface":"exec","first_seen":1,"last_seen":2,)"
       R"("count":1}]})",
       "missing field `would_be`"},
  };
  for (const auto& c : bad) {
    auto r = parse_report_batch(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.starts_with)) << r.error().message();
  }
}

// Three rows fail on the image or its text alone, two on the path alone and one on both.
// "<observe>x" differs from the prefix at its ninth character, so a looser path test would be
// caught.
TEST(Records, IsObserverNeedsEveryCondition) {
  struct Case {
    std::string path;
    // Three states are needed: a plain nullopt leaves the image out, an empty inner optional gives
    // an image without the text, and a string gives both.
    std::optional<std::optional<std::string>> unidentified;  // outer: image present
    bool observer;
  } cases[] = {
      {"<observer>eslogger", std::optional<std::string>("observer_recovered"), true},
      {"<observer>eslogger", std::optional<std::string>("observer_gap:kernel_dropped=1"), true},
      {"<observer>eslogger", std::optional<std::string>(), false},
      {"<observer>eslogger", std::nullopt, false},
      {"<observer>eslogger", std::optional<std::string>("unreadable"), false},
      {"/usr/bin/x", std::optional<std::string>("observer_recovered"), false},
      {"/usr/bin/x", std::optional<std::string>("unreadable"), false},
      {"<observe>x", std::optional<std::string>("observer_recovered"), false},
  };
  for (const auto& c : cases) {
    EnforcementEvent e = minimal_event();
    e.subject.path = c.path;
    // The outer optional decides only whether an image exists; the inner one is then copied as it
    // is, empty or not.
    if (c.unidentified) {
      e.image = ImageEvidence{};
      e.image->unidentified = *c.unidentified;
    }
    EXPECT_EQ(is_observer(e), c.observer) << c.path;
  }
}

// The rows sit on both sides of each limit. For 9223372037 s the product passes the maximum by
// 145224193, so exactly that many nanoseconds must be taken off to reach kMax.
TEST(Records, MtimeNsIsCheckedArithmetic) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t sec, nsec;
    // Empty where the total does not fit. The last two rows use the extreme second counts, whose
    // product with 1000000000 would overflow 64 bits.
    std::optional<int64_t> want;
  } cases[] = {
      {0, 41, 41},
      {1700000000, 123456789, 1700000000123456789},
      {-1, 999999999, -1},
      {9223372036, 854775807, kMax},
      {9223372036, 854775808, std::nullopt},
      {9223372037, 0, std::nullopt},
      {-9223372036, -854775808, kMin},
      {-9223372037, 0, std::nullopt},
      // The seconds alone overflow; the nanoseconds bring the sum back into range.
      {-9223372037, 500000000, -9223372036500000000},
      {-9223372037, 145224192, kMin},
      {-9223372037, 145224191, std::nullopt},
      {9223372037, -145224193, kMax},
      {kMax, 0, std::nullopt},
      {kMin, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mtime_ns_from(c.sec, c.nsec), c.want) << c.sec << " " << c.nsec;
}

}  // namespace
}  // namespace ostrem_proto
