/*
 * Checks the review on policies built in memory, and the policy reader on files in a temporary
 * directory. rule, doc and hash build small policies, analyze reviews them, and brief turns each
 * finding into one line. Most table rows compare these lines by position and prefix, which fixes
 * the number and order of findings but leaves the rest of their wording free. The rendering test,
 * in contrast, compares the complete text and JSON of one policy.
 */
#include "ctl/validate.hpp"

#include <gtest/gtest.h>

#include "core/policy_json.hpp"
#include "ctl/util.hpp"
#include "testing/support.hpp"

namespace ostrem_ctl::validate {
namespace {

namespace policy = ostrem_core::policy;
using policy::Decision;
using policy::Match;
using policy::Mode;

policy::Rule rule(std::string id, Decision action, Match match) {
  policy::Rule r;
  r.id = std::move(id);
  r.action = action;
  r.match = std::move(match);
  return r;
}

// issued_at is 1000, which the expiry rows build on: 999 lies before it, and 4999 lies after it
// but before the review time of 5000.
policy::PolicyDoc doc(Mode mode, Decision def, std::vector<policy::Rule> rules) {
  policy::PolicyDoc d;
  d.policy_id = "corp";
  d.version = 2;
  d.issued_at = 1000;
  d.mode = mode;
  d.default_decision = def;
  d.rules = std::move(rules);
  return d;
}

// Repeats one byte 32 times, so different arguments give different hashes and rules differ in more
// than their ids.
Match hash(uint8_t b) {
  std::array<uint8_t, 32> h;
  h.fill(b);
  return Match::of_hash(h);
}

// Each finding as "SEVERITY [id] start-of-message".
std::vector<std::string> brief(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    // A finding about the whole policy has no rule id and shows as [-].
    out.push_back(fmt::format("{} [{}] {}", label(f.severity), f.rule_id.value_or("-"), f.message));
  }
  return out;
}

TEST(Analyze, FindingsTable) {
  const int64_t now = 5000;
  struct Case {
    std::string name;
    policy::PolicyDoc doc;
    std::vector<std::string> want;
  };
  auto expired = doc(Mode::Enforce, Decision::Deny, {rule("h", Decision::Allow, hash(1))});
  // One second before the review time, the latest value that counts as past.
  expired.not_after = now - 1;
  auto inverted = doc(Mode::Enforce, Decision::Deny, {rule("h", Decision::Allow, hash(1))});
  // Also in the past, but earlier than issued_at: the row expects the linter's error alone,
  // without the expiry warning.
  inverted.not_after = 999;
  // Each list is in sorted order: errors, warnings, then notes, with the summary last. In the
  // duplicates row r1 comes first in the policy, yet a is reported first because repeated ids are
  // listed alphabetically. In the non-ASCII row only the denies get the letter note; the allow in
  // the same folder is warned about its location, and *\é.exe gets two notes, since it looks like
  // Windows but is not anchored at a drive. An allow-all policy yields two errors, one for the
  // default and one for the rule.
  const Case cases[] = {
      {"clean",
       doc(Mode::Enforce, Decision::Deny, {rule("h", Decision::Allow, hash(1))}),
       {"INFO [-] mode=Enforce default=Deny; rules "}},
      {"observe",
       doc(Mode::Observe, Decision::Deny, {rule("h", Decision::Allow, hash(1))}),
       {"WARN [-] mode is Observe: observe/audit ", "INFO [-] mode=Observe default=Deny; rules "}},
      {"expired",
       expired,
       {"WARN [-] not_after is in the past: endpoi", "INFO [-] mode=Enforce default=Deny; rules "}},
      {"not_after before issued_at",
       inverted,
       {"ERROR [-] not_after is before issued_at: t",
        "INFO [-] mode=Enforce default=Deny; rules "}},
      {"duplicates",
       doc(Mode::Enforce, Decision::Deny,
           {rule("r1", Decision::Allow, hash(1)), rule("a", Decision::Allow, hash(2)),
            rule("r1", Decision::Allow, hash(3)), rule("a", Decision::Allow, hash(4)),
            rule("a", Decision::Allow, hash(5))}),
       {"WARN [a] duplicate rule id used by 3 rul", "WARN [r1] duplicate rule id used by 2 rul",
        "INFO [-] mode=Enforce default=Deny; rules "}},
      {"non-ASCII deny only",
       doc(Mode::Enforce, Decision::Deny,
           {rule("h", Decision::Allow, hash(1)),
            rule("d", Decision::Deny,
                 Match::of_path("C:\\Users\\\xC3\x84"
                                "dmin\\x.exe")),
            rule("a", Decision::Allow,
                 Match::of_path("C:\\Users\\\xC3\x84"
                                "dmin\\y.exe")),
            rule("s", Decision::Deny, Match::of_path("*\\\xC3\xA9.exe"))}),
       {"WARN [d] Windows DENY path has non-ASCII ", "WARN [a] user/temp-writable location; pref",
        "WARN [s] Windows DENY path has non-ASCII ", "WARN [s] `\\` outside a Windows path",
        "INFO [-] mode=Enforce default=Deny; rules "}},
      {"uppercase POSIX",
       doc(Mode::Enforce, Decision::Deny,
           {rule("d", Decision::Deny, Match::of_path("/Applications/Foo.app")),
            rule("a", Decision::Allow, Match::of_path("/Applications/Bar.app"))}),
       {"WARN [d] path has uppercase and is not Wi", "WARN [a] path has uppercase and is not Wi",
        "INFO [-] mode=Enforce default=Deny; rules "}},
      {"doublestar gaps",
       doc(Mode::Enforce, Decision::Deny,
           {rule("a", Decision::Allow, Match::of_path("/opt/**/tool")),
            rule("d", Decision::Deny, Match::of_path("**/tool"))}),
       {"WARN [a] contains a wildcard (over-broad); prefer",
        "WARN [d] `**/` matches one-or-more segmen", "INFO [a] `**/` matches one-or-more segmen",
        "INFO [-] mode=Enforce default=Deny; rules "}},
      {"deny only",
       doc(Mode::Enforce, Decision::Deny,
           {rule("d1", Decision::Deny, hash(1)), rule("d2", Decision::Deny, Match::of_path("/x"))}),
       {"WARN [-] empty allowlist under default-de", "INFO [d1] deny rule is redundant under def",
        "INFO [d2] deny rule is redundant under def",
        "INFO [-] mode=Enforce default=Deny; rules "}},
      {"publisher allow and allow-all",
       doc(Mode::Enforce, Decision::Allow,
           {rule("p", Decision::Allow, Match::of_publisher("Acme")),
            rule("any", Decision::Allow, Match::any())}),
       {"ERROR [-] default_decision is Allow: this ", "ERROR [any] allow rule matches Any: this is",
        "WARN [p] publisher allow binds only once ", "INFO [-] mode=Enforce default=Allow; rules"}},
      {"relative and backslash",
       doc(Mode::Enforce, Decision::Deny,
           {rule("h", Decision::Allow, hash(1)), rule("r", Decision::Deny, Match::of_path("bin/x")),
            rule("b", Decision::Deny, Match::of_path("/opt/a\\b"))}),
       {"ERROR [r] ", "WARN [r] path is neither POSIX-absolute (", "WARN [b] `**/` "}},
  };
  for (const Case& c : cases) {
    auto got = brief(analyze(c.doc, now));
    // This row is searched for two lines anywhere in the result, so extra linter findings and
    // their positions do not matter.
    if (c.name == "relative and backslash") {
      // Only the notes matter here; the linter's text is its own.
      bool neither = false, backslash = false;
      for (const auto& line : got) {
        // The results are or-ed together, so one matching line is enough wherever it stands.
        neither |= line.starts_with("WARN [r] path is neither");
        backslash |= line.starts_with("WARN [b] `\\` outside a Windows path");
      }
      EXPECT_TRUE(neither && backslash) << c.name << "\n" << testing::PrintToString(got);
      continue;
    }
    // The sizes are compared first, so a missing or extra finding fails and the loop never indexes
    // past either list. The loop stops at the first difference.
    bool same = got.size() == c.want.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = got[i].starts_with(c.want[i]);
    // Prints all findings of the case, since the comparison itself does not say which line
    // differed.
    EXPECT_TRUE(same) << c.name << "\n" << testing::PrintToString(got);
  }
  // back() is the summary even though Audit mode adds a warning, because the sort puts warnings
  // ahead of notes. The finding is copied here; a reference would dangle once the temporary vector
  // is gone.
  auto summary = analyze(doc(Mode::Audit, Decision::Deny,
                             {rule("h", Decision::Allow, hash(1)),
                              rule("p", Decision::Deny, Match::of_publisher("X")),
                              rule("t", Decision::Deny, Match::of_path("/opt/t")),
                              rule("y", Decision::Deny, Match::any())}),
                         now)
                     .back();
  // One rule of each kind, so every counter must read 1, and the denies are 4 - 1 = 3.
  EXPECT_EQ(summary.message,
            "mode=Audit default=Deny; rules 4 (allow 1, deny 3); match kinds: hash 1, publisher 1, "
            "path 1, any 1");
  EXPECT_TRUE(doublestar_slash_gap("C:\\x\\**\\y"));
  // Stars at the end have no slash after them, so there is no gap to report.
  EXPECT_FALSE(doublestar_slash_gap("/opt/**"));
}

TEST(Render, TextAndJson) {
  // Both rules share an id that contains an escape character, so one policy tests the duplicate
  // warning and the handling of control characters. Their hashes differ, so only the id is
  // repeated.
  auto d =
      doc(Mode::Enforce, Decision::Deny,
          {rule("h\x1b[1m", Decision::Allow, hash(1)), rule("h\x1b[1m", Decision::Allow, hash(2))});
  // No not_after is set, so the time of 0 has no effect on the findings.
  auto findings = analyze(d, 0);
  // The escape byte is replaced by U+FFFD and the harmless rest, [1m, stays as text. WARN and INFO
  // are padded to five characters and followed by two spaces.
  EXPECT_EQ(render_text(d, findings),
            "policy corp v2  schema 1\n"
            "mode Enforce  default Deny  rules 2\n"
            "\n"
            "WARN   [h\uFFFD[1m]  duplicate rule id used by 2 rules: ids should be unique for "
            "forensics and review.\n"
            "INFO   mode=Enforce default=Deny; rules 2 (allow 2, deny 0); match kinds: hash 2, "
            "publisher 0, path 0, any 0\n"
            "\n"
            "0 error(s), 1 warning(s)\n");
  EXPECT_EQ(
      *render_json(findings),
      "{\n"
      "  \"findings\": [\n"
      "    {\n"
      "      \"severity\": \"warn\",\n"
      "      \"rule_id\": \"h\\u001b[1m\",\n"
      "      \"message\": \"duplicate rule id used by 2 rules: ids should be unique for "
      "forensics and review.\"\n"
      "    },\n"
      "    {\n"
      "      \"severity\": \"info\",\n"
      "      \"rule_id\": null,\n"
      "      \"message\": \"mode=Enforce default=Deny; rules 2 (allow 2, deny 0); match kinds: "
      "hash 2, publisher 0, path 0, any 0\"\n"
      "    }\n"
      "  ],\n"
      "  \"error_count\": 0,\n"
      "  \"warn_count\": 1\n"
      "}\n");
}

TEST(ReadPolicyJson, CapAndErrors) {
  ostrem_tests::TempDir dir;
  const std::string body = R"({"schema":1,"policy_id":"p","version":1,"issued_at":0,)"
                           R"("mode":"enforce","default_decision":"deny","rules":[]})";
  std::string exact = body;
  // JSON allows white space after the value, so padding with spaces gives a file of exactly the
  // cap that still parses.
  exact.resize(util::kPolicyJsonCap, ' ');
  ostrem_tests::write_file(dir / "exact.json", exact);
  EXPECT_TRUE(util::read_policy_json(dir / "exact.json"));
  // One space more is still valid JSON, so only the size can be the reason for the refusal.
  ostrem_tests::write_file(dir / "over.json", exact + " ");
  auto over = util::read_policy_json(dir / "over.json");
  ASSERT_FALSE(over);
  // The chain has a single entry: the size is refused with its own message and not as the cause of
  // a read or parse error.
  EXPECT_EQ(over.error().chain(), std::vector<std::string>{(dir / "over.json").string() +
                                                           " is over 16 MiB; not a policy JSON"});

  // Drops the closing brace, adds one more field and closes the object again, so the unknown field
  // is the only thing wrong.
  ostrem_tests::write_file(dir / "extra.json",
                           body.substr(0, body.size() - 1) + R"(,"comment":1})");
  auto extra = util::read_policy_json(dir / "extra.json");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "parse " + (dir / "extra.json").string());
  // Entry 0 of the chain names the file and entry 1 gives the cause. The position is checked only
  // up to the word column, so the exact column stays free.
  EXPECT_NE(extra.error().chain().at(1).find("unknown field `comment`"), std::string::npos);
  EXPECT_NE(extra.error().chain().at(1).find(" at line 1 column "), std::string::npos);

  // The FF byte is not valid UTF-8 and appears as U+FFFD in the message. The system's error code
  // must still be readable through the added context.
  auto missing = util::read_policy_json(dir / "none\xff.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + (dir / "none\xEF\xBF\xBD.json").string());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace ostrem_ctl::validate
