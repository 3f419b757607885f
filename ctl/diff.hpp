#pragma once
// `ostrem-ctl diff`: what a new version of a policy changes, matched by rule id.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy.hpp"
#include "ctl/cli.hpp"
#include "platform/error.hpp"

namespace ostrem_ctl::diff {

using ostrem_core::policy::Match;
using ostrem_core::policy::PolicyDoc;
using ostrem_core::policy::Rule;

// A document's rules by id, each list in document order, ids in ascending byte order.
using RulesById = std::map<std::string_view, std::vector<const Rule*>>;
RulesById by_id(const std::vector<Rule>& rules);

// Whether two rules differ in anything but their id.
bool rule_differs(const Rule& a, const Rule& b);

// "hash:<64 hex>", "publisher:<text>", "path:<pattern>" or "any".
std::string describe(const Match& match);

struct Comparison {
  std::vector<const Rule*> added;                            // NEW's order
  std::vector<const Rule*> removed;                          // OLD's order
  std::vector<std::pair<const Rule*, const Rule*>> changed;  // OLD's order
  bool posture_weakened = false;
  std::vector<std::string> duplicate_old;  // ascending
  std::vector<std::string> duplicate_new;
};
// The comparison; it refers to the rules of both documents, which must outlive it.
Comparison compare(const PolicyDoc& old_doc, const PolicyDoc& new_doc);

// The text and the JSON form (keys sorted at every level); each ends in a line feed.
std::string render_text(const PolicyDoc& old_doc, const PolicyDoc& new_doc, const Comparison& c);
ostrem_platform::Result<std::string> render_json(const PolicyDoc& old_doc, const PolicyDoc& new_doc,
                                                 const Comparison& c);

// The body: read both files, compare, print. Differences never fail it.
ostrem_platform::Result<void> run(const cli::Diff& args);

}  // namespace ostrem_ctl::diff
