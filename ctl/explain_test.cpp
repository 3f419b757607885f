/*
 * Checks the dry run against one sample policy that denies by default. A table of subjects goes
 * through explain and is compared by matched rule ids, verdict, reason and path treatment; a
 * second test renders such results as text and JSON, and a third covers the argument parsers. The
 * policy is built afresh in each test that uses it, so the tests share no state and need no order.
 * Several reports are compared as whole strings, so a change of wording, spacing or member order
 * in the output must be repeated here.
 */
#include "ctl/explain.hpp"

#include <gtest/gtest.h>

namespace ostrem_ctl::explain {
namespace {

using policy::Decision;
using policy::Match;
using policy::Mode;
using policy::Rule;
using policy::Surface;

std::array<uint8_t, 32> bytes_of(uint8_t b) {
  std::array<uint8_t, 32> h;
  h.fill(b);
  return h;
}

// The rules overlap on purpose: `/tmp/x` fits two exec rules and one write rule, so both surface
// and precedence show in the results. The order of the list matters, because matched rules are
// expected in policy order. The single Windows pattern is what makes the platform guess "windows",
// and the last id holds an escape byte and U+202E to exercise the printing of control characters.
// Adding a rule can change the expected lists of several cases.
policy::PolicyDoc sample(Mode mode = Mode::Enforce) {
  policy::PolicyDoc p;
  p.policy_id = "p";
  p.version = 1;
  p.mode = mode;
  p.default_decision = Decision::Deny;
  p.rules = {
      {"tmp-deny", Decision::Deny, Match::of_path("/tmp/**"), Surface::Exec, 0},
      {"tmp-allow", Decision::Allow, Match::of_path("/tmp/x"), Surface::Exec, 9},
      {"tmp-write", Decision::Allow, Match::of_path("/tmp/x"), Surface::Write, 0},
      {"hash", Decision::Allow, Match::of_hash(bytes_of(7)), Surface::Both, 0},
      {"pub", Decision::Allow, Match::of_publisher("Example Corp"), Surface::Exec, 0},
      {"win", Decision::Deny, Match::of_path("C:\\Tools\\*.exe"), Surface::Exec, 0},
      {"ctl\x1b\xe2\x80\xae", Decision::Allow, Match::of_path("/opt/ctl"), Surface::Exec, 0},
  };
  return p;
}

std::vector<std::string> ids(const Explained& e) {
  std::vector<std::string> out;
  for (const auto& r : e.matched) out.push_back(r.id);
  return out;
}

TEST(Explain, MatchedIgnoresPriorityActionsAndTheGate) {
  const auto doc = sample();
  struct Case {
    std::string name;
    Surface surface;
    std::string path;
    std::optional<std::array<uint8_t, 32>> hash;
    std::optional<std::string> publisher;
    bool verified;
    std::vector<std::string> matched;
    Decision decision;
    std::string reason;
    bool path_rules;
  } cases[] = {
      {"deny beats a higher-priority allow",
       Surface::Exec,
       "/tmp/x",
       std::nullopt,
       std::nullopt,
       false,
       {"tmp-deny", "tmp-allow"},
       Decision::Deny,
       "deny_rule",
       true},
      {"only the rule of the surface",
       Surface::Write,
       "/tmp/x",
       std::nullopt,
       std::nullopt,
       false,
       {"tmp-write"},
       Decision::Allow,
       "allow_rule",
       true},
      {"backend tag: hash still fits",
       Surface::Exec,
       "<unresolved>/tmp/x",
       bytes_of(7),
       std::nullopt,
       false,
       {"hash"},
       Decision::Allow,
       "allow_rule",
       false},
      {"non-canonical path lists fitting path rules",
       Surface::Exec,
       "/tmp/../tmp/x",
       std::nullopt,
       std::nullopt,
       false,
       {"tmp-deny"},
       Decision::Deny,
       "non_canonical_path",
       true},
      {"unverified publisher fits nothing",
       Surface::Exec,
       "/usr/bin/a",
       std::nullopt,
       "Example Corp",
       false,
       {},
       Decision::Deny,
       "default_deny",
       true},
      {"verified publisher fits in another ASCII case",
       Surface::Exec,
       "/usr/bin/a",
       std::nullopt,
       "EXAMPLE corp",
       true,
       {"pub"},
       Decision::Allow,
       "allow_rule",
       true},
      {"publisher of another length",
       Surface::Exec,
       "/usr/bin/a",
       std::nullopt,
       "Example Corp.",
       true,
       {},
       Decision::Deny,
       "default_deny",
       true},
  };
  for (const auto& c : cases) {
    Explained e = explain(doc, c.surface, c.path, c.hash, c.publisher, c.verified);
    // Compares order as well as content; the case name is printed on failure, since the loop
    // shares these lines between cases.
    EXPECT_EQ(ids(e), c.matched) << c.name;
    EXPECT_EQ(e.verdict.decision, c.decision) << c.name;
    EXPECT_EQ(reason_str(e.verdict), c.reason) << c.name;
    EXPECT_EQ(e.path_rules, c.path_rules) << c.name;
  }
  // The other kind of path that path rules skip: a device path under GLOBALROOT, as opposed to a
  // tag that starts with `<`.
  EXPECT_FALSE(
      explain(doc, Surface::Exec, "\\\\?\\GLOBALROOT\\Device\\x", {}, {}, false).path_rules);
}

TEST(Explain, TextAndJson) {
  const auto doc = sample();
  Explained e = explain(doc, Surface::Exec, "/tmp/x", std::nullopt, std::nullopt, false);
  // No platform of its own: the rules' guess (one Windows pattern) decides.
  EXPECT_EQ(platform(doc.rules, "/tmp/x"), "windows");
  // The path's own form wins over the rules' guess: the same rules gave "windows" just above.
  EXPECT_EQ(platform(doc.rules, "/Applications/A.app/Contents/MacOS/A"), "macos");
  // The surface is echoed as typed, hence "EXEC" in capitals, and both fitting rules are listed
  // although only the first decided.
  EXPECT_EQ(explain_text(e, "EXEC", "/tmp/x", std::nullopt),
            "subject : EXEC /tmp/x\n"
            "verdict : deny (enforced=true, reason=deny_rule, rule=tmp-deny)\n"
            "matched :\n"
            "  deny tmp-deny path:/tmp/**\n"
            "  allow tmp-allow path:/tmp/x\n");
  // The exact dump pins the ascending member order and shows that a missing platform is written as
  // null, not left out.
  EXPECT_EQ(
      e.to_json(Mode::Enforce, "/tmp/x", std::nullopt).dump(),
      R"({"decision":"deny","enforced":true,"matched_rules":[{"action":"deny","id":"tmp-deny"},)"
      R"({"action":"allow","id":"tmp-allow"}],"mode":"enforce","path_canonical":true,)"
      R"("path_case_insensitive":false,"path_rules":true,"platform":null,"reason":"deny_rule","rule":"tmp-deny"})");

  // A Windows deny reads as not enforced on the windows platform only.
  Explained win = explain(doc, Surface::Exec, "C:\\Tools\\a.exe", {}, {}, false);
  ASSERT_EQ(platform(doc.rules, "C:\\Tools\\a.exe"), "windows");
  // The verdict itself stays enforced; only the view through a platform changes it. That is why
  // the same result reads false for "windows" and true for "macos".
  EXPECT_TRUE(win.verdict.enforced);
  EXPECT_FALSE(win.enforced("windows"));
  EXPECT_TRUE(win.enforced("macos"));
  EXPECT_EQ(explain_text(win, "exec", "C:\\Tools\\a.exe", "windows"),
            "subject : exec C:\\Tools\\a.exe\n"
            "verdict : deny (enforced=false, reason=deny_rule, rule=win)\n"
            "note    : Windows path - path rules match ASCII-case-insensitively, `/` == `\\`\n"
            "matched :\n"
            "  deny win path:C:\\Tools\\*.exe\n");

  Explained tag = explain(doc, Surface::Exec, "<unbound>", {}, {}, false);
  EXPECT_EQ(explain_text(tag, "exec", "<unbound>", std::nullopt),
            "subject : exec <unbound>\n"
            "verdict : deny (enforced=true, reason=default_deny, rule=-)\n"
            "note    : backend tag or volume-GUID path - path rules do not apply, only "
            "hash/publisher\n"
            "matched : (no rule matched; the default decision applies)\n");
  // Null rather than false: whether a tag is canonical is not a question that has an answer.
  EXPECT_TRUE(tag.to_json(Mode::Enforce, "<unbound>", std::nullopt)["path_canonical"].is_null());

  Explained bad = explain(doc, Surface::Exec, "/tmp/./x", {}, {}, false);
  EXPECT_NE(explain_text(bad, "exec", "/tmp/./x", std::nullopt)
                .find("note    : path is NOT canonical - the engine denies it outright before "
                      "matching\n"),
            std::string::npos);

  // Control characters in a rule id print as U+FFFD on both lines.
  Explained ctl = explain(doc, Surface::Exec, "/opt/ctl", {}, {}, false);
  const std::string text = explain_text(ctl, "exec", "/opt/ctl", std::nullopt);
  // Replacement goes by character, not by byte: the escape is one byte and U+202E is three, and
  // these four bytes become two U+FFFD.
  EXPECT_NE(text.find("rule=ctl\xEF\xBF\xBD\xEF\xBF\xBD)"), std::string::npos) << text;
  EXPECT_NE(text.find("  allow ctl\xEF\xBF\xBD\xEF\xBF\xBD path:/opt/ctl\n"), std::string::npos);
}

TEST(Explain, ArgumentErrors) {
  EXPECT_EQ(parse_surface("EXEC").value(), Surface::Exec);
  EXPECT_EQ(parse_surface("Write").value(), Surface::Write);
  // The quoted value is in lower case although the input was "Both", so the message shows the
  // folded text. It also shows that the rule surface Both cannot be asked for here.
  EXPECT_EQ(parse_surface("Both").error().message(),
            "surface must be `exec` or `write`, got \"both\"");
  EXPECT_EQ(parse_surface("x\ty").error().message(),
            "surface must be `exec` or `write`, got \"x\\ty\"");
  // Capital digits are accepted: 64 times `A` gives 32 bytes of 0xAA.
  EXPECT_EQ(decode_hash(std::string(64, 'A')).value(), bytes_of(0xAA));
  auto odd = decode_hash("abc");
  // The chain runs from the outer message to its cause. Three digits cannot form whole bytes, so
  // the decoder fails before the length is judged.
  EXPECT_EQ(odd.error().chain(),
            (std::vector<std::string>{"hash is not valid hex", "Odd number of digits"}));
  EXPECT_EQ(decode_hash("zz").error().message(), "hash is not valid hex");
  // Valid hex of the wrong size: four digits decode to two bytes, which gives the length message
  // instead of the hex one.
  EXPECT_EQ(decode_hash("abcd").error().message(), "hash must be 32 bytes (64 hex)");
}

}  // namespace
}  // namespace ostrem_ctl::explain
