// Drafting, rule ids, the suggestion lines and the report spool.

#include "ctl/learn.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/spool.hpp"
#include "core/engine.hpp"
#include "core/policy_json.hpp"
#include "ctl/baseline.hpp"
#include "ctl/util.hpp"
#include "log/test_support.hpp"
#include "platform/json.hpp"

namespace ostrem_ctl::learn {
namespace {

namespace fs = std::filesystem;
using ostrem_core::policy::Decision;
using ostrem_core::policy::Match;
using ostrem_core::policy::Mode;
using ostrem_core::policy::Rule;
using ostrem_core::policy::Surface;
using ostrem_log::testing::TempDir;
using ostrem_proto::CandidateObservation;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Repeating one digit makes a digest of 32 equal bytes, so ids built from it are easy to predict:
// hex64('a') decodes to 0xaa 32 times, and the first 4 bytes give the suffix "aaaaaaaa".
std::string hex64(char c) { return std::string(64, c); }

// With only a path given this is an unhashed exec that would be denied, the case for which
// draft_policy must write a path rule. The times 10 and 20 and the count 1 are fillers that the
// merge test overwrites.
CandidateObservation obs(std::string path, std::optional<std::string> hash = std::nullopt,
                         Surface surface = Surface::Exec, Decision would_be = Decision::Deny) {
  CandidateObservation o;
  o.subject.path = std::move(path);
  o.subject.sha256_hex = std::move(hash);
  o.surface = surface;
  o.first_seen = 10;
  o.last_seen = 20;
  o.count = 1;
  o.would_be = would_be;
  return o;
}

// Surface and priority stay at the defaults of Rule; a test that needs another surface sets it on
// the result.
Rule rule(std::string id, Decision action, Match m) {
  Rule r;
  r.id = std::move(id);
  r.action = action;
  r.match = std::move(m);
  return r;
}

// Dereferences the optional without a check, so the argument must be exactly 64 hex digits;
// anything else would be undefined behaviour here and not a test failure.
std::array<uint8_t, 32> bytes_of(const std::string& hex) { return *decode_hash(hex); }

// These settings differ from those of a freshly drafted policy ("learned", version 1, audit mode,
// no not_after), so a test can tell a value inherited from the base from one that draft_policy
// made up.
PolicyDoc base_policy(std::vector<Rule> rules, uint64_t version = 7) {
  PolicyDoc p;
  p.policy_id = "corp";
  p.version = version;
  p.issued_at = 5;
  p.not_after = 99999;
  p.mode = Mode::Enforce;
  p.default_decision = Decision::Deny;
  p.rules = std::move(rules);
  return p;
}

TEST(Learn, CandidateIdMatchesSha256sumOfTheJoinedFields) {
  // printf 'exec\0/usr/bin/ls\0\0' | sha256sum | cut -c1-16
  EXPECT_EQ(baseline::candidate_id(Surface::Exec, obs("/usr/bin/ls")), "0a2105c278cc0328");
  // The surface is one of the hashed fields, so the same path seen as a write is a separate
  // candidate with its own id.
  EXPECT_NE(baseline::candidate_id(Surface::Write, obs("/usr/bin/ls")), "0a2105c278cc0328");
}

// Covers both ways to fail: a wrong length on either side of 64, and the right length with one
// character that is no hex digit. Upper case must pass, and an absent hash must give none without
// being dereferenced.
TEST(Learn, DecodeHashTakesExactly64HexDigits) {
  EXPECT_TRUE(decode_hash(hex64('A')));
  EXPECT_FALSE(decode_hash(std::string(63, 'a')));
  EXPECT_FALSE(decode_hash(std::string(65, 'a')));
  EXPECT_FALSE(decode_hash(std::string(63, 'a') + "g"));
  EXPECT_FALSE(decode_hash(std::nullopt));
}

// The slug comes from the last path component, split at both slash and backslash, with unsuitable
// characters dropped and at most 40 kept. "My Tool!.exe" loses the space and the exclamation mark
// and becomes "MyTool.exe"; the accented letters of the last /opt hash row drop out and leave "t".
// A trailing "." is passed over, so "/usr/bin/./" is named after "bin", while "/" and ".." leave
// no slug and fall back to the short form of the id.
TEST(Learn, RuleIds) {
  const auto h = bytes_of("0123abcd" + std::string(56, '0'));
  struct Case {
    RuleKind kind;
    std::string path;
    std::string id;
  } cases[] = {
      {RuleKind::Hash, "/usr/bin/ls", "allow-ls-0123abcd"},
      {RuleKind::Hash, "/", "allow-hash-0123abcd"},
      {RuleKind::Hash, "/usr/bin/..", "allow-hash-0123abcd"},
      {RuleKind::Hash, "/usr/bin/./", "allow-bin-0123abcd"},
      {RuleKind::Hash, "C:/Apps/My Tool!.exe", "allow-MyTool.exe-0123abcd"},
      {RuleKind::Hash, "\\\\srv\\share\\a b.exe", "allow-ab.exe-0123abcd"},
      {RuleKind::Hash, "/opt/" + std::string(50, 'x'),
       "allow-" + std::string(40, 'x') + "-0123abcd"},
      {RuleKind::Hash, "/opt/\u00e9t\u00e9", "allow-t-0123abcd"},
      {RuleKind::Path, "/opt/a", "allow-path-a-0123abcd"},
      {RuleKind::Path, "<unbound>", "allow-path-unbound-0123abcd"},
      {RuleKind::Path, "/", "allow-path-0123abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_id(c.kind, c.path, h), c.id) << c.path;
}

// One row of the drafting table. The ids cover only rules added after those of the base, and the
// risky list defaults to empty so that most rows can leave it out.
struct DraftCase {
  std::string name;
  std::vector<CandidateObservation> observations;
  std::optional<PolicyDoc> base;
  std::vector<std::string> new_ids;
  std::vector<std::string> notes;
  std::vector<std::string> risky_paths = {};
};

// A row checks the new rule ids, the notes and the risky paths together, so an observation dropped
// in silence can be told from one dropped with a reason: a would-be allow or a subject the base
// already allows leaves no trace, while an explicit deny in the base leaves a note. Neither adds a
// rule.
TEST(Learn, DraftEdgeCases) {
  const std::string a = hex64('a'), b = hex64('b');
  // Two digests that agree in their first 4 bytes and differ afterwards. Both rules would be
  // called "allow-tool.exe-abcdef01", so the second must get "-2"; treating them as duplicates by
  // id would lose the rule for the second file.
  const std::string same_prefix_1 = "abcdef01" + std::string(56, '1');
  const std::string same_prefix_2 = "abcdef01" + std::string(56, '2');
  const std::vector<DraftCase> cases = {
      {"hashed subject gets a hash rule", {obs("/opt/tool", a)}, {}, {"allow-tool-aaaaaaaa"}, {}},
      {"one hash, two paths: one rule named after the first",
       {obs("/opt/first", a), obs("/opt/second", a)},
       {},
       {"allow-first-aaaaaaaa"},
       {}},
      {"unhashed path covered by a hashed observation of the same key",
       {obs("/opt/x", a), obs("/opt/x")},
       {},
       {"allow-x-aaaaaaaa"},
       {}},
      {"unhashed path gets a path rule", {obs("/opt/x")}, {}, {"allow-path-x-9c1df247"}, {}},
      {"the same path twice gives one rule",
       {obs("/opt/x"), obs("/opt/x")},
       {},
       {"allow-path-x-9c1df247"},
       {}},
      {"two tool.exe with distinct digests",
       {obs("C:\\a\\tool.exe", a), obs("C:\\b\\tool.exe", b)},
       {},
       {"allow-tool.exe-aaaaaaaa", "allow-tool.exe-bbbbbbbb"},
       {},
       {"C:\\a\\tool.exe", "C:\\b\\tool.exe"}},
      {"two tool.exe whose digests share 4 bytes",
       {obs("C:\\a\\tool.exe", same_prefix_1), obs("C:\\b\\tool.exe", same_prefix_2)},
       {},
       {"allow-tool.exe-abcdef01", "allow-tool.exe-abcdef01-2"},
       {},
       {"C:\\a\\tool.exe", "C:\\b\\tool.exe"}},
      {"a base rule holding the id pushes the new one to -2",
       {obs("/opt/tool", a)},
       base_policy({rule("allow-tool-aaaaaaaa", Decision::Allow, Match::of_path("/elsewhere"))}),
       {"allow-tool-aaaaaaaa-2"},
       {}},
      {"malformed hash",
       {obs("/opt/x", std::string(63, 'a'))},
       {},
       {},
       {"/opt/x: malformed sha256; not pinned"}},
      {"glob metacharacter",
       {obs("/opt/*x")},
       {},
       {},
       {"/opt/*x: contains glob metacharacters; a literal path rule cannot be expressed"}},
      {"volume without a drive letter",
       {obs("\\\\?\\GLOBALROOT\\Device\\x.exe")},
       {},
       {},
       {"\\\\?\\GLOBALROOT\\Device\\x.exe: volume without a drive letter; path rules don't apply, "
        "only a hash can allow it"}},
      {"not canonical",
       {obs("/opt/../x")},
       {},
       {},
       {"/opt/../x: not a canonical path; a rule would never match"}},
      {"would-be allow is ignored silently",
       {obs("/opt/x", std::nullopt, Surface::Exec, Decision::Allow)},
       {},
       {},
       {}},
      {"base allows the hash",
       {obs("/opt/tool", a)},
       base_policy({rule("mine", Decision::Allow, Match::of_hash(bytes_of(a)))}),
       {},
       {}},
      {"base allows the path by rule",
       {obs("/opt/x")},
       base_policy({rule("mine", Decision::Allow, Match::of_path("/opt/x"))}),
       {},
       {}},
      {"base denies explicitly",
       {obs("/opt/x")},
       base_policy({rule("no-x", Decision::Deny, Match::of_path("/opt/x"))}),
       {},
       {"/opt/x: explicitly denied by rule no-x; not suggested"}},
      {"windows path pattern and slug",
       {obs("C:/Apps/My Tool!.exe")},
       {},
       {"allow-path-MyTool.exe-7a50ef5f"},
       {},
       {"C:/Apps/My Tool!.exe"}},
      {"risky location listed",
       {obs("/tmp/x/run")},
       {},
       {"allow-path-run-3023cee8"},
       {},
       {"/tmp/x/run"}},
      {"risky hashed subject listed",
       {obs("/tmp/x/run", a)},
       {},
       {"allow-run-aaaaaaaa"},
       {},
       {"/tmp/x/run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d = draft_policy(c.observations, c.base, 1234);
    std::vector<std::string> ids;
    // The base rules come first in the policy, so starting at base_rules picks out just the
    // drafted ones.
    for (size_t i = d.base_rules; i < d.policy.rules.size(); ++i)
      ids.push_back(d.policy.rules[i].id);
    // The comparison is ordered: new rules must follow the order of the observations, which also
    // decides which of two clashing ids keeps the plain form.
    EXPECT_THAT(ids, ElementsAreArray(c.new_ids));
    EXPECT_THAT(d.skipped, ElementsAreArray(c.notes));
    std::vector<std::string> risky;
    for (const auto& r : d.risky) risky.push_back(r.first);
    EXPECT_THAT(risky, ElementsAreArray(c.risky_paths));
    EXPECT_EQ(d.base_rules, c.base ? c.base->rules.size() : 0);
  }
}

// The first path is given with forward slashes, but its pattern must come out with backslashes,
// the form a Windows path rule is stored in. The surface is carried over from the observation and
// not widened: a write yields a write rule only.
TEST(Learn, DraftPatternsAndSurfaces) {
  Draft d = draft_policy({obs("C:/Apps/My Tool!.exe", std::nullopt, Surface::Write),
                          obs("/opt/y", hex64('c'), Surface::Both)},
                         std::nullopt, 77);
  // Stops the test here if the count is wrong, since the lines below index both rules.
  ASSERT_EQ(d.policy.rules.size(), 2u);
  EXPECT_EQ(d.policy.rules[0].match, Match::of_path("C:\\Apps\\My Tool!.exe"));
  EXPECT_EQ(d.policy.rules[0].surface, Surface::Write);
  EXPECT_EQ(d.policy.rules[1].surface, Surface::Both);
  EXPECT_EQ(d.path_rules, 1u);
  EXPECT_EQ(d.hash_rules, 1u);
  // A new policy: default-deny in audit mode.
  EXPECT_EQ(d.policy.policy_id, "learned");
  EXPECT_EQ(d.policy.version, 1u);
  EXPECT_EQ(d.policy.issued_at, 77);
  EXPECT_EQ(d.policy.mode, Mode::Audit);
  EXPECT_EQ(d.policy.default_decision, Decision::Deny);
  // A new policy gets no expiry; the field is set only when a base brings one along.
  EXPECT_FALSE(d.policy.not_after);
}

// Coverage is judged per surface. A subject seen on write and exec gets two rules in observation
// order, not one rule for both, and a rule for one surface must not make the other observation
// look already allowed.
TEST(Learn, ASubjectSeenOnBothSurfacesEndsAllowedOnBoth) {
  struct Case {
    std::string name;
    std::vector<CandidateObservation> observations;
    std::vector<Rule> base;         // none: a new policy
    std::vector<Surface> surfaces;  // of the new rules, in order
  };
  // Built in a lambda because rule() takes no surface; this way the constant can still be const.
  // As it covers both surfaces, neither the write nor the exec of /opt/p should lead to a new
  // rule.
  const Rule both_path = [] {
    Rule r = rule("p", Decision::Allow, Match::of_path("/opt/p"));
    r.surface = Surface::Both;
    return r;
  }();
  // Allows the digest for writes only. With this base the write of /opt/h needs nothing, while its
  // exec would still be denied and so must produce one exec rule.
  const Rule write_hash = [] {
    Rule r = rule("h", Decision::Allow, Match::of_hash(bytes_of(hex64('a'))));
    r.surface = Surface::Write;
    return r;
  }();
  // The row with a hashed write and an unhashed exec is the counterpart of the "covered by a
  // hashed observation" row in DraftEdgeCases. There both observations share a surface and one
  // hash rule is enough; here the surfaces differ, so the exec needs a path rule of its own.
  const Case cases[] = {
      {"by path, write first",
       {obs("/opt/p", std::nullopt, Surface::Write), obs("/opt/p", std::nullopt, Surface::Exec)},
       {},
       {Surface::Write, Surface::Exec}},
      {"by hash, write first",
       {obs("/opt/h", hex64('a'), Surface::Write), obs("/opt/h", hex64('a'), Surface::Exec)},
       {},
       {Surface::Write, Surface::Exec}},
      {"by hash under two paths",
       {obs("/opt/h", hex64('a'), Surface::Exec), obs("/opt/g", hex64('a'), Surface::Write)},
       {},
       {Surface::Exec, Surface::Write}},
      {"the same surface twice",
       {obs("/opt/p", std::nullopt, Surface::Exec), obs("/opt/p", std::nullopt, Surface::Exec)},
       {},
       {Surface::Exec}},
      {"a path without hash beside its hashed write",
       {obs("/opt/h", hex64('a'), Surface::Write), obs("/opt/h", std::nullopt, Surface::Exec)},
       {},
       {Surface::Write, Surface::Exec}},
      {"a base rule for both covers either",
       {obs("/opt/p", std::nullopt, Surface::Write), obs("/opt/p", std::nullopt, Surface::Exec)},
       {both_path},
       {}},
      {"a base rule for writes leaves the start to learn",
       {obs("/opt/h", hex64('a'), Surface::Write), obs("/opt/h", hex64('a'), Surface::Exec)},
       {write_hash},
       {Surface::Exec}},
  };
  for (const Case& c : cases) {
    // An empty rule list stands for having no base at all. Passing base_policy({}) instead would
    // extend an existing policy, which takes another route through draft_policy.
    const std::optional<PolicyDoc> base =
        c.base.empty() ? std::nullopt : std::optional(base_policy(c.base));
    const Draft d = draft_policy(c.observations, base, 1);
    // No notes may appear: a note would mean an observation was left out, and the evaluation below
    // would then fail for a less obvious reason.
    EXPECT_THAT(d.skipped, ElementsAre()) << c.name;
    std::vector<Surface> surfaces;
    for (size_t i = d.base_rules; i < d.policy.rules.size(); ++i) {
      surfaces.push_back(d.policy.rules[i].surface);
    }
    EXPECT_EQ(surfaces, c.surfaces) << c.name;
    // Every observation is allowed by the drafted policy on its own surface.
    for (const CandidateObservation& o : c.observations) {
      // The subject is rebuilt from the observation and run through the real engine, so the check
      // does not rest on the rules merely looking right. A missing hash stays missing, which
      // forces the path rules to do the work for unhashed subjects.
      ostrem_core::engine::EvalSubject subject;
      subject.path = o.subject.path;
      subject.is_file_path = true;
      subject.surface = o.surface;
      const auto hash = decode_hash(o.subject.sha256_hex);
      subject.sha256 = hash;
      EXPECT_EQ(ostrem_core::engine::evaluate(d.policy, subject).decision, Decision::Allow)
          << c.name << ": " << o.subject.path << " " << static_cast<int>(o.surface);
    }
  }
  // Two rules for one file get distinct ids.
  const Draft d = draft_policy(
      {obs("/opt/h", hex64('a'), Surface::Write), obs("/opt/h", hex64('a'), Surface::Exec)},
      std::nullopt, 1);
  ASSERT_EQ(d.policy.rules.size(), 2u);
  // The id is formed from slug and digest without the surface, so the two rules for /opt/h clash
  // and the later one takes the "-2" suffix.
  EXPECT_EQ(d.policy.rules[1].id, d.policy.rules[0].id + "-2");
  EXPECT_EQ(d.hash_rules, 2u);
}

// Drafting on a base changes two settings, version (7 becomes 8) and issued_at (the given time),
// and keeps id, mode and expiry. Existing rules stay in front in their old order. At the largest
// uint64_t the version stays put, since wrapping to 0 would make the new policy look older than
// its base.
TEST(Learn, ExtendingABaseKeepsItsSettingsAndRules) {
  std::vector<Rule> rules;
  for (int i = 0; i < 4; ++i) {
    rules.push_back(
        rule("r" + std::to_string(i), Decision::Allow, Match::of_path("/r/" + std::to_string(i))));
  }
  const PolicyDoc base = base_policy(rules);
  Draft d = draft_policy({obs("/opt/x")}, base, 500);
  EXPECT_EQ(d.policy.version, 8u);
  EXPECT_EQ(d.policy.policy_id, "corp");
  EXPECT_EQ(d.policy.mode, Mode::Enforce);
  EXPECT_EQ(d.policy.not_after, 99999);
  EXPECT_EQ(d.policy.issued_at, 500);
  ASSERT_EQ(d.policy.rules.size(), 5u);
  // This form of std::equal reads as many elements from the second range as the first one holds,
  // so it depends on the size check just above.
  EXPECT_TRUE(std::equal(rules.begin(), rules.end(), d.policy.rules.begin()));

  ostrem_proto::ReportBatch batch;
  batch.candidates = {obs("/opt/x")};
  auto r = finish(batch, base, {}, 0, "the verified log in d", std::nullopt, 500);
  ASSERT_TRUE(r);
  // Saturating version.
  EXPECT_EQ(
      draft_policy({}, base_policy({}, std::numeric_limits<uint64_t>::max()), 1).policy.version,
      std::numeric_limits<uint64_t>::max());
}

// A full round trip through a second JSON reader: the lines are written to a file, decoded by a
// Python script and compared byte for byte with the expected paths. That catches an escape which
// the project's own writer and reader would both get wrong in the same way.
TEST(Learn, SuggestionLinesDecodeBackToThePathsInPython) {
  const std::vector<std::string> paths = {
      "/opt/plain",
      "/opt/quote\"back\\slash",
      std::string("/opt/ctl\x01\x1b\x7f") + "\u0085end" + std::string("\0nul", 4),
      "/opt/bidi\u202e\u200bsep\u2028x",
      "/opt/tag\U000E0041\U0001D173",
      "/opt/\u00e9t\u00e9 \U0001F600",
      "/opt/lone\xed\xa0\x80surrogate",
      "/opt/pair\xed\xa5\xa5\xed\xb0\x80x",
  };
  TempDir dir;
  const fs::path lines = dir / "lines.txt";
  {
    // The stream lives in its own block so that it is closed and flushed before the script opens
    // the file.
    std::ofstream out(lines, std::ios::binary);
    for (const auto& p : paths) {
      // The path is put into the id as well, so escaping is exercised for both string members of
      // the rule.
      Rule r = rule("id-" + p, Decision::Allow, Match::of_path(p));
      // Imitates the indent and trailing comma with which `finish` prints a suggestion; the script
      // strips them again before parsing.
      const std::string line = "  " + suggestion_json(r) + ",";
      // Nothing unsafe is written raw.
      EXPECT_EQ(line.find('\x1b'), std::string::npos);
      EXPECT_EQ(line.find("\u202e"), std::string::npos);
      out << line << "\n";
    }
  }
  const fs::path script = dir / "check.py";
  // The script splits the raw bytes at line feeds only, so a raw line feed inside a value would
  // break the JSON and fail the run. Python keeps members in document order, so comparing list(v)
  // also pins the member order. With 'surrogatepass' a surrogate that slipped through is written
  // out and shows up as a mismatch rather than an exception.
  ostrem_log::testing::write_file(script, R"(import json, sys
for raw in open(sys.argv[1], 'rb').read().split(b'\n'):
    if not raw:
        continue
    v = json.loads(raw.decode('utf-8').strip().rstrip(','))
    assert list(v) == ['id', 'action', 'match', 'surface', 'priority'], list(v)
    p = v['match']['path']
    sys.stdout.buffer.write(p.encode('utf-8', 'surrogatepass') + b'\0')
)");
  const std::string cmd =
      "/usr/bin/python3 " + script.string() + " " + lines.string() + " > " + (dir / "out").string();
  // A failed assert or a parse error makes Python exit with a non-zero status, so this has to hold
  // before the output is worth comparing.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string decoded = ostrem_log::testing::read_file(dir / "out");
  std::string expected;
  // Bytes that are not UTF-8 (encoded surrogates included) come back as U+FFFD each; the
  // lines must also read back with our own strict reader, as the signing tool will read them.
  for (auto p : paths) {
    // In these paths the byte 0xED occurs only as the start of a 3-byte encoded surrogate, so the
    // three bytes are swapped for three U+FFFD; the "pair" path therefore ends up with six. The
    // loop ends because U+FFFD is encoded as EF BF BD, which contains no 0xED.
    for (size_t at; (at = p.find('\xed')) != std::string::npos;) {
      p.replace(at, 3, "\uFFFD\uFFFD\uFFFD");
    }
    // The script ends each path with a NUL, so the expected text does the same.
    expected += p + std::string(1, '\0');
  }
  EXPECT_EQ(decoded, expected);
  for (const auto& p : paths) {
    Rule r = rule("id-" + p, Decision::Allow, Match::of_path(p));
    EXPECT_TRUE(ostrem_platform::json::parse(suggestion_json(r)).has_value()) << p;
  }
}

// Fixes the exact text, with no spaces and with priority written even when it is 0. The digest
// goes in as upper case 'A' digits and comes out in lower case, because the rule holds bytes and
// not the original text.
TEST(Learn, SuggestionLineShape) {
  Rule r = rule("allow-ls-aaaaaaaa", Decision::Allow, Match::of_hash(bytes_of(hex64('A'))));
  r.surface = Surface::Write;
  EXPECT_EQ(suggestion_json(r),
            "{\"id\":\"allow-ls-aaaaaaaa\",\"action\":\"allow\",\"match\":{\"hash\":\"" +
                hex64('a') + "\"},\"surface\":\"write\",\"priority\":0}");
}

// The three numbers are taken from the end of the name, so the prefix may contain dashes or be
// absent. A double dash before the first number is separator plus sign: "report-h--5-1-2.json"
// gives -5, 1, 2, whereas a minus on the second number is refused. Each field is tried at its
// largest value and one beyond, where parsing must fail instead of wrapping; a wrapped number
// would put the report at the wrong place in the order.
TEST(Learn, ReportFileNames) {
  struct Case {
    std::string name;
    std::optional<SpoolOrder> order;
  } cases[] = {
      {"report-h-10-1-2.json", SpoolOrder{10, 1, 2}},
      {"report-host-with-dashes-9-5-1.json", SpoolOrder{9, 5, 1}},
      {"report-9-5-1.json", SpoolOrder{9, 5, 1}},
      {"report-h--5-1-2.json", SpoolOrder{-5, 1, 2}},
      {"report--5-1-2.json", SpoolOrder{-5, 1, 2}},
      {"report-h-+5-+1-+2.json", SpoolOrder{5, 1, 2}},
      {"report-h-1-340282366920938463463374607431768211455-18446744073709551615.json",
       SpoolOrder{1, ~static_cast<unsigned __int128>(0), std::numeric_limits<uint64_t>::max()}},
      {"report-h-1-340282366920938463463374607431768211456-1.json", std::nullopt},
      {"report-h-1-1-18446744073709551616.json", std::nullopt},
      {"report-h--9223372036854775808-1-1.json",
       SpoolOrder{std::numeric_limits<int64_t>::min(), 1, 1}},
      {"report-h-9223372036854775808-1-1.json", std::nullopt},
      {"report-h-1--1-1.json", std::nullopt},
      {"report-x.json", std::nullopt},
      {"report-1-2.json", std::nullopt},
      {"report-h-1-2-3.txt", std::nullopt},
      {"other-h-1-2-3.json", std::nullopt},
      {"report-h-1-2-.json", std::nullopt},
      {"report-h-a-2-3.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_report_name(c.name), c.order) << c.name;
  // The writer's own names parse back to what it put in.
  const auto written = ostrem_connector::report_name("h-1", -7, 123456789, 42);
  // Ties the parser to the connector that names the files: if either side changes the field order
  // or the handling of the sign, this breaks.
  EXPECT_EQ(parse_report_name(written), (SpoolOrder{-7, 123456789, 42}));
}

// The temporary directory plays the inbox and reports go into its "spool" subdirectory. GoogleTest
// builds a new fixture object for each test, so files from one test are not seen by another.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "spool"); }
  // Takes the name separately from the batch, so that a test controls the order of the files
  // independently of their contents.
  void put(const std::string& name, const ostrem_proto::ReportBatch& b) {
    ostrem_log::testing::write_file(dir_.path() / "spool" / name,
                                    ostrem_proto::to_indented_json(b));
  }
  static ostrem_proto::ReportBatch batch(std::string host, std::vector<CandidateObservation> c) {
    ostrem_proto::ReportBatch b;
    b.host_id = std::move(host);
    b.agent_version = "0.0.2";
    b.candidates = std::move(c);
    return b;
  }
  TempDir dir_;
};

// The order must be numeric. Sorted as text, "report-h-10-..." would come before "report-h-9-...",
// and the merge, which lets a later file win a tie, would then prefer the wrong report. The file
// whose name does not parse is passed over and is no error as long as others remain.
TEST_F(SpoolTest, OrderAndSkippedNames) {
  put("report-h-10-1-2.json", batch("h", {}));
  put("report-h-9-5-1.json", batch("h", {}));
  put("report-h--5-1-2.json", batch("h", {}));
  ostrem_log::testing::write_file(dir_.path() / "spool" / "report-x.json", "{}");
  auto paths = report_paths(dir_.path());
  ASSERT_TRUE(paths) << paths.error().one_line();
  std::vector<std::string> names;
  for (const auto& p : *paths) names.push_back(p.filename().string());
  EXPECT_THAT(names,
              ElementsAre("report-h--5-1-2.json", "report-h-9-5-1.json", "report-h-10-1-2.json"));
}

TEST_F(SpoolTest, Failures) {
  // With nothing but an unparseable name in the spool, the result is an error and not an empty
  // list, so a caller can count on at least one path after success.
  ostrem_log::testing::write_file(dir_.path() / "spool" / "report-x.json", "{}");
  auto none = report_paths(dir_.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no parseable report-*.json in " + (dir_.path() / "spool").string());

  // A second directory without "spool" is needed here because the fixture has already created one
  // in its own.
  TempDir empty;
  auto missing = report_paths(empty.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no spool directory at " +
                                           (empty.path() / "spool").string() +
                                           " \u2013 run the enforcer in observe/audit mode first");

  // One good report stands before the bad one. The second has a valid name but incomplete content,
  // and the whole read must fail with that file's path instead of returning the part merged so
  // far.
  put("report-h-1-1-1.json", batch("h", {}));
  ostrem_log::testing::write_file(dir_.path() / "spool" / "report-h-2-1-1.json", "{\"proto\":1}");
  auto bad = read_spool(dir_.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "parse " + (dir_.path() / "spool" / "report-h-2-1-1.json").string());
}

// Checks both sides of the limit: exactly 10000 files are accepted, and one more turns the result
// into an error instead of a shortened list, which would silently leave reports out of the draft.
TEST_F(SpoolTest, CapOfTenThousandFiles) {
  for (int i = 0; i < 10000; ++i) {
    // The unnamed stream creates an empty file and closes it at the end of the statement, so the
    // loop does not pile up open descriptors. Empty files are enough because report_paths succeeds
    // without valid content.
    std::ofstream(dir_.path() / "spool" / fmt::format("report-h-{}-1-1.json", i));
  }
  auto ok = report_paths(dir_.path());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 10000u);
  std::ofstream(dir_.path() / "spool" / "report-h-10000-1-1.json");
  auto over = report_paths(dir_.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), (dir_.path() / "spool").string() +
                                        " holds 10001 reports, over the 10000 cap; archive older "
                                        "ones first");
}

// Both observations share path, hash and surface and so fall together: count 2 + 3 = 5, first_seen
// the smaller of 5 and 7, last_seen 60. The decision comes from the observation with last_seen 60,
// so the earlier deny gives way to allow.
TEST_F(SpoolTest, MergeSumsCountsAndTakesTheNewest) {
  auto o1 = obs("/opt/x", hex64('a'));
  o1.count = 2;
  o1.first_seen = 5;
  o1.last_seen = 50;
  o1.would_be = Decision::Deny;
  auto o2 = obs("/opt/x", hex64('a'));
  o2.count = 3;
  o2.first_seen = 7;
  o2.last_seen = 60;
  o2.would_be = Decision::Allow;
  put("report-a-1-1-1.json", batch("a", {o1}));
  put("report-b-2-1-1.json", batch("b", {o2}));
  auto spool = read_spool(dir_.path());
  ASSERT_TRUE(spool) << spool.error().one_line();
  EXPECT_EQ(spool->files, 2u);
  EXPECT_EQ(spool->batch.host_id, "2 hosts");
  ASSERT_EQ(spool->batch.candidates.size(), 1u);
  const auto& m = spool->batch.candidates[0];
  EXPECT_EQ(m.count, 5u);
  EXPECT_EQ(m.first_seen, 5);
  EXPECT_EQ(m.last_seen, 60);
  EXPECT_EQ(m.would_be, Decision::Allow);

  // As the merged decision is allow, the summary counts no denials and suggests nothing, although
  // one of the two reports still recorded a deny.
  auto r = finish(spool->batch, std::nullopt, {}, 0, "2 report(s) in spool", std::nullopt, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out,
            "learned from 2 report(s) in spool\nhost 2 hosts  candidates 1  would-be-denied 0\n\n"
            "nothing to allow \u2013 no observed subject needs a new rule.\n");
}

TEST(Learn, FinishPrintsSuggestionsAndWarnings) {
  ostrem_proto::ReportBatch b;
  // The escape character in the host name must reach the output as U+FFFD, so that a reported name
  // cannot send control sequences to the terminal.
  b.host_id = "h\x1b";
  // One observation for each outcome: a path rule in a risky location, a path that cannot be
  // expressed as a rule, and a plain hash rule.
  b.candidates = {obs("/tmp/x/run"), obs("/opt/*x"), obs("/opt/t", hex64('a'))};
  // Without an output path everything goes to `out`, warnings included. The 2 is only reported in
  // the note; `finish` itself filters nothing because of it.
  auto r = finish(b, std::nullopt, {}, 2, "1 report(s) in s", std::nullopt, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(
      r->out,
      "learned from 1 report(s) in s\n"
      "host h\ufffd  candidates 3  would-be-denied 3\n\n"
      "suggested rules (add to the policy's \"rules\" and re-sign, or write the whole draft "
      "with --out):\n\n"
      "  {\"id\":\"allow-path-run-3023cee8\",\"action\":\"allow\",\"match\":{\"path\":\"/tmp/x/"
      "run\"},\"surface\":\"exec\",\"priority\":0},\n"
      "  {\"id\":\"allow-t-aaaaaaaa\",\"action\":\"allow\",\"match\":{\"hash\":\"" +
          hex64('a') +
          "\"},\"surface\":\"exec\",\"priority\":0},\n"
          "WARNING: /opt/*x: contains glob metacharacters; a literal path rule cannot be "
          "expressed\n"
          "note: --skip-risky left out 2 risky candidate(s)\n"
          "WARNING: 1 rule(s) allow a risky location - review before enforcing:\n"
          "  - /tmp/x/run: user/temp-writable location\n");
}

// The risky rules `finish` lists, worked out the way it first did (each new path rule against
// every entry already listed): the same list, in the same order, whatever the input.
std::string risky_block_by_rescan(const ostrem_proto::ReportBatch& batch,
                                  const std::optional<PolicyDoc>& base,
                                  const std::map<std::string, std::string>& risk) {
  // The draft already lists subjects that are risky by location. The loop below only adds paths
  // known through `risk`, so a path that is in both keeps its location reason.
  Draft d = draft_policy(batch.candidates, base, 1);
  const auto& rules = d.policy.rules;
  for (size_t i = d.base_rules; i < rules.size(); ++i) {
    // Only path rules are looked up in `risk`; a new hash rule is passed over even when its path
    // has a note.
    if (rules[i].match.kind != Match::Kind::Path) continue;
    const std::string key = util::path_key(rules[i].match.text);
    auto it = risk.find(key);
    if (it == risk.end()) continue;
    bool listed = false;
    // Compares keys and not the text, so two spellings of one Windows path, such as
    // "C:\Tools\a.exe" and "c:/tools/A.EXE", take up a single entry under the spelling met first.
    for (const auto& r : d.risky) listed = listed || util::path_key(r.first) == key;
    if (!listed) d.risky.emplace_back(rules[i].match.text, it->second);
  }
  if (d.risky.empty()) return "";
  std::string out = std::to_string(d.risky.size()) +
                    " rule(s) allow a risky location - review before enforcing:\n";
  for (const auto& [path, reason] : d.risky) out += "  - " + path + ": " + reason + "\n";
  return out;
}

TEST(Learn, RiskyListMatchesARescanOnRandomInputs) {
  // Few paths, so keys repeat: the same Windows path in other cases and separators, paths risky
  // by location, paths noted only through `risk`, and the same path hashed and unhashed.
  const std::vector<std::string> pool = {
      "/opt/a",           "/opt/b",         "/tmp/x/run",          "/Users/u/Downloads/t",
      "C:\\Tools\\a.exe", "c:/tools/A.EXE", "C:\\Users\\u\\b.exe", "c:\\USERS\\u\\B.exe",
      "/opt/gone-1",      "/opt/gone-2",    "D:\\x\\y.exe",        "/var/tmp/z"};
  // The fixed seed lets a failing round come up again when the same build is rerun, and the label
  // in the messages tells which round it was.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    ostrem_proto::ReportBatch batch;
    const size_t n = 1 + rng() % 24;
    for (size_t i = 0; i < n; ++i) {
      const std::string& path = pool[rng() % pool.size()];
      std::optional<std::string> hash;
      // Only four digests exist, so the same hash often turns up under several paths and the
      // merging of hash rules gets exercised too.
      if (rng() % 4 == 0) hash = hex64("0123"[rng() % 4]);
      batch.candidates.push_back(obs(path, hash, rng() % 3 == 0 ? Surface::Write : Surface::Exec,
                                     rng() % 8 == 0 ? Decision::Allow : Decision::Deny));
    }
    std::map<std::string, std::string> risk;
    for (const std::string& path : pool) {
      // The map must use the same key form as the lookup. Spellings that share a key overwrite
      // each other here, so the note may name another spelling than the rule does.
      if (rng() % 3 == 0) risk[util::path_key(path)] = "note on " + path;
    }
    std::optional<PolicyDoc> base;
    if (rng() % 4 == 0) {
      // The base rule uses a path from the pool, so in some rounds it already covers an
      // observation and must keep that path out of the new rules and the risky list.
      base = base_policy({rule("b", Decision::Allow, Match::of_path(pool[rng() % pool.size()]))});
    }
    const std::string want = risky_block_by_rescan(batch, base, risk);
    auto r = finish(batch, base, risk, 0, "s", std::nullopt, 1);
    ASSERT_TRUE(r) << r.error().one_line();
    const std::string label = "round " + std::to_string(round);
    if (want.empty()) {
      EXPECT_EQ(r->out.find("allow a risky location"), std::string::npos) << label << r->out;
    } else {
      // Matching the end of the output checks more than presence: the block has to come last,
      // start on a new line and carry the right count, with nothing after its final entry.
      EXPECT_TRUE(r->out.ends_with("\nWARNING: " + want)) << label << "\nwant:\n"
                                                          << want << "got:\n"
                                                          << r->out;
    }
  }
}

// With an output path the JSON goes to the file, the summary and warnings go to `err`, and `out`
// stays empty, so standard output carries nothing in this mode.
TEST(Learn, FinishWritesTheDraftWithoutFinalLineFeed) {
  TempDir dir;
  const fs::path out = dir / "draft.json";
  ostrem_proto::ReportBatch b;
  b.candidates = {obs("/opt/x")};
  // /opt/x is not risky by its location, so the warning expected below can only come from this
  // note, found under the path's key.
  std::map<std::string, std::string> risk = {{"/opt/x",
                                              "image was gone before it could be hashed: "
                                              "a path rule allows whatever lands there next"}};
  auto r = finish(b, base_policy({}), risk, 0, "the verified log in d", out, 9);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(
      r->err,
      "wrote " + out.string() +
          " v8 from the verified log in d - extends corp v7 (0 existing rule(s)); adds 0 hash "
          "rule(s), 1 path rule(s); mode Enforce.\n"
          "Review (narrow path rules, drop any writable-location paths), set \"mode\":\"enforce\" "
          "when ready, then: ostrem-ctl validate " +
          out.string() + " && ostrem-sign policy --input " + out.string() +
          " ...\n"
          "WARNING: 1 rule(s) allow a risky location - review before enforcing:\n"
          "  - /opt/x: image was gone before it could be hashed: a path rule allows whatever "
          "lands there next\n");
  const std::string text = ostrem_log::testing::read_file(out);
  // Must come before the look at the last character, since back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // Reading the file back with the policy parser shows that the draft is a complete policy
  // document, not just text of the right shape.
  auto back = ostrem_core::policy::policy_from_json(text);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(back->version, 8u);
  EXPECT_EQ(back->rules.size(), 1u);

  // The parent directory does not exist and is not created; the failed write comes back as an
  // error that names the target.
  auto bad = finish(b, std::nullopt, {}, 0, "x", dir / "missing" / "draft.json", 9);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "write " + (dir / "missing" / "draft.json").string());
}

}  // namespace
}  // namespace ostrem_ctl::learn
