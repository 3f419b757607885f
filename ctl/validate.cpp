/*
 * Reviews a policy document and prints the findings as text or JSON. run reads the policy, takes
 * the time once, passes both to analyze and writes the rendered result before the number of errors
 * decides whether it fails. analyze appends linter errors, notes on the whole policy, notes on
 * each rule, duplicate ids and a summary, in that order; a stable sort by severity then groups
 * them without disturbing it. Only linter findings become errors, so warnings alone leave run
 * successful.
 */
#include "ctl/validate.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/lint.hpp"
#include "core/policy_path.hpp"
#include "ctl/util.hpp"
#include "platform/cli_driver.hpp"
#include "platform/json_writer.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::validate {

using ostrem_core::policy::Decision;
using ostrem_core::policy::Match;
using ostrem_core::policy::Mode;
using ostrem_core::policy::PolicyDoc;
using ostrem_platform::fail;
using ostrem_platform::Result;
using ostrem_platform::sanitize;

std::string_view serialized_name(Severity s) {
  switch (s) {
    case Severity::Error:
      return "error";
    case Severity::Warn:
      return "warn";
    case Severity::Info:
      return "info";
  }
  // Reached only by a value outside the enum. The switch has no default label, so a compiler can
  // warn when a new severity is not handled.
  return "info";
}

std::string_view label(Severity s) {
  switch (s) {
    case Severity::Error:
      return "ERROR";
    case Severity::Warn:
      return "WARN";
    case Severity::Info:
      return "INFO";
  }
  return "INFO";
}

Finding mk(Severity severity, std::optional<std::string> rule_id, std::string message) {
  return {severity, std::move(rule_id), std::move(message)};
}

bool doublestar_slash_gap(std::string_view pattern) {
  std::string p(pattern);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p.starts_with("**/") || p.find("/**/") != std::string::npos;
}

namespace {

// Compares ranges instead of calling isalpha, which depends on the locale and is undefined for the
// negative char values that UTF-8 bytes can have.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A pattern written the Windows way: UNC, drive and separator, or '*'-led with a backslash.
bool windows_form(std::string_view p) {
  if (p.starts_with("\\\\")) return true;
  // The separator is required: C:x has a drive but is not taken as a Windows path here.
  if (p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\')) {
    return true;
  }
  return p.starts_with('*') && p.find('\\') != std::string_view::npos;
}

bool has_non_ascii_letter(std::string_view p) {
  while (!p.empty()) {
    auto ch = ostrem_platform::utf8_next(p);
    if (!ch) {
      // A byte that does not decode is dropped alone and the scan resumes at the next one, so the
      // loop ends on malformed text too.
      p.remove_prefix(1);
      continue;
    }
    if (ch->cp >= 0x80 && u_isUAlphabetic(static_cast<UChar32>(ch->cp))) return true;
    p.remove_prefix(ch->len);
  }
  return false;
}

// The notes on how a path pattern will (not) match, in their order.
std::vector<std::string_view> path_notes(std::string_view p, bool deny) {
  // The views point at string literals and so outlive this call. A note put together at run time
  // would need an owning string instead.
  std::vector<std::string_view> notes;
  // Deny only: an allow that misses a case variant permits nothing extra, while a deny that misses
  // one lets it through.
  if (deny && windows_form(p) && has_non_ascii_letter(p)) {
    notes.push_back(
        "Windows DENY path has non-ASCII letters: the engine folds ASCII case only, so a "
        "non-ASCII case variant (`\u00e9` vs `\u00c9`) slips past - pin it by hash.");
  }
  // This test is separate from windows_form and the two can disagree: *\é.exe counts as
  // Windows-style above and still gets the backslash note here. The three notes below do not
  // exclude each other.
  if (!ostrem_core::policy::is_windows_path(p)) {
    if (!p.starts_with('/') && !p.starts_with('*')) {
      notes.push_back(
          "path is neither POSIX-absolute (`/...`), a Windows drive/UNC path (`C:\\...`, "
          "`\\\\server\\share\\...`), nor `*`-led: requests are absolute and environment "
          "variables are not expanded, so this rule never matches.");
    }
    if (p.find('\\') != std::string_view::npos) {
      notes.push_back(
          "`\\` outside a Windows path: the matcher treats it as a separator, but on POSIX it "
          "is a filename byte - write `/`, or anchor the rule at a drive (`C:\\...`).");
    }
    // Both actions get this note but for opposite risks: the deny may miss a variant, the allow
    // may never match.
    if (std::any_of(p.begin(), p.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      notes.push_back(
          deny ? "path has uppercase and is not Windows-anchored: POSIX matching is "
                 "case-sensitive, so on a case-insensitive target (APFS) a case-variant binary "
                 "could slip past this DENY - author it in lowercase or anchor it at a drive."
               : "path has uppercase and is not Windows-anchored: POSIX matching is "
                 "case-sensitive, so on a case-insensitive target (APFS) whose backend "
                 "lowercases paths this allow may never match - author it in lowercase or "
                 "anchor it at a drive.");
    }
  }
  return notes;
}

}  // namespace

// The order of the appends is part of the result, since the final sort keeps it within each
// severity. now is in Unix seconds and is used only for the expiry check.
std::vector<Finding> analyze(const PolicyDoc& policy, int64_t now) {
  std::vector<Finding> out;
  for (auto& e : ostrem_core::lint::lint_policy(policy)) {
    out.push_back(mk(Severity::Error, std::move(e.rule_id), std::move(e.message)));
  }
  // When not_after lies before issued_at the linter has already reported it, so no second finding
  // is made. With issued_at 1000 and now 5000, 4999 warns here and 999 does not. A not_after equal
  // to now is not yet past.
  if (policy.not_after && policy.issued_at <= *policy.not_after && *policy.not_after < now) {
    out.push_back(mk(Severity::Warn, std::nullopt,
                     "not_after is in the past: endpoints keep enforcing it but raise an "
                     "expired-policy alert."));
  }
  // Counts allow rules of every match kind; the empty-allowlist warning, the redundancy note and
  // the summary all build on this number.
  size_t allows = std::count_if(policy.rules.begin(), policy.rules.end(),
                                [](const auto& r) { return r.action == Decision::Allow; });
  const bool enforce = policy.mode == Mode::Enforce;
  const bool default_deny = policy.default_decision == Decision::Deny;
  if (!enforce) {
    out.push_back(mk(Severity::Warn, std::nullopt,
                     fmt::format("mode is {}: observe/audit records decisions but never blocks "
                                 "(fine for a pilot, but this policy will not enforce)",
                                 ostrem_core::policy::display_name(policy.mode))));
  }
  // All three conditions are needed: outside Enforce nothing is blocked, and with a default of
  // Allow an empty list locks nothing out.
  if (allows == 0 && enforce && default_deny) {
    out.push_back(
        mk(Severity::Warn, std::nullopt,
           "empty allowlist under default-deny in Enforce mode: nothing will be permitted to run. "
           "On a real endpoint this can lock out the OS itself. Allow a known-good baseline first "
           "(see `ostrem-ctl wdac --os-allow`, or merge the Microsoft recommended baseline)."));
  }
  // The mode plays no part here: a deny under default-deny changes no decision in any mode.
  const bool deny_only = allows == 0 && default_deny;

  // The keys are views of the ids inside policy.rules, which stay put while this runs. The map is
  // ordered, so duplicates come out sorted by id and not by their place in the policy.
  std::map<std::string_view, size_t> uses;
  // Indexed by the numeric value of the match kind with no bounds check, so the array must grow
  // when a kind is added.
  std::array<size_t, 4> kinds{};
  for (const auto& rule : policy.rules) {
    ++uses[rule.id];
    ++kinds[static_cast<size_t>(rule.match.kind)];
    const bool deny = rule.action == Decision::Deny;
    if (rule.match.kind == Match::Kind::Publisher && !deny) {
      out.push_back(mk(Severity::Warn, rule.id,
                       "publisher allow binds only once a verifying backend marks the signer "
                       "verified; until then it is fail-closed and matches nothing (an "
                       "unverified signer string never satisfies it)."));
      // Nothing that applies is skipped: what follows concerns path rules or denies, and this is
      // neither.
      continue;
    }
    if (rule.match.kind == Match::Kind::Path) {
      const std::string& p = rule.match.text;
      if (!deny) {
        // The reason opens the message, as in "user/temp-writable location; prefer a content hash
        // (or verified publisher) rule."
        if (auto reason = util::risky_path(p)) {
          out.push_back(
              mk(Severity::Warn, rule.id,
                 fmt::format("{}; prefer a content hash (or verified publisher) rule.", *reason)));
        }
        if (doublestar_slash_gap(p)) {
          out.push_back(mk(Severity::Info, rule.id,
                           "`**/` matches one-or-more segments, so this allow will not match the "
                           "item directly in the base dir (fail-closed); add that path if "
                           "intended."));
        }
      } else if (doublestar_slash_gap(p)) {
        out.push_back(mk(Severity::Warn, rule.id,
                         "`**/` matches one-or-more segments, so this DENY will not catch the "
                         "item placed directly in the base dir - add an explicit base-path deny "
                         "so an allow cannot leak it."));
      }
      for (std::string_view note : path_notes(p, deny)) {
        out.push_back(mk(Severity::Warn, rule.id, std::string(note)));
      }
    }
    if (deny && deny_only) {
      out.push_back(mk(Severity::Info, rule.id,
                       "deny rule is redundant under default-deny with no allow rules (nothing "
                       "to override)."));
    }
  }
  for (const auto& [id, n] : uses) {
    if (n > 1) {
      // One finding for each repeated id, not one for each rule. The id is copied because a
      // finding may outlive the policy.
      out.push_back(mk(Severity::Warn, std::string(id),
                       fmt::format("duplicate rule id used by {} rules: ids should be unique for "
                                   "forensics and review.",
                                   n)));
    }
  }
  const size_t total = policy.rules.size();
  // Appended last and at the lowest severity, so it is still the last finding after the sort. The
  // deny count is the total minus the allows.
  out.push_back(
      mk(Severity::Info, std::nullopt,
         fmt::format("mode={} default={}; rules {} (allow {}, deny {}); match kinds: hash {}, "
                     "publisher {}, path {}, any {}",
                     ostrem_core::policy::display_name(policy.mode),
                     ostrem_core::policy::display_name(policy.default_decision), total, allows,
                     total - allows, kinds[static_cast<size_t>(Match::Kind::Hash)],
                     kinds[static_cast<size_t>(Match::Kind::Publisher)],
                     kinds[static_cast<size_t>(Match::Kind::Path)],
                     kinds[static_cast<size_t>(Match::Kind::Any)])));
  // Relies on the enum order Error, Warn, Info. A plain sort could shuffle findings of equal
  // severity.
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.severity < b.severity; });
  return out;
}

namespace {

size_t count(const std::vector<Finding>& findings, Severity s) {
  return std::count_if(findings.begin(), findings.end(),
                       [&](const Finding& f) { return f.severity == s; });
}

}  // namespace

// Ids and messages go through sanitize because they can hold text from the policy, and a control
// character in it would otherwise reach the terminal.
std::string render_text(const PolicyDoc& policy, const std::vector<Finding>& findings) {
  std::string out = fmt::format(
      "policy {} v{}  schema {}\nmode {}  default {}  rules {}\n\n", sanitize(policy.policy_id),
      policy.version, policy.schema, ostrem_core::policy::display_name(policy.mode),
      ostrem_core::policy::display_name(policy.default_decision), policy.rules.size());
  for (const Finding& f : findings) {
    // Padded to five characters, the width of ERROR, so that what follows lines up.
    out += fmt::format("{:<5}  ", label(f.severity));
    if (f.rule_id) out += fmt::format("[{}]  ", sanitize(*f.rule_id));
    out += fmt::format("{}\n", sanitize(f.message));
  }
  out += fmt::format("\n{} error(s), {} warning(s)\n", count(findings, Severity::Error),
                     count(findings, Severity::Warn));
  return out;
}

// Text goes in unsanitized: the JSON writer escapes control characters, so a consumer gets the
// exact id back.
Result<std::string> render_json(const std::vector<Finding>& findings) {
  using ostrem_platform::json::Json;
  Json list = Json::array();
  for (const Finding& f : findings) {
    Json item = Json::object();
    item["severity"] = serialized_name(f.severity);
    // The key is present in each item, with null for a finding about the whole policy.
    item["rule_id"] = f.rule_id ? Json(*f.rule_id) : Json(nullptr);
    item["message"] = f.message;
    list.push_back(std::move(item));
  }
  Json report = Json::object();
  report["findings"] = std::move(list);
  report["error_count"] = count(findings, Severity::Error);
  report["warn_count"] = count(findings, Severity::Warn);
  auto text = ostrem_platform::json::dump_indented(report);
  if (!text) return fail(std::move(text.error()));
  return *text + "\n";
}

Result<void> run(const cli::Validate& args) {
  auto policy = util::read_policy_json(args.input);
  if (!policy) return fail(std::move(policy.error()));
  // A clock set before 1970 would give a negative time, which is raised to 0.
  int64_t now = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  auto findings = analyze(*policy, now);
  std::string out;
  if (args.json) {
    auto json = render_json(findings);
    if (!json) return fail(std::move(json.error()));
    out = std::move(*json);
  } else {
    out = render_text(*policy, findings);
  }
  // Written before errors are counted, so a policy that fails still shows its findings. If the
  // write fails, that error is returned instead.
  if (auto w = ostrem_platform::cli::write_stdout(out); !w) return w;
  if (size_t errors = count(findings, Severity::Error); errors > 0) {
    // The findings must have reached standard output before the failure points to them; a
    // failed write is the failure to report then.
    if (auto flushed = ostrem_platform::cli::flush_stdout(); !flushed) return flushed;
    return fail("policy failed validation: {} error(s) (see findings above)", errors);
  }
  return {};
}

}  // namespace ostrem_ctl::validate
