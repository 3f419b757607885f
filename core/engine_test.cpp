/*
 * Pins the rules of a verdict with small hand-written policies whose outcome can be worked out by
 * eye. Tests assemble a policy with rule and policy_of and a subject with exec_of, then pass both
 * through judge. There the linear pass and the index must agree before the test checks the linear
 * verdict against its own expectation, so each policy judged here covers both implementations. The
 * tables vary one property at a time: mode, priority, surface, kind of match or kind of subject.
 * The last test covers the names of the reasons and needs no policy.
 */
#include "core/engine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrem_core::engine {
namespace {

using policy::Decision;
using policy::Match;
using policy::Mode;
using policy::PolicyDoc;
using policy::Rule;
using policy::Surface;

using Hash = std::array<uint8_t, 32>;

// Bytes count up from the seed and wrap at 256: hash_of(1) is 1 to 32 and hash_of(2) is 2 to 33,
// so the two differ at each position.
Hash hash_of(uint8_t seed) {
  Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed + i);
  return h;
}

// The default surface is the one exec_of subjects carry, so a rule built with defaults is not
// filtered out for them. Rule itself takes the surface before the priority; the order is swapped
// here because tests set the priority more often.
Rule rule(std::string id, Decision action, Match match, int32_t priority = 0,
          Surface surface = Surface::Exec) {
  return Rule{std::move(id), action, std::move(match), surface, priority};
}

// With the defaults, a subject that no rule matches is denied and the denial is enforced. Fields
// not named in the initializer keep the defaults of PolicyDoc.
PolicyDoc policy_of(std::vector<Rule> rules, Mode mode = Mode::Enforce,
                    Decision fallback = Decision::Deny) {
  return PolicyDoc{.policy_id = "p",
                   .not_after = std::nullopt,
                   .mode = mode,
                   .default_decision = fallback,
                   .rules = std::move(rules)};
}

// The linear pass's verdict, checked against the index built from the same policy.
Verdict judge(const PolicyDoc& p, const EvalSubject& s) {
  const Verdict linear = evaluate(p, s);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a Verdict. After a mismatch the test goes on with the linear verdict.
  EXPECT_EQ(PolicyIndex(p).evaluate(s), linear) << "the index disagrees on " << s.path;
  return linear;
}

// The subject borrows the text, so the caller must keep it alive until the verdict is made; string
// literals do. It is an Exec file path with neither hash nor publisher.
EvalSubject exec_of(std::string_view path) {
  EvalSubject s;
  s.path = path;
  return s;
}

// An empty rule list and a canonical path leave only the default to decide. The mode never changes
// the decision: a deny under Audit stays a deny, with enforced false.
TEST(Evaluate, DefaultDecisionAndEnforcedFlag) {
  struct Case {
    Mode mode;
    Decision fallback;
    Reason reason;
    bool enforced;
  };
  const Case cases[] = {
      {Mode::Enforce, Decision::Deny, Reason::DefaultDeny, true},
      {Mode::Audit, Decision::Deny, Reason::DefaultDeny, false},
      {Mode::Observe, Decision::Deny, Reason::DefaultDeny, false},
      {Mode::Enforce, Decision::Allow, Reason::DefaultAllow, false},
      {Mode::Observe, Decision::Allow, Reason::DefaultAllow, false},
  };
  for (const auto& c : cases) {
    const Verdict v = judge(policy_of({}, c.mode, c.fallback), exec_of("/usr/bin/ls"));
    // Comparing whole verdicts also catches a rule id that is set although no rule decided.
    EXPECT_EQ(v, (Verdict{std::nullopt, c.fallback, c.enforced, c.mode, c.reason}))
        << display_name(c.reason) << " mode " << static_cast<int>(c.mode);
  }
}

// Rules that match everything take matching out of the question, so enforced depends on the action
// and the mode alone.
TEST(Evaluate, EnforcedOnlyForDenyUnderEnforce) {
  const auto allow_all = rule("all", Decision::Allow, Match::any());
  const auto deny_all = rule("none", Decision::Deny, Match::any());
  for (Mode mode : {Mode::Observe, Mode::Audit, Mode::Enforce}) {
    const Verdict allowed = judge(policy_of({allow_all}, mode), exec_of("/bin/x"));
    EXPECT_FALSE(allowed.enforced);
    EXPECT_EQ(allowed.mode, mode);
    const Verdict denied = judge(policy_of({deny_all}, mode), exec_of("/bin/x"));
    EXPECT_EQ(denied.enforced, mode == Mode::Enforce);
    EXPECT_EQ(denied.mode, mode);
  }
}

TEST(Evaluate, NonCanonicalPathIsDeniedBeforeAnyRule) {
  // Priority 1000 and a default of Allow both favour the subject, so a denial can come only from
  // the path gate.
  const auto allow_all = rule("all", Decision::Allow, Match::any(), 1000);
  for (Mode mode : {Mode::Observe, Mode::Enforce}) {
    const PolicyDoc p = policy_of({allow_all}, mode, Decision::Allow);
    EXPECT_EQ(judge(p, exec_of("/usr//bin/x")),
              (Verdict{std::nullopt, Decision::Deny, mode == Mode::Enforce, mode,
                       Reason::NonCanonicalPath}));
    EXPECT_EQ(judge(p, exec_of("")).reason, Reason::NonCanonicalPath);
  }
  // Not a file path: the rules judge it, but path rules are skipped.
  const PolicyDoc p =
      policy_of({rule("p", Decision::Deny, Match::of_path("/usr//bin/*")), allow_all});
  // Deny beats allow, so if path rule "p" were matched against this text, it would decide. The
  // winner "all" shows that it was skipped.
  EvalSubject tag = exec_of("/usr//bin/x");
  tag.is_file_path = false;
  EXPECT_EQ(judge(p, tag),
            (Verdict{"all", Decision::Allow, false, Mode::Enforce, Reason::AllowRule}));
}

TEST(Evaluate, PathRulesNeverMatchPseudoPaths) {
  // The pattern covers the text `<observer>`, so the default deny below comes from is_file_path
  // being false and not from a failed glob.
  const PolicyDoc p = policy_of({rule("tag", Decision::Allow, Match::of_path("<*>"))});
  EvalSubject tag = exec_of("<observer>");
  tag.is_file_path = false;
  EXPECT_EQ(judge(p, tag).reason, Reason::DefaultDeny);
  // The same text as a file path is canonical and matches.
  EXPECT_EQ(judge(p, exec_of("<observer>")).rule_id, "tag");
}

TEST(Evaluate, DenyBeatsAllowWhateverThePriority) {
  // Priorities are compared only within one action: -100 on the deny rule still beats 1000 on the
  // allow rule.
  const PolicyDoc p = policy_of({rule("allow", Decision::Allow, Match::any(), 1000),
                                 rule("deny", Decision::Deny, Match::of_path("/bin/*"), -100)});
  EXPECT_EQ(judge(p, exec_of("/bin/sh")),
            (Verdict{"deny", Decision::Deny, true, Mode::Enforce, Reason::DenyRule}));
  EXPECT_EQ(judge(p, exec_of("/usr/bin/sh")).rule_id, "allow");
}

TEST(Evaluate, PriorityWithinOneAction) {
  struct Case {
    std::vector<Rule> rules;
    std::string winner;
  };
  // A later rule must be strictly higher to win: of the priorities -5, -4 and -4, the first -4
  // ("b") is chosen. INT32_MIN against INT32_MAX catches a comparison by subtraction, whose
  // difference does not fit in int32_t.
  const Case cases[] = {
      {{rule("a", Decision::Allow, Match::any(), 5), rule("b", Decision::Allow, Match::any(), 5)},
       "a"},
      {{rule("a", Decision::Deny, Match::any(), 1), rule("b", Decision::Deny, Match::any(), 2)},
       "b"},
      {{rule("a", Decision::Deny, Match::any(), 2), rule("b", Decision::Deny, Match::any(), 1)},
       "a"},
      {{rule("a", Decision::Allow, Match::any(), -5), rule("b", Decision::Allow, Match::any(), -4),
        rule("c", Decision::Allow, Match::any(), -4)},
       "b"},
      {{rule("a", Decision::Allow, Match::any(), INT32_MIN),
        rule("b", Decision::Allow, Match::any(), INT32_MAX)},
       "b"},
      // A higher-priority rule that does not match takes no part.
      {{rule("a", Decision::Allow, Match::of_path("/x"), 9),
        rule("b", Decision::Allow, Match::any(), 1)},
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge(policy_of(c.rules), exec_of("/bin/sh")).rule_id, c.winner) << c.winner;
  }
}

// One policy holds a rule of each selective kind, all allowing, and the default denies. The id of
// the winner therefore tells which kind matched, and no winner means that none did.
TEST(Evaluate, MatchKinds) {
  const Hash h = hash_of(1);
  const PolicyDoc p = policy_of({
      rule("hash", Decision::Allow, Match::of_hash(h)),
      rule("pub", Decision::Allow, Match::of_publisher("Example Corp")),
      rule("path", Decision::Allow, Match::of_path("C:\\Tools\\*.exe")),
  });
  struct Case {
    const char* what;
    EvalSubject subject;
    std::optional<std::string> winner;
  };
  // The starting path "/opt/x" is outside the path rule, so only what `fn` sets can make a rule
  // match.
  auto with = [](auto fn) {
    EvalSubject s = exec_of("/opt/x");
    fn(s);
    return s;
  };
  const Case cases[] = {
      {"hash", with([&](EvalSubject& s) { s.sha256 = h; }), "hash"},
      {"other hash", with([&](EvalSubject& s) { s.sha256 = hash_of(2); }), std::nullopt},
      {"no hash", with([](EvalSubject&) {}), std::nullopt},
      {"verified publisher, other case", with([](EvalSubject& s) {
         s.publisher = "EXAMPLE CORP";
         s.publisher_verified = true;
       }),
       "pub"},
      {"unverified publisher", with([](EvalSubject& s) { s.publisher = "Example Corp"; }),
       std::nullopt},
      {"one byte longer", with([](EvalSubject& s) {
         // The extra dot must prevent a match: a publisher is compared over its full length, not
         // as a prefix.
         s.publisher = "Example Corp.";
         s.publisher_verified = true;
       }),
       std::nullopt},
      {"verified flag without publisher", with([](EvalSubject& s) { s.publisher_verified = true; }),
       std::nullopt},
      {"only letters fold", with([](EvalSubject& s) {
         // The explicit length keeps the bytes after the NUL; built from the pointer alone, the
         // view would end at "Example" and the case would test nothing but length. A fold that
         // sets bit 0x20 on any byte would turn NUL into a space and match wrongly.
         s.publisher = std::string_view("Example\0Corp", 12);  // ' ' and NUL differ by 0x20
         s.publisher_verified = true;
       }),
       std::nullopt},
      {"path", with([](EvalSubject& s) { s.path = "c:/tools/RUN.EXE"; }), "path"},
      {"path not file", with([](EvalSubject& s) {
         // Same text as the case before, so only the flag can account for the different result.
         s.path = "c:/tools/RUN.EXE";
         s.is_file_path = false;
       }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const Verdict v = judge(p, c.subject);
    EXPECT_EQ(v.rule_id, c.winner) << c.what;
    // All three rules allow and the default denies, so the reason follows from whether there is a
    // winner.
    EXPECT_EQ(v.reason, c.winner ? Reason::AllowRule : Reason::DefaultDeny) << c.what;
  }
}

TEST(Evaluate, SurfaceFilter) {
  // The priorities fall from 3 to 1 so that the "both" rule loses wherever a narrower rule
  // applies. An Exec subject matches "exec" (3) and "both" (1), and "exec" wins. A subject of
  // surface Both matches only "both", despite its lowest priority.
  const PolicyDoc p = policy_of({
      rule("exec", Decision::Allow, Match::any(), 3, Surface::Exec),
      rule("write", Decision::Allow, Match::any(), 2, Surface::Write),
      rule("both", Decision::Allow, Match::any(), 1, Surface::Both),
  });
  struct Case {
    Surface surface;
    const char* winner;
  };
  const Case cases[] = {
      {Surface::Exec, "exec"}, {Surface::Write, "write"}, {Surface::Both, "both"}};
  for (const auto& c : cases) {
    EvalSubject s = exec_of("/x");
    s.surface = c.surface;
    EXPECT_EQ(judge(p, s).rule_id, c.winner);
  }
  // With no rule for Both to fall back on, a Write subject must reach the default.
  const PolicyDoc exec_only = policy_of({rule("exec", Decision::Allow, Match::any())});
  EvalSubject write = exec_of("/x");
  write.surface = Surface::Write;
  EXPECT_EQ(judge(exec_only, write).reason, Reason::DefaultDeny);
}

TEST(ReasonNames, SerializedDisplayAndParse) {
  // Display names are written out here, while serialized names are checked by a round trip through
  // parse_reason, which would fail if two reasons shared a name.
  const std::pair<Reason, const char*> display[] = {{Reason::DenyRule, "DenyRule"},
                                                    {Reason::AllowRule, "AllowRule"},
                                                    {Reason::DefaultDeny, "DefaultDeny"},
                                                    {Reason::DefaultAllow, "DefaultAllow"},
                                                    {Reason::NonCanonicalPath, "NonCanonicalPath"}};
  for (const auto& [reason, name] : display) {
    EXPECT_EQ(display_name(reason), name);
    EXPECT_EQ(parse_reason(serialized_name(reason)), reason);
  }
  EXPECT_EQ(serialized_name(Reason::NonCanonicalPath), "non_canonical_path");
  // Parsing neither folds case nor trims, and it does not accept the display form.
  EXPECT_EQ(parse_reason("Deny_rule"), std::nullopt);
  EXPECT_EQ(parse_reason("deny_rule "), std::nullopt);
  EXPECT_EQ(parse_reason("DenyRule"), std::nullopt);
}

}  // namespace
}  // namespace ostrem_core::engine
