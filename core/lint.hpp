#pragma once
// The policy linter: what would make a policy refused at the trust boundary or weaker than it
// looks. The signing tool refuses to seal a policy with any finding; the administrator's
// validate command reports each finding as an error.

#include <optional>
#include <string>
#include <vector>

#include "core/policy.hpp"

namespace ostrem_core::lint {

// One finding: the rule it concerns (absent for the whole document) and what is wrong.
struct LintError {
  std::optional<std::string> rule_id;
  std::string message;

  // The message alone, or "rule {quoted id}: {message}".
  std::string display() const;

  bool operator==(const LintError&) const = default;
};

// The findings for `policy` in check order: schema, size limits, validity window, default
// decision, then at most one per rule in list order. Empty when nothing is found.
std::vector<LintError> lint_policy(const policy::PolicyDoc& policy);

}  // namespace ostrem_core::lint
