/*
 * Pairs the rules of two policies by id and reports what was added, removed or changed, as text or
 * JSON. Each side is first indexed by id; the two indexes are then checked against each other in
 * both directions, and ids used once on both sides are compared content to content. The result
 * holds pointers into the two documents, so run keeps both alive until the output has been built.
 * The renderers only read that result together with the document headers.
 */
#include "ctl/diff.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl/util.hpp"
#include "platform/cli_driver.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::diff {

using ostrem_core::policy::Decision;
using ostrem_core::policy::Mode;
using ostrem_core::policy::serialized_name;
using ostrem_platform::fail;
using ostrem_platform::Result;
using ostrem_platform::sanitize;

// The keys are views of the rules' own id strings and the values point at the vector's elements,
// so the vector must not be modified, moved from or destroyed while the index is in use.
RulesById by_id(const std::vector<Rule>& rules) {
  RulesById out;
  for (const Rule& r : rules) out[r.id].push_back(&r);
  return out;
}

// The fields compared here and in id_then_content_less must stay the same set. A field added to
// one alone would make rules under a shared id follow another notion of equality than rules under
// a unique one.
bool rule_differs(const Rule& a, const Rule& b) {
  return a.action != b.action || a.match != b.match || a.surface != b.surface ||
         a.priority != b.priority;
}

// Returns the policy's text as it stands; render_text passes the result through sanitize before
// printing it.
std::string describe(const Match& match) {
  switch (match.kind) {
    case Match::Kind::Hash:
      return "hash:" + ostrem_platform::hex_encode(match.hash);
    case Match::Kind::Publisher:
      return "publisher:" + match.text;
    case Match::Kind::Path:
      return "path:" + match.text;
    case Match::Kind::Any:
      return "any";
  }
  // Reached only when kind holds a value outside the enumerators; it keeps every path returning a
  // value.
  return "any";
}

namespace {

// Orders rules by id, then by everything rule_differs compares: two rules are equivalent in
// this order exactly when they share the id and rule_differs is false.
bool id_then_content_less(const Rule* a, const Rule* b) {
  // std::tie compares through references, so no string is copied during the sort or the search.
  return std::tie(a->id, a->action, a->match.kind, a->match.hash, a->match.text, a->surface,
                  a->priority) < std::tie(b->id, b->action, b->match.kind, b->match.hash,
                                          b->match.text, b->surface, b->priority);
}

// The rules of `from` absent from `to`: their id is missing there, or (under an id that is
// not unique on both sides) no rule there with that id is identical. The rules of `to` under
// such ids are sorted once and searched, so many rules sharing an id cost n log n, not n².
std::vector<const Rule*> missing_from(const std::vector<Rule>& from, const RulesById& from_ids,
                                      const RulesById& to_ids) {
  // An id used once on each side is a pair for compare to judge as changed or unchanged, never as
  // added or removed. at() throws for an unknown id, so the id must already be known to be in
  // from_ids.
  auto shared_unique = [&](std::string_view id, const std::vector<const Rule*>& there) {
    return there.size() == 1 && from_ids.at(id).size() == 1;
  };
  std::vector<const Rule*> searched;
  for (const auto& [id, there] : to_ids) {
    // Ids that `from` lacks can match none of its rules, so they are kept out of the sort.
    if (!from_ids.contains(id) || shared_unique(id, there)) continue;
    searched.insert(searched.end(), there.begin(), there.end());
  }
  std::sort(searched.begin(), searched.end(), id_then_content_less);

  std::vector<const Rule*> out;
  // Walking the vector instead of the index keeps the result in document order.
  for (const Rule& r : from) {
    auto there = to_ids.find(r.id);
    if (there == to_ids.end()) {
      out.push_back(&r);
      continue;
    }
    if (shared_unique(r.id, there->second)) continue;
    // Presence is tested, not the number of copies. With old a:/a and new a:/a plus a:/b, looking
    // for additions finds a:/a among the old rules and reports a:/b alone.
    if (!std::binary_search(searched.begin(), searched.end(), &r, id_then_content_less)) {
      out.push_back(&r);
    }
  }
  return out;
}

// Copies the ids into owned strings, because the index they come from is local to compare; the
// map's order makes the list ascending.
std::vector<std::string> duplicates(const RulesById& ids) {
  std::vector<std::string> out;
  for (const auto& [id, rules] : ids) {
    if (rules.size() > 1) out.emplace_back(id);
  }
  return out;
}

}  // namespace

Comparison compare(const PolicyDoc& old_doc, const PolicyDoc& new_doc) {
  RulesById old_ids = by_id(old_doc.rules);
  RulesById new_ids = by_id(new_doc.rules);
  Comparison c;
  // Added and removed are the same question with the sides swapped: each index must belong to the
  // rules passed beside it.
  c.added = missing_from(new_doc.rules, new_ids, old_ids);
  c.removed = missing_from(old_doc.rules, old_ids, new_ids);
  for (const Rule& o : old_doc.rules) {
    auto n = new_ids.find(o.id);
    // Only a one-to-one id can count as changed; missing_from has already dealt with the others.
    if (n == new_ids.end() || n->second.size() != 1 || old_ids.at(o.id).size() != 1) continue;
    if (rule_differs(o, *n->second.front())) c.changed.emplace_back(&o, n->second.front());
  }
  c.duplicate_old = duplicates(old_ids);
  c.duplicate_new = duplicates(new_ids);
  // Only two header transitions count: default Deny to Allow, and Enforce to any other mode. Audit
  // to Observe does not, and rule changes play no part.
  c.posture_weakened =
      (old_doc.default_decision == Decision::Deny && new_doc.default_decision == Decision::Allow) ||
      (old_doc.mode == Mode::Enforce && new_doc.mode != Mode::Enforce);
  return c;
}

std::string render_text(const PolicyDoc& o, const PolicyDoc& n, const Comparison& c) {
  std::string out = fmt::format(
      "policy {} v{} ({}/{}) -> {} v{} ({}/{})\n", sanitize(o.policy_id), o.version,
      serialized_name(o.mode), serialized_name(o.default_decision), sanitize(n.policy_id),
      n.version, serialized_name(n.mode), serialized_name(n.default_decision));
  if (o.policy_id != n.policy_id) {
    out += fmt::format("  ! policy_id changed ({} -> {})\n", sanitize(o.policy_id),
                       sanitize(n.policy_id));
  }
  // An equal version counts as not advancing, so v1 to v1 is reported too.
  if (n.version <= o.version) {
    out += fmt::format(
        "  ! version did not advance (old v{}, new v{}): the endpoint's anti-rollback floor will "
        "refuse it\n",
        o.version, n.version);
  }
  for (const std::string& id : c.duplicate_new) {
    out += fmt::format(
        "  ! rule id {} is used more than once in the new policy: every rule under it is listed "
        "as added/removed\n",
        sanitize(id));
  }
  if (c.posture_weakened) {
    out +=
        "  ! POSTURE WEAKENED (default -> Allow and/or enforce -> non-enforce): review "
        "carefully\n";
  }
  // Surface and priority are not printed, so a rule whose priority alone changed shows the same
  // text on both sides of its `~` line.
  auto line = [&](char sign, const Rule* r) {
    out += fmt::format("  {} {} {} {}\n", sign, sanitize(r->id), serialized_name(r->action),
                       sanitize(describe(r->match)));
  };
  for (const Rule* r : c.added) line('+', r);
  for (const Rule* r : c.removed) line('-', r);
  for (const auto& [a, b] : c.changed) {
    out += fmt::format("  ~ {}: {} {} -> {} {}\n", sanitize(a->id), serialized_name(a->action),
                       sanitize(describe(a->match)), serialized_name(b->action),
                       sanitize(describe(b->match)));
  }
  out += fmt::format("\n{} added, {} removed, {} changed\n", c.added.size(), c.removed.size(),
                     c.changed.size());
  return out;
}

Result<std::string> render_json(const PolicyDoc& o, const PolicyDoc& n, const Comparison& c) {
  // Plain (map-backed) objects: keys in ascending byte order at every level.
  using Json = nlohmann::json;
  // Ids go in unsanitized, since JSON escaping takes care of control characters.
  auto ids = [](const auto& rules) {
    Json a = Json::array();
    for (const Rule* r : rules) a.push_back(r->id);
    return a;
  };
  auto header = [](const PolicyDoc& d) {
    return Json{{"default", serialized_name(d.default_decision)},
                {"mode", serialized_name(d.mode)},
                {"policy_id", d.policy_id},
                {"version", d.version}};
  };
  Json changed = Json::array();
  for (const auto& [a, b] : c.changed) changed.push_back(a->id);
  Json doc = Json::object();
  doc["added"] = ids(c.added);
  doc["changed"] = std::move(changed);
  doc["duplicate_ids"] = Json{{"new", c.duplicate_new}, {"old", c.duplicate_old}};
  doc["new"] = header(n);
  doc["old"] = header(o);
  doc["posture_weakened"] = c.posture_weakened;
  doc["removed"] = ids(c.removed);
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error
    // for run to return.
    return doc.dump(2) + "\n";
  } catch (const Json::exception& e) {
    return fail("write JSON: {}", e.what());
  }
}

Result<void> run(const cli::Diff& args) {
  auto old_doc = util::read_policy_json(args.old_path);
  if (!old_doc) return fail(std::move(old_doc.error()));
  auto new_doc = util::read_policy_json(args.new_path);
  if (!new_doc) return fail(std::move(new_doc.error()));
  Comparison c = compare(*old_doc, *new_doc);
  std::string out;
  // The output is built whole before anything is written, so a failed JSON rendering prints
  // nothing.
  if (args.json) {
    auto json = render_json(*old_doc, *new_doc, c);
    if (!json) return fail(std::move(json.error()));
    out = std::move(*json);
  } else {
    out = render_text(*old_doc, *new_doc, c);
  }
  return ostrem_platform::cli::write_stdout(out);
}

}  // namespace ostrem_ctl::diff
