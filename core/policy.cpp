/*
 * Converts the policy enumerations to and from their names and checks a policy's rules against the
 * size limits. Name lookup in both directions rests on tables in enumerator order: a value is an
 * index into its table, and a match at index i is cast back to the enumerator.
 * PolicyDoc::check_bounds walks the rules in order, counts the wildcard runs of path patterns, and
 * returns an error for the first limit exceeded.
 */
#include "core/policy.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace ostrem_core::policy {

namespace {
// The entries of these tables follow the enumerator order; reordering an enum without its two
// tables would swap names silently, as both directions go by index.
constexpr std::string_view kSurfaceNames[] = {"exec", "write", "both"};
constexpr std::string_view kSurfaceDisplay[] = {"Exec", "Write", "Both"};
constexpr std::string_view kDecisionNames[] = {"allow", "deny"};
constexpr std::string_view kDecisionDisplay[] = {"Allow", "Deny"};
constexpr std::string_view kModeNames[] = {"observe", "audit", "enforce"};
constexpr std::string_view kModeDisplay[] = {"Observe", "Audit", "Enforce"};

// Compares exactly, case included: for Decision, "deny" matches at index 1 and gives Deny, while
// "Deny" gives nullopt.
template <typename E, size_t N>
std::optional<E> parse_name(std::string_view s, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}
}  // namespace

// The unnamed argument picks the overload by its type; its value is ignored.
std::span<const std::string_view> names_of(Surface) { return kSurfaceNames; }
std::span<const std::string_view> names_of(Decision) { return kDecisionNames; }
std::span<const std::string_view> names_of(Mode) { return kModeNames; }

// There is no range check on the index, so v must be a declared enumerator.
std::string_view serialized_name(Surface v) { return kSurfaceNames[static_cast<size_t>(v)]; }
std::string_view serialized_name(Decision v) { return kDecisionNames[static_cast<size_t>(v)]; }
std::string_view serialized_name(Mode v) { return kModeNames[static_cast<size_t>(v)]; }
std::string_view display_name(Surface v) { return kSurfaceDisplay[static_cast<size_t>(v)]; }
std::string_view display_name(Decision v) { return kDecisionDisplay[static_cast<size_t>(v)]; }
std::string_view display_name(Mode v) { return kModeDisplay[static_cast<size_t>(v)]; }

std::string display_optional(std::optional<Mode> v) {
  if (!v) return "None";
  return fmt::format("Some({})", display_name(*v));
}

std::optional<Surface> parse_surface(std::string_view s) {
  return parse_name<Surface>(s, kSurfaceNames);
}
std::optional<Decision> parse_decision(std::string_view s) {
  return parse_name<Decision>(s, kDecisionNames);
}
std::optional<Mode> parse_mode(std::string_view s) { return parse_name<Mode>(s, kModeNames); }

size_t wildcard_runs(std::string_view pattern) {
  size_t runs = 0;
  bool in_run = false;
  for (char c : pattern) {
    if (c == '*') {
      in_run = true;
    } else if (in_run) {
      ++runs;
      in_run = false;
    }
  }
  // A run is counted when another character ends it, so one that reaches the end of the pattern is
  // added here: "a**b*" counts one at 'b' and one here, giving 2.
  return runs + (in_run ? 1 : 0);
}

CoreResult<void> PolicyDoc::check_bounds() const {
  if (rules.size() > kMaxRules)
    return std::unexpected(CoreError::malformed(
        fmt::format("policy has {} rules (max {})", rules.size(), kMaxRules)));
  auto rule_fails = [](const Rule& r, std::string what) {
    return std::unexpected(CoreError::malformed(
        fmt::format("rule {}: {}", ostrem_platform::quote_debug(r.id), what)));
  };
  for (const Rule& r : rules) {
    switch (r.match.kind) {
      case Match::Kind::Publisher:
        if (r.match.text.size() > kMaxTextBytes)
          return rule_fails(r, fmt::format("publisher is {} bytes (max {})", r.match.text.size(),
                                           kMaxTextBytes));
        break;
      case Match::Kind::Path: {
        // A pattern of exactly 1024 bytes passes; the length is tested before the pattern is
        // scanned for runs.
        if (r.match.text.size() > kMaxTextBytes)
          return rule_fails(r, fmt::format("path pattern is {} bytes (max {})",
                                           r.match.text.size(), kMaxTextBytes));
        size_t runs = wildcard_runs(r.match.text);
        if (runs > kMaxWildcardRuns)
          return rule_fails(
              r, fmt::format("path pattern has {} wildcard runs (max {})", runs, kMaxWildcardRuns));
        break;
      }
      case Match::Kind::Hash:
      case Match::Kind::Any:
        break;
    }
  }
  return {};
}

}  // namespace ostrem_core::policy
