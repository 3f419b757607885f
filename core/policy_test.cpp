/*
 * Checks the text names of the policy enums, the counting of wildcard runs and the size limits of
 * a policy document. The limit tests build documents from small helpers and compare the complete
 * error text, so the wording, the numbers and the order in which limits are checked are all fixed
 * here.
 */
#include "core/policy.hpp"

#include <gtest/gtest.h>

namespace ostrem_core::policy {
namespace {

TEST(PolicyNames, SerializedDisplayAndParse) {
  EXPECT_EQ(serialized_name(Mode::Enforce), "enforce");
  EXPECT_EQ(display_name(Mode::Enforce), "Enforce");
  EXPECT_EQ(serialized_name(Surface::Both), "both");
  EXPECT_EQ(display_name(Surface::Write), "Write");
  EXPECT_EQ(serialized_name(Decision::Deny), "deny");
  EXPECT_EQ(display_name(Decision::Allow), "Allow");
  EXPECT_EQ(display_optional(std::nullopt), "None");
  EXPECT_EQ(display_optional(Mode::Audit), "Some(Audit)");
  for (Mode m : {Mode::Observe, Mode::Audit, Mode::Enforce})
    EXPECT_EQ(parse_mode(serialized_name(m)), m);
  for (Surface s : {Surface::Exec, Surface::Write, Surface::Both})
    EXPECT_EQ(parse_surface(serialized_name(s)), s);
  for (Decision d : {Decision::Allow, Decision::Deny})
    EXPECT_EQ(parse_decision(serialized_name(d)), d);
  // Parsing accepts the exact serialized spelling only: no trimming, no case folding and not the
  // display name.
  for (std::string_view bad : {"Enforce", " audit", "audit ", "AUDIT", ""})
    EXPECT_FALSE(parse_mode(bad)) << bad;
  EXPECT_LT(Mode::Observe, Mode::Audit);
  EXPECT_LT(Mode::Audit, Mode::Enforce);
}

TEST(PolicyBounds, WildcardRuns) {
  struct Case {
    std::string_view pattern;
    size_t runs;
  };
  // Adjacent stars count once, so "****" is one run, while the '?' in "*?*" separates two.
  Case cases[] = {
      {"", 0}, {"/usr/bin/x", 0}, {"?", 0}, {"*", 1}, {"****", 1},
      {"*a*", 2}, {"*a*b*", 3}, {"/a/**/b", 1}, {"a*", 1}, {"*?*", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_runs(c.pattern), c.runs) << c.pattern;
}

Rule rule_with(Match m, std::string id = "r") {
  Rule r;
  r.id = std::move(id);
  r.match = std::move(m);
  return r;
}

// Both entry points must give the same outcome for every document passed in. The result is
// flattened to "ok" or the error text so that a table row needs just one string.
std::string bounds(const PolicyDoc& doc) {
  auto r = doc.check_bounds();
  auto v = doc.validate();
  EXPECT_EQ(r, v);
  return r ? "ok" : r.error().display();
}

// Gives the requested number of runs in twice as many bytes: stars(17) is only 34 bytes and breaks
// the run limit alone, while stars(600) is 1200 bytes and breaks both limits.
std::string stars(size_t runs) {
  std::string s;
  for (size_t i = 0; i < runs; ++i) s += "*a";
  return s;
}

TEST(PolicyBounds, Edges) {
  // 600 characters of two bytes each: below 1024 as characters but 1200 as bytes, which shows that
  // the limit counts bytes.
  std::string two_byte_600;
  for (int i = 0; i < 600; ++i) two_byte_600 += "\xc3\xa9";
  struct Case {
    std::vector<Rule> rules;
    std::string result;
  };
  Case cases[] = {
      {{}, "ok"},
      {{rule_with(Match::of_publisher(std::string(1024, 'p')))}, "ok"},
      {{rule_with(Match::of_publisher(std::string(1025, 'p')))},
       "malformed document: rule \"r\": publisher is 1025 bytes (max 1024)"},
      {{rule_with(Match::of_path(std::string(1024, '/')))}, "ok"},
      {{rule_with(Match::of_path(std::string(1025, '/')))},
       "malformed document: rule \"r\": path pattern is 1025 bytes (max 1024)"},
      {{rule_with(Match::of_publisher(two_byte_600))},
       "malformed document: rule \"r\": publisher is 1200 bytes (max 1024)"},
      {{rule_with(Match::of_path(stars(16)))}, "ok"},
      {{rule_with(Match::of_path(stars(17)))},
       "malformed document: rule \"r\": path pattern has 17 wildcard runs (max 16)"},
      // Length is reported even when the pattern also has too many runs.
      {{rule_with(Match::of_path(stars(600)))},
       "malformed document: rule \"r\": path pattern is 1200 bytes (max 1024)"},
      // The first failing rule in list order is named; its id is shown quoted and escaped.
      {{rule_with(Match::of_path("/ok")), rule_with(Match::of_path(stars(17)), "a\"b\\\t\x01"),
        rule_with(Match::of_publisher(std::string(2000, 'p')), "later")},
       "malformed document: rule \"a\\\"b\\\\\\t\\u{1}\": path pattern has 17 wildcard runs "
       "(max 16)"},
      // Hash and any matches, ids and policy ids of any length are not examined.
      {{rule_with(Match::any(), std::string(5000, 'i')), rule_with(Match::of_hash({}))}, "ok"},
  };
  for (const auto& c : cases) {
    PolicyDoc doc;
    doc.policy_id = std::string(5000, 'x');
    doc.rules = c.rules;
    EXPECT_EQ(bounds(doc), c.result);
  }
}

TEST(PolicyBounds, RuleCount) {
  PolicyDoc doc;
  doc.rules.resize(100000);
  EXPECT_EQ(bounds(doc), "ok");
  // This rule would fail by itself with its 2000-byte publisher, so getting the count message
  // proves which check runs first.
  doc.rules.push_back(rule_with(Match::of_publisher(std::string(2000, 'p'))));
  // The count fails before any rule is looked at.
  EXPECT_EQ(bounds(doc), "malformed document: policy has 100001 rules (max 100000)");
}

}  // namespace
}  // namespace ostrem_core::policy
