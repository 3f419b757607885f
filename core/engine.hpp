#pragma once
// Policy evaluation: the one place where a verdict on a subject is decided.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/policy.hpp"

namespace ostrem_core::engine {

// Why a verdict was reached. The value is the enumerator's index.
enum class Reason : uint8_t { DenyRule, AllowRule, DefaultDeny, DefaultAllow, NonCanonicalPath };

// The serialized names in enumerator order: "deny_rule", "allow_rule", "default_deny",
// "default_allow", "non_canonical_path".
inline constexpr std::array<std::string_view, 5> kReasonNames = {
    "deny_rule", "allow_rule", "default_deny", "default_allow", "non_canonical_path"};

// "deny_rule", ... as records and JSON carry it.
std::string_view serialized_name(Reason r);
// DenyRule, AllowRule, DefaultDeny, DefaultAllow, NonCanonicalPath.
std::string_view display_name(Reason r);
// Exact serialized names only.
std::optional<Reason> parse_reason(std::string_view name);

// What is judged. Borrowed from the caller for the duration of one evaluate call.
struct EvalSubject {
  std::string_view path;
  // False for a backend tag or other pseudo path: no canonical-path gate, no path rule match.
  bool is_file_path = true;
  // Exec or Write; Both is matched only by rules of surface Both.
  policy::Surface surface = policy::Surface::Exec;
  std::optional<std::array<uint8_t, 32>> sha256;
  std::optional<std::string_view> publisher;
  // Set only when the caller verified `publisher` cryptographically.
  bool publisher_verified = false;
};

struct Verdict {
  // The deciding rule's id: present exactly for DenyRule and AllowRule.
  std::optional<std::string> rule_id;
  policy::Decision decision = policy::Decision::Deny;
  // Mode Enforce and decision Deny.
  bool enforced = false;
  policy::Mode mode = policy::Mode::Observe;
  Reason reason = Reason::DefaultDeny;

  bool operator==(const Verdict&) const = default;
};

// Judges `subject` against `policy`: a file path that is not canonical is denied before any
// rule is read; otherwise a matching deny rule beats every allow rule, within one action the
// highest priority wins (the earliest on a tie), and the default decides when nothing matches.
// One pass over the rules; allocates only the copy of the deciding rule's id. Pure.
Verdict evaluate(const policy::PolicyDoc& policy, const EvalSubject& subject);

// A policy prepared for judging many subjects: built once when the policy is adopted, it finds
// the rules that can match a subject without walking the others. Hash rules are found by
// digest, publisher rules by their name in ASCII lower case, `any` rules are decided ahead for
// each subject surface, and path rules are reached through the literal text before their first
// wildcard or after their last one (compared with '\\' as '/' and ASCII letters in either case,
// which every match by glob_match implies), so only those candidates reach glob_match.
// Self-contained (it keeps copies of what verdicts need) and immutable: safe on any thread.
class PolicyIndex {
 public:
  explicit PolicyIndex(const policy::PolicyDoc& policy);
  ~PolicyIndex();
  PolicyIndex(const PolicyIndex&) = delete;
  PolicyIndex& operator=(const PolicyIndex&) = delete;

  // Exactly evaluate(policy, subject) for the policy the index was built from.
  Verdict evaluate(const EvalSubject& subject) const;

 private:
  struct Tables;
  std::unique_ptr<const Tables> tables_;
};

// Same as index.evaluate(subject).
inline Verdict evaluate(const PolicyIndex& index, const EvalSubject& subject) {
  return index.evaluate(subject);
}

}  // namespace ostrem_core::engine
