/*
 * Tests the policy comparison and both of its renderings. Small hand-built policies are compared
 * and their text or JSON is matched byte for byte, which also fixes the order of warnings and rule
 * lines. A second group draws random policies and checks the indexed pairing against a plain
 * rescan that serves as the reference. Both groups build their documents with the same small
 * helpers, which fill in the fields a case does not care about.
 */
#include "ctl/diff.hpp"

#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace ostrem_ctl::diff {
namespace {

namespace policy = ostrem_core::policy;
using policy::Decision;
using policy::Mode;

// Leaves surface at the default of Rule; random_rules is where surfaces vary.
Rule rule(std::string id, Decision action, Match match, int32_t priority = 0) {
  Rule r;
  r.id = std::move(id);
  r.action = action;
  r.match = std::move(match);
  r.priority = priority;
  return r;
}

// The policy id is always "corp", so the policy_id warning appears only where a test overwrites
// it.
PolicyDoc doc(uint64_t version, std::vector<Rule> rules, Mode mode = Mode::Enforce,
              Decision def = Decision::Deny) {
  PolicyDoc d;
  d.policy_id = "corp";
  d.version = version;
  d.mode = mode;
  d.default_decision = def;
  d.rules = std::move(rules);
  return d;
}

Rule path(std::string id, std::string p, Decision a = Decision::Allow, int32_t priority = 0) {
  return rule(std::move(id), a, Match::of_path(std::move(p)), priority);
}

TEST(Compare, Table) {
  struct Case {
    std::string name;
    PolicyDoc old_doc, new_doc;
    std::string text;  // the lines after the header line
  };
  // Every case but "identical" goes from version 1 to 2, so the version warning shows up in that
  // one alone.
  const Case cases[] = {
      {"identical", doc(1, {path("a", "/a")}), doc(1, {path("a", "/a")}),
       "  ! version did not advance (old v1, new v1): the endpoint's anti-rollback floor will "
       "refuse it\n\n0 added, 0 removed, 0 changed\n"},
      {"moved only", doc(1, {path("a", "/a"), path("b", "/b")}),
       doc(2, {path("b", "/b"), path("a", "/a")}), "\n0 added, 0 removed, 0 changed\n"},
      {"priority alone", doc(1, {path("a", "/a")}), doc(2, {path("a", "/a", Decision::Allow, 5)}),
       "  ~ a: allow path:/a -> allow path:/a\n\n0 added, 0 removed, 1 changed\n"},
      {"duplicated id on the new side", doc(1, {path("a", "/a")}),
       doc(2, {path("a", "/a"), path("a", "/b", Decision::Deny)}),
       "  ! rule id a is used more than once in the new policy: every rule under it is listed as "
       "added/removed\n  + a deny path:/b\n\n1 added, 0 removed, 0 changed\n"},
      {"duplicated id on the old side", doc(1, {path("a", "/a"), path("a", "/b")}),
       doc(2, {path("a", "/c")}),
       "  + a allow path:/c\n  - a allow path:/a\n  - a allow path:/b\n\n1 added, 2 removed, 0 "
       "changed\n"},
      {"renamed", doc(1, {path("a", "/a")}), doc(2, {path("b", "/a")}),
       "  + b allow path:/a\n  - a allow path:/a\n\n1 added, 1 removed, 0 changed\n"},
      {"weakened", doc(1, {}), doc(2, {}, Mode::Enforce, Decision::Allow),
       "  ! POSTURE WEAKENED (default -> Allow and/or enforce -> non-enforce): review "
       "carefully\n\n0 added, 0 removed, 0 changed\n"},
      {"audit to observe", doc(1, {}, Mode::Audit), doc(2, {}, Mode::Observe),
       "\n0 added, 0 removed, 0 changed\n"},
      {"escape in an id", doc(1, {}), doc(2, {path("e\x1b[2J", "/x\x07")}),
       "  + e\uFFFD[2J allow path:/x\uFFFD\n\n1 added, 0 removed, 0 changed\n"},
  };
  for (const Case& c : cases) {
    Comparison cmp = compare(c.old_doc, c.new_doc);
    std::string text = render_text(c.old_doc, c.new_doc, cmp);
    // Cuts off the header line, which the cases leave out; the comparison after the table checks
    // one header in full.
    size_t eol = text.find('\n');
    EXPECT_EQ(text.substr(eol + 1), c.text) << c.name;
  }
  auto o = doc(1, {});
  auto n = doc(2, {});
  n.policy_id = "other";
  // Leaving Enforce is enough for the posture warning, although the default decision stays deny on
  // both sides.
  n.mode = Mode::Audit;
  EXPECT_EQ(render_text(o, n, compare(o, n)),
            "policy corp v1 (enforce/deny) -> other v2 (audit/deny)\n"
            "  ! policy_id changed (corp -> other)\n"
            "  ! POSTURE WEAKENED (default -> Allow and/or enforce -> non-enforce): review "
            "carefully\n\n0 added, 0 removed, 0 changed\n");
  std::array<uint8_t, 32> h{};
  h[0] = 0xab;
  // 32 bytes make 64 digits: the first byte gives "ab" and the 31 zero bytes give the other 62.
  EXPECT_EQ(describe(Match::of_hash(h)), "hash:ab" + std::string(62, '0'));
  EXPECT_EQ(describe(Match::of_publisher("Acme")), "publisher:Acme");
  EXPECT_EQ(describe(Match::any()), "any");
}

TEST(Compare, JsonKeysSortedAtEveryLevel) {
  // Here z is unique on both sides with another path, so it is changed, and y exists only in the
  // new policy, so it is added. The old policy has b twice: b:/b is found again in the new one and
  // b:/c is not, so "b" is listed as removed once.
  auto o = doc(3, {path("z", "/z"), path("b", "/b"), path("b", "/c")});
  auto n = doc(3, {path("z", "/z2"), path("y\x1b", "/y"), path("b", "/b")});
  std::string json = *render_json(o, n, compare(o, n));
  EXPECT_EQ(json,
            "{\n"
            "  \"added\": [\n    \"y\\u001b\"\n  ],\n"
            "  \"changed\": [\n    \"z\"\n  ],\n"
            "  \"duplicate_ids\": {\n    \"new\": [],\n    \"old\": [\n      \"b\"\n    ]\n  },\n"
            "  \"new\": {\n    \"default\": \"deny\",\n    \"mode\": \"enforce\",\n"
            "    \"policy_id\": \"corp\",\n    \"version\": 3\n  },\n"
            "  \"old\": {\n    \"default\": \"deny\",\n    \"mode\": \"enforce\",\n"
            "    \"policy_id\": \"corp\",\n    \"version\": 3\n  },\n"
            "  \"posture_weakened\": false,\n"
            "  \"removed\": [\n    \"b\"\n  ]\n"
            "}\n");
  // The skip comes after the exact comparison, so the expected bytes are checked even where jq is
  // missing.
  if (access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed";
  ostrem_tests::TempDir dir;
  ostrem_tests::write_file(dir / "d.json", json);
  // jq -S sorts the keys of every object and indents by two spaces, so unchanged output confirms
  // both the key order and the layout.
  auto sorted = ostrem_tests::run({"/usr/bin/jq", "-S", ".", (dir / "d.json").string()});
  EXPECT_EQ(sorted.out, json);
}

// The pairing as first written: every rule rescans the other side's rules with its id. Kept as
// the reference the indexed pairing must agree with rule for rule.
std::vector<const Rule*> reference_missing_from(const std::vector<Rule>& from,
                                                const RulesById& from_ids,
                                                const RulesById& to_ids) {
  std::vector<const Rule*> out;
  for (const Rule& r : from) {
    auto there = to_ids.find(r.id);
    if (there == to_ids.end()) {
      out.push_back(&r);
      continue;
    }
    if (there->second.size() == 1 && from_ids.at(r.id).size() == 1) continue;
    // Equality comes from rule_differs here, while the indexed pairing relies on
    // id_then_content_less. Agreement between the two therefore also checks that both look at the
    // same fields.
    bool same = std::any_of(there->second.begin(), there->second.end(),
                            [&](const Rule* o) { return !rule_differs(r, *o); });
    if (!same) out.push_back(&r);
  }
  return out;
}

// Random rules over few ids and few contents, so that shared ids, duplicates on either side and
// identical rules under one id are common.
std::vector<Rule> random_rules(std::mt19937& rng, size_t ids) {
  // Yields 0 to n - 1, so n must not be zero. The rule count is thus 0 to 39, and empty policies
  // occur as well.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<Rule> rules(pick(40));
  for (Rule& r : rules) {
    // With ids = 1 every rule is named "a"; with 12 the names run from "a" to "l".
    r.id = std::string(1, static_cast<char>('a' + pick(static_cast<uint32_t>(ids))));
    r.action = pick(2) == 0 ? Decision::Allow : Decision::Deny;
    switch (pick(4)) {
      case 0: {
        std::array<uint8_t, 32> h{};
        // Only the last byte varies, so telling two hashes apart takes a comparison of all 32
        // bytes.
        h[31] = static_cast<uint8_t>(pick(3));
        r.match = Match::of_hash(h);
        break;
      }
      case 1:
        r.match = Match::of_publisher(pick(2) == 0 ? "P" : "Q");
        break;
      case 2:
        // The two paths differ only in case and must count as different content, even though a
        // policy may match some paths without regard to case.
        r.match = Match::of_path(pick(2) == 0 ? "/a" : "/A");
        break;
      default:
        r.match = Match::any();
    }
    r.surface = static_cast<policy::Surface>(pick(3));
    // Gives -1 or 0, so negative priorities are ordered too.
    r.priority = static_cast<int32_t>(pick(2)) - 1;
  }
  return rules;
}

TEST(Compare, IndexedPairingAgreesWithTheRescanOverRandomPolicies) {
  // The seed is fixed and the standard defines the generator's sequence, so a failing round can be
  // reproduced from the id count and round number in the message.
  std::mt19937 rng(20261217);
  // A single id puts all rules of a policy under one name, while twelve leave many ids unique, so
  // both the searched and the one-to-one branches get exercised.
  for (size_t ids : {1u, 2u, 4u, 12u}) {
    for (int round = 0; round < 1500; ++round) {
      const PolicyDoc o = doc(1, random_rules(rng, ids));
      const PolicyDoc n = doc(2, random_rules(rng, ids));
      const Comparison c = compare(o, n);
      const RulesById old_ids = by_id(o.rules), new_ids = by_id(n.rules);
      // Starts as a copy so that changed, the duplicate lists and the posture flag agree; only
      // added and removed are replaced by the reference's answer.
      Comparison reference = c;
      reference.added = reference_missing_from(n.rules, new_ids, old_ids);
      reference.removed = reference_missing_from(o.rules, old_ids, new_ids);
      // These are vectors of pointers, so equality means the very same rule objects in the same
      // order, not merely equal contents. It works because both pairings point into o and n.
      ASSERT_EQ(c.added, reference.added) << ids << " ids, round " << round;
      ASSERT_EQ(c.removed, reference.removed) << ids << " ids, round " << round;
      ASSERT_EQ(render_text(o, n, c), render_text(o, n, reference));
      // The dereference relies on the rendering having succeeded; the generated ids are plain
      // letters, which always serialize.
      ASSERT_EQ(*render_json(o, n, c), *render_json(o, n, reference));
    }
  }
}

}  // namespace
}  // namespace ostrem_ctl::diff
