/*
 * Looks for mistakes in a policy that would make enforcers refuse it, make it permit too much or
 * leave a rule without effect. lint_policy checks the document first and then each rule in order,
 * collecting findings instead of stopping at the first. Path patterns go through path_problem,
 * which applies the engine's own canonical-path test to their literal parts. An empty result means
 * that none of these checks found anything.
 */
#include "core/lint.hpp"

#include <fmt/format.h>

#include <string_view>

#include "core/policy_path.hpp"
#include "platform/text.hpp"

namespace ostrem_core::lint {
namespace {

using policy::Decision;
using policy::Match;
using policy::Rule;

constexpr std::string_view kNotCanonical =
    "path is not canonical (traversal, doubled separator, trailing dot/space, or a Windows "
    "alias form)";
constexpr std::string_view kPrefixNotCanonical =
    "path prefix is not canonical (traversal, doubled separator, trailing dot/space, or a "
    "Windows alias form)";
constexpr std::string_view kSegmentNotCanonical =
    "a literal segment after the wildcard is not canonical (traversal, trailing dot/space, or a "
    "Windows alias form): no request path can match it";

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Why the engine can never match path pattern `p`, or nothing.
std::optional<std::string_view> path_problem(std::string_view p) {
  using policy::is_windows_path;
  using policy::path_is_canonical;

  if (p.find('\0') != std::string_view::npos) return "path contains an embedded NUL";

  const size_t wildcard = p.find_first_of("*?");
  if (wildcard == std::string_view::npos) {
    if (path_is_canonical(p)) return std::nullopt;
    return kNotCanonical;
  }

  // The literal directory before the first wildcard. A UNC pattern that stops before its share
  // name has no complete prefix to check.
  const size_t sep = p.substr(0, wildcard).find_last_of("/\\");
  if (sep != std::string_view::npos && sep != 0) {
    const std::string_view prefix = p.substr(0, sep);
    const bool unc = p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
    size_t separators = 0;
    for (char c : prefix) separators += is_sep(c);
    // Two separators are just the leading pair: `\\srv\sh*` gives the prefix `\\srv`, which is
    // skipped, while `\\srv\share\*` gives `\\srv\share` with three and is checked.
    if (!(unc && separators < 3) && !path_is_canonical(prefix)) return kPrefixNotCanonical;
  }

  // Every wholly literal segment after the wildcard, probed alone under a root of the same
  // platform.
  const bool windows =
      is_windows_path(p) || (p[0] == '*' && p.find('\\') != std::string_view::npos);
  const std::string_view rest = p.substr(wildcard);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    const std::string_view segment = rest.substr(start, end - start);
    if (!segment.empty() && segment.find_first_of("*?") == std::string_view::npos) {
      // Under a bare root, only the segment's own form can fail the test. The drive root makes it
      // count as a Windows path.
      const std::string probe = (windows ? "C:\\" : "/") + std::string(segment);
      if (!path_is_canonical(probe)) return kSegmentNotCanonical;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string LintError::display() const {
  if (!rule_id) return message;
  return fmt::format("rule {}: {}", ostrem_platform::quote_debug(*rule_id), message);
}

std::vector<LintError> lint_policy(const policy::PolicyDoc& policy) {
  std::vector<LintError> findings;
  auto document = [&](std::string message) {
    findings.push_back({std::nullopt, std::move(message)});
  };

  if (policy.schema != 1) {
    document(fmt::format(
        "schema {} is not supported (expected {}): every enforcer refuses it at the trust "
        "boundary.",
        policy.schema, 1));
  }
  if (auto bounds = policy.check_bounds(); !bounds) {
    document(fmt::format("{}: every enforcer refuses it at the trust boundary.",
                         bounds.error().display()));
  }
  // Equal times are not reported; only an expiry strictly before the issue time is.
  if (policy.not_after && *policy.not_after < policy.issued_at) {
    document("not_after is before issued_at: the policy is expired from the moment it is signed.");
  }
  if (policy.default_decision == Decision::Allow) {
    document(
        "default_decision is Allow: this is default-PERMIT, the opposite of default-deny. "
        "Everything no rule denies will run.");
  }

  for (const Rule& rule : policy.rules) {
    // Reported whatever the rule's surface or priority. A deny rule that matches Any is not a
    // finding.
    if (rule.action == Decision::Allow && rule.match.kind == Match::Kind::Any) {
      findings.push_back(
          {rule.id, "allow rule matches Any: this is allow-all and defeats default-deny."});
    } else if (rule.match.kind == Match::Kind::Path) {
      if (auto problem = path_problem(rule.match.text)) {
        findings.push_back(
            {rule.id, fmt::format("{}: the engine will never match this rule.", *problem)});
      }
    }
  }
  return findings;
}

}  // namespace ostrem_core::lint
