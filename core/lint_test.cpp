/*
 * Pins the exact wording, order and number of the findings that lint_policy returns. The tests
 * take a policy that yields no finding, spoil chosen fields or add rules, and compare the result
 * in full, so an extra finding fails as surely as a missing one. The expected texts are spelled
 * out here rather than shared with the linter, which means a change of wording there has to be
 * repeated in these constants.
 */
#include "core/lint.hpp"

#include <gtest/gtest.h>

namespace ostrem_core::lint {
namespace {

using namespace std::string_literals;
using policy::Decision;
using policy::Match;
using policy::PolicyDoc;
using policy::Rule;
using policy::Surface;

// Must stay above the constants that append it: strings at namespace scope in one source file are
// built in the order they are defined.
const std::string kNever = ": the engine will never match this rule.";
const std::string kNotCanonical =
    "path is not canonical (traversal, doubled separator, trailing dot/space, or a Windows alias "
    "form)" +
    kNever;
const std::string kPrefix =
    "path prefix is not canonical (traversal, doubled separator, trailing dot/space, or a Windows "
    "alias form)" +
    kNever;
const std::string kSegment =
    "a literal segment after the wildcard is not canonical (traversal, trailing dot/space, or a "
    "Windows alias form): no request path can match it" +
    kNever;
const std::string kNul = "path contains an embedded NUL" + kNever;
const std::string kAllowAny = "allow rule matches Any: this is allow-all and defeats default-deny.";
const std::string kDefaultAllow =
    "default_decision is Allow: this is default-PERMIT, the opposite of default-deny. Everything "
    "no rule denies will run.";
const std::string kExpired =
    "not_after is before issued_at: the policy is expired from the moment it is signed.";

Rule rule(std::string id, Decision action, Match match) {
  return Rule{std::move(id), action, std::move(match), Surface::Exec, 0};
}

// The last rule matches Any but denies, so it draws no finding; the same match with Allow gives
// kAllowAny.
PolicyDoc clean_policy() {
  PolicyDoc p;
  p.schema = 1;
  p.policy_id = "corp";
  p.issued_at = 1000;
  p.default_decision = Decision::Deny;
  p.rules = {rule("h", Decision::Allow, Match::of_hash({})),
             rule("p", Decision::Allow, Match::of_publisher("Example Corp")),
             rule("d", Decision::Deny, Match::any())};
  return p;
}

TEST(Lint, CleanPolicyHasNoFindings) { EXPECT_TRUE(lint_policy(clean_policy()).empty()); }

TEST(Lint, DocumentFindingsInOrder) {
  PolicyDoc p = clean_policy();
  p.schema = 2;
  p.default_decision = Decision::Allow;
  // Replaces the whole list, so r1 is the only rule that can add a finding after the two for the
  // document.
  p.rules = {rule("r1", Decision::Allow, Match::any())};
  const auto findings = lint_policy(p);
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0],
            (LintError{std::nullopt,
                       "schema 2 is not supported (expected 1): every enforcer refuses it at the "
                       "trust boundary."}));
  EXPECT_EQ(findings[1], (LintError{std::nullopt, kDefaultAllow}));
  EXPECT_EQ(findings[2], (LintError{"r1", kAllowAny}));
  EXPECT_EQ(findings[0].display(), findings[0].message);
  EXPECT_EQ(findings[2].display(), "rule \"r1\": " + kAllowAny);
}

TEST(Lint, ValidityWindow) {
  PolicyDoc p = clean_policy();
  // Equal times are accepted: with issued_at 1000, a not_after of 1000 passes and 999 is the first
  // value reported.
  p.not_after = p.issued_at;
  EXPECT_TRUE(lint_policy(p).empty());
  p.not_after = p.issued_at - 1;
  EXPECT_EQ(lint_policy(p), (std::vector<LintError>{{std::nullopt, kExpired}}));
  // The widest possible window. The two times have to be compared directly, because not_after
  // minus issued_at would overflow a signed 64-bit integer here.
  p.issued_at = INT64_MIN;
  p.not_after = INT64_MAX;
  EXPECT_TRUE(lint_policy(p).empty());
}

TEST(Lint, AllFourDocumentChecksThenRules) {
  PolicyDoc p = clean_policy();
  p.schema = 0;
  p.not_after = 5;
  p.default_decision = Decision::Allow;
  // The slash plus 1024 letters makes 1025 bytes, one over the limit. The path is otherwise
  // canonical, so the rule appears only in the size finding, which comes before the window and
  // default checks.
  p.rules.push_back(rule("long", Decision::Deny, Match::of_path("/" + std::string(1024, 'x'))));
  p.rules.push_back(rule("any", Decision::Allow, Match::any()));
  std::vector<std::string> messages;
  for (const auto& f : lint_policy(p)) messages.push_back(f.display());
  const std::vector<std::string> expected = {
      "schema 0 is not supported (expected 1): every enforcer refuses it at the trust boundary.",
      "malformed document: rule \"long\": path pattern is 1025 bytes (max 1024): every enforcer "
      "refuses it at the trust boundary.",
      kExpired,
      kDefaultAllow,
      "rule \"any\": " + kAllowAny,
  };
  EXPECT_EQ(messages, expected);
}

TEST(Lint, PathPatterns) {
  struct Case {
    std::string pattern;
    std::string finding;  // empty: none
  };
  const Case cases[] = {
      {"/usr/bin/ls", ""},
      {"/usr/bin/", kNotCanonical},
      {"C:\\con.txt", kNotCanonical},
      {"", kNotCanonical},
      {"/usr/../bin/*", kPrefix},
      {"/./*", kPrefix},
      {"x//y*", kPrefix},
      {"/*", ""},
      {"*.exe", ""},
      {"?", ""},
      {"/opt/*/../x", kSegment},
      {"/opt/*/CON", ""},
      {"C:\\Tools\\*\\CON", kSegment},
      {"*\\CON", kSegment},
      {"*/CON", ""},
      {"\\\\server\\*", ""},
      {"\\\\server\\share\\*", ""},
      {"\\\\srv\\sh.\\*", kPrefix},
      {"/opt/**/x.", kSegment},
      {"/opt/*/*.exe", ""},
      {"/opt/?/x /*", kSegment},
      {"C:\\Tools\\*\\PROGRA~1\\*", kSegment},
      {"/a\0b/*"s, kNul},
      {"/../\0*"s, kNul},  // the NUL finding is the only one
  };
  for (const auto& c : cases) {
    PolicyDoc p = clean_policy();
    p.rules.push_back(rule("r", Decision::Allow, Match::of_path(c.pattern)));
    const auto findings = lint_policy(p);
    if (c.finding.empty()) {
      // findings[0] is read only when the expectation fails, that is, when the list has at least
      // one element.
      EXPECT_TRUE(findings.empty()) << c.pattern << ": " << findings[0].message;
    } else {
      EXPECT_EQ(findings, (std::vector<LintError>{{"r", c.finding}})) << c.pattern;
    }
  }
}

TEST(Lint, QuotedRuleIdInDisplay) {
  PolicyDoc p = clean_policy();
  // The id holds a quote, a backslash and a line feed; display must escape all three, which also
  // keeps the text on one line.
  p.rules.push_back(rule("say \"hi\"\\\n", Decision::Allow, Match::any()));
  const auto findings = lint_policy(p);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].display(), "rule \"say \\\"hi\\\"\\\\\\n\": " + kAllowAny);
}

TEST(Lint, OversizedPolicyStillChecksEveryRule) {
  PolicyDoc p = clean_policy();
  // One rule over the limit of 100000. The spoiled rules sit at index 7 and at the very last
  // index, so the test fails if the size finding ends the rule checks or if they stop at the
  // limit.
  p.rules.assign(100001, rule("ok", Decision::Deny, Match::any()));
  p.rules[7] = rule("a", Decision::Allow, Match::any());
  p.rules[100000] = rule("b", Decision::Deny, Match::of_path("/x/"));
  const auto findings = lint_policy(p);
  const std::vector<LintError> expected = {
      {std::nullopt,
       "malformed document: policy has 100001 rules (max 100000): every enforcer refuses it at "
       "the trust boundary."},
      {"a", kAllowAny},
      {"b", kNotCanonical},
  };
  EXPECT_EQ(findings, expected);
}

}  // namespace
}  // namespace ostrem_core::lint
