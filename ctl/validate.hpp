#pragma once
// `ostrem-ctl validate`: the review of an unsigned policy JSON before it is signed: every
// linter finding as an error, the tool's own warnings and notes, sorted by severity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy.hpp"
#include "ctl/cli.hpp"
#include "platform/error.hpp"

namespace ostrem_ctl::validate {

// Ordered: Error < Warn < Info.
enum class Severity { Error, Warn, Info };
// "error", "warn", "info".
std::string_view serialized_name(Severity s);
// "ERROR", "WARN", "INFO".
std::string_view label(Severity s);

struct Finding {
  Severity severity = Severity::Info;
  std::optional<std::string> rule_id;  // none for a finding about the whole policy
  std::string message;
  bool operator==(const Finding&) const = default;
};

Finding mk(Severity severity, std::optional<std::string> rule_id, std::string message);

// Whether a path pattern holds a "**/" step that can never match zero directories.
bool doublestar_slash_gap(std::string_view pattern);

// The sorted findings for `policy` at Unix time `now`.
std::vector<Finding> analyze(const ostrem_core::policy::PolicyDoc& policy, int64_t now);

// The text and the JSON form of a review (each ends in a line feed).
std::string render_text(const ostrem_core::policy::PolicyDoc& policy,
                        const std::vector<Finding>& findings);
ostrem_platform::Result<std::string> render_json(const std::vector<Finding>& findings);

// The body: read, review, print; an error when an ERROR finding was made.
ostrem_platform::Result<void> run(const cli::Validate& args);

}  // namespace ostrem_ctl::validate
