#include "core/engine.hpp"

#include <cstring>

#include "core/policy_path.hpp"

namespace ostrem_core::engine {
namespace {

using policy::Decision;
using policy::Match;
using policy::Mode;
using policy::Rule;
using policy::Surface;

constexpr std::array<std::string_view, 5> kReasonDisplay = {"DenyRule", "AllowRule", "DefaultDeny",
                                                            "DefaultAllow", "NonCanonicalPath"};

bool publisher_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x == y) continue;
    if ((x ^ y) != 0x20) return false;
    const uint8_t lower = x | 0x20;
    if (lower < 'a' || lower > 'z') return false;
  }
  return true;
}

bool surface_applies(Surface rule, Surface subject) {
  return rule == subject || rule == Surface::Both;
}

Verdict finish(const Mode mode, Decision decision, Reason reason, const Rule* rule) {
  Verdict v;
  if (rule != nullptr) v.rule_id = rule->id;
  v.decision = decision;
  v.enforced = mode == Mode::Enforce && decision == Decision::Deny;
  v.mode = mode;
  v.reason = reason;
  return v;
}

}  // namespace

std::string_view serialized_name(Reason r) { return kReasonNames[static_cast<size_t>(r)]; }

std::string_view display_name(Reason r) { return kReasonDisplay[static_cast<size_t>(r)]; }

std::optional<Reason> parse_reason(std::string_view name) {
  for (size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<Reason>(i);
  }
  return std::nullopt;
}

Verdict evaluate(const policy::PolicyDoc& policy, const EvalSubject& subject) {
  if (subject.is_file_path && !policy::path_is_canonical(subject.path)) {
    return finish(policy.mode, Decision::Deny, Reason::NonCanonicalPath, nullptr);
  }

  const Rule* best_allow = nullptr;
  const Rule* best_deny = nullptr;
  const bool has_publisher = subject.publisher.has_value() && subject.publisher_verified;

  for (const Rule& rule : policy.rules) {
    // The match tests come before the surface test only to keep the common miss on one cache
    // line; both must hold, so the order changes nothing.
    bool matched = false;
    switch (rule.match.kind) {
      case Match::Kind::Hash:
        matched = subject.sha256.has_value() &&
                  std::memcmp(subject.sha256->data(), rule.match.hash.data(), 32) == 0 &&
                  surface_applies(rule.surface, subject.surface);
        break;
      case Match::Kind::Publisher:
        matched = has_publisher && publisher_equal(*subject.publisher, rule.match.text) &&
                  surface_applies(rule.surface, subject.surface);
        break;
      case Match::Kind::Path:
        matched = subject.is_file_path && surface_applies(rule.surface, subject.surface) &&
                  policy::glob_match(rule.match.text, subject.path);
        break;
      case Match::Kind::Any:
        matched = surface_applies(rule.surface, subject.surface);
        break;
    }
    if (!matched) continue;
    const Rule*& best = rule.action == Decision::Deny ? best_deny : best_allow;
    if (best == nullptr || rule.priority > best->priority) best = &rule;
  }

  if (best_deny != nullptr) return finish(policy.mode, Decision::Deny, Reason::DenyRule, best_deny);
  if (best_allow != nullptr) {
    return finish(policy.mode, Decision::Allow, Reason::AllowRule, best_allow);
  }
  const Decision d = policy.default_decision;
  return finish(policy.mode, d, d == Decision::Deny ? Reason::DefaultDeny : Reason::DefaultAllow,
                nullptr);
}

}  // namespace ostrem_core::engine
