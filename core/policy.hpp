#pragma once
// The policy document: the allow/deny rules a host judges process starts against.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace ostrem_core::policy {

enum class Surface : uint8_t { Exec, Write, Both };
enum class Decision : uint8_t { Allow, Deny };
// Ordered: Observe < Audit < Enforce.
enum class Mode : uint8_t { Observe, Audit, Enforce };

// Serialized names ("exec", "allow", "enforce") and display names (Exec, Allow, Enforce).
std::string_view serialized_name(Surface v);
std::string_view serialized_name(Decision v);
std::string_view serialized_name(Mode v);
std::string_view display_name(Surface v);
std::string_view display_name(Decision v);
std::string_view display_name(Mode v);
// "None" or "Some(Audit)".
std::string display_optional(std::optional<Mode> v);
// The serialized names in enumerator order, as "expected" lists show them.
std::span<const std::string_view> names_of(Surface);
std::span<const std::string_view> names_of(Decision);
std::span<const std::string_view> names_of(Mode);
// Exact serialized names only.
std::optional<Surface> parse_surface(std::string_view s);
std::optional<Decision> parse_decision(std::string_view s);
std::optional<Mode> parse_mode(std::string_view s);

struct Match {
  enum class Kind : uint8_t { Hash, Publisher, Path, Any };
  Kind kind = Kind::Any;
  std::array<uint8_t, 32> hash{};  // Hash
  std::string text;                // Publisher or Path

  static Match of_hash(const std::array<uint8_t, 32>& h) { return {Kind::Hash, h, {}}; }
  static Match of_publisher(std::string p) { return {Kind::Publisher, {}, std::move(p)}; }
  static Match of_path(std::string p) { return {Kind::Path, {}, std::move(p)}; }
  static Match any() { return {}; }

  bool operator==(const Match&) const = default;
};

struct Rule {
  std::string id;
  Decision action = Decision::Allow;
  Match match;
  Surface surface = Surface::Exec;
  int32_t priority = 0;

  bool operator==(const Rule&) const = default;
};

inline constexpr size_t kMaxRules = 100000;
inline constexpr size_t kMaxTextBytes = 1024;
inline constexpr size_t kMaxWildcardRuns = 16;

struct PolicyDoc {
  uint16_t schema = 1;
  std::string policy_id;
  uint64_t version = 0;
  int64_t issued_at = 0;
  std::optional<int64_t> not_after;
  Mode mode = Mode::Observe;
  Decision default_decision = Decision::Allow;
  std::vector<Rule> rules;

  // The size limits every consumer applies before relying on a policy.
  CoreResult<void> check_bounds() const;
  // Same as check_bounds: the check acceptance runs after the schema test.
  CoreResult<void> validate() const { return check_bounds(); }

  bool operator==(const PolicyDoc&) const = default;
};

// Number of maximal runs of '*' in a path pattern.
size_t wildcard_runs(std::string_view pattern);

}  // namespace ostrem_core::policy
