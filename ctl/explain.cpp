/*
 * Shows what a policy decides about one subject and why. The engine gives the verdict; a separate
 * pass then collects every rule that fits the subject, including those that did not decide. Both
 * end up in one Explained, which is rendered as text or written as JSON. The command validates the
 * policy, the surface and the hash before evaluating, so a malformed argument yields an error and
 * no verdict.
 */
#include "ctl/explain.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/policy_path.hpp"
#include "ctl/diff.hpp"
#include "ctl/status.hpp"
#include "ctl/util.hpp"
#include "platform/cli_driver.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::explain {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

namespace {

constexpr std::string_view kGlobalRoot = "\\\\?\\GLOBALROOT\\";

// Subjects starting with `<` or with the GLOBALROOT prefix are not treated as file paths:
// "/usr/bin/x" can meet path rules, "<x>" cannot.
bool path_rules_apply(std::string_view path) {
  return !path.starts_with('<') && !path.starts_with(kGlobalRoot);
}

// Works without the locale and changes only A to Z, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Not symmetric: a rule for Both fits either surface, but a subject is expected to be Exec or
// Write, the only values parse_surface returns.
bool surface_fits(policy::Surface rule, policy::Surface subject) {
  return rule == policy::Surface::Both || rule == subject;
}

}  // namespace

std::string_view reason_str(const Verdict& v) {
  return ostrem_core::engine::serialized_name(v.reason);
}

// On Windows the answer is false whatever the verdict says. An unknown platform compares unequal
// to "windows", so the verdict's own flag stands.
bool Explained::enforced(std::optional<std::string_view> platform) const {
  return verdict.enforced && platform != "windows";
}

void Explained::write(ostrem_platform::json::Emitter& w, policy::Mode mode, std::string_view path,
                      std::optional<std::string_view> platform,
                      const Provenance* provenance) const {
  // Members are written in ascending key order by hand, and a new one has to go in at its sorted
  // place. Without provenance, the anchors, policy and signature members are left out entirely,
  // not written as null.
  w.begin_object();
  if (provenance) w.member("anchors", provenance->anchors);
  w.member("decision", policy::serialized_name(verdict.decision));
  w.member("enforced", enforced(platform));
  w.key("matched_rules");
  w.begin_array();
  for (const auto& r : matched) {
    w.begin_object();
    w.member("action", policy::serialized_name(r.action));
    w.member("id", ostrem_platform::utf8_lossy(r.id));
    w.end_object();
  }
  w.end_array();
  w.member("mode", policy::serialized_name(mode));
  w.key("path_canonical");
  // Null means the question does not arise, because the subject is not a file path; false means it
  // is one and is not canonical.
  if (path_rules) {
    w.value(policy::path_is_canonical(path));
  } else {
    w.null();
  }
  w.member("path_case_insensitive", policy::is_windows_path(path));
  w.member("path_rules", path_rules);
  w.member("platform", platform);
  if (provenance) {
    w.member("policy_id", provenance->policy_id);
    w.member("policy_version", provenance->policy_version);
  }
  w.member("reason", reason_str(verdict));
  w.key("rule");
  if (verdict.rule_id) {
    w.value(ostrem_platform::utf8_lossy(*verdict.rule_id));
  } else {
    w.null();
  }
  if (provenance) {
    // Written as a constant, so passing a provenance is itself the statement that the signature
    // was verified.
    w.member("signature_verified", true);
    w.member("signer", provenance->signer);
  }
  w.end_object();
}

ostrem_platform::json::Json Explained::to_json(policy::Mode mode, std::string_view path,
                                               std::optional<std::string_view> platform) const {
  // Runs the same writer into a tree, which keeps both JSON forms to one set of members; no
  // provenance is passed here.
  return ostrem_platform::json::to_tree(
      [&](ostrem_platform::json::Emitter& w) { write(w, mode, path, platform); });
}

// Case is ignored, so "EXEC" is accepted, and the error message quotes the lowercased text.
Result<policy::Surface> parse_surface(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  if (lowered == "exec") return policy::Surface::Exec;
  if (lowered == "write") return policy::Surface::Write;
  return fail("surface must be `exec` or `write`, got {}", ostrem_platform::quote_debug(lowered));
}

Result<std::array<uint8_t, 32>> decode_hash(std::string_view text) {
  auto bytes = ostrem_platform::hex_decode(text);
  if (!bytes) return fail(Error(bytes.error()).context("hash is not valid hex"));
  // This check must come before the copy, which would otherwise write past the 32-byte array on
  // longer input.
  if (bytes->size() != 32) return fail("hash must be 32 bytes (64 hex)");
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Explained explain(const policy::PolicyDoc& doc, policy::Surface surface, std::string_view path,
                  const std::optional<std::array<uint8_t, 32>>& hash,
                  const std::optional<std::string>& publisher, bool publisher_verified) {
  Explained out;
  out.path_rules = path_rules_apply(path);
  ostrem_core::engine::EvalSubject subject;
  subject.path = path;
  subject.is_file_path = out.path_rules;
  subject.surface = surface;
  subject.sha256 = hash;
  // Verification means nothing without a name, so the flag is passed on only together with a
  // publisher.
  if (publisher) {
    subject.publisher = *publisher;
    subject.publisher_verified = publisher_verified;
  }
  out.verdict = ostrem_core::engine::evaluate(doc, subject);

  // Every rule that fits, regardless of priority, action order or the canonical-path gate.
  for (const auto& r : doc.rules) {
    if (!surface_fits(r.surface, surface)) continue;
    bool fits = false;
    switch (r.match.kind) {
      case policy::Match::Kind::Hash:
        // Without a hash from the caller, no hash rule can fit.
        fits = hash && *hash == r.match.hash;
        break;
      case policy::Match::Kind::Publisher:
        // An unverified publisher fits no rule, even when the names are equal.
        fits = publisher && publisher_verified && ascii_iequal(*publisher, r.match.text);
        break;
      case policy::Match::Kind::Path:
        fits = out.path_rules && policy::glob_match(r.match.text, path);
        break;
      case policy::Match::Kind::Any:
        fits = true;
        break;
    }
    // Rules are collected in document order, so the first one listed is not necessarily the one
    // that decided.
    if (fits) out.matched.push_back(r);
  }
  return out;
}

std::optional<std::string_view> platform(const std::vector<policy::Rule>& rules,
                                         std::string_view path) {
  // The form of the path takes precedence; the policy's rules are consulted only when the path
  // does not tell.
  if (auto p = util::platform(path)) return p;
  return status::policy_platform(rules);
}

std::string explain_text(const Explained& e, std::string_view surface_text, std::string_view path,
                         std::optional<std::string_view> platform) {
  using util::sanitize;
  std::string out = fmt::format("subject : {} {}\n", sanitize(surface_text), sanitize(path));
  out += fmt::format("verdict : {} (enforced={}, reason={}, rule={})\n",
                     policy::serialized_name(e.verdict.decision), e.enforced(platform),
                     reason_str(e.verdict),
                     e.verdict.rule_id ? sanitize(*e.verdict.rule_id).str() : std::string("-"));
  // At most one note is printed. Subjects without path rules are handled first, so a backend tag
  // is never reported as a non-canonical path.
  if (!e.path_rules) {
    out +=
        "note    : backend tag or volume-GUID path - path rules do not apply, only "
        "hash/publisher\n";
  } else if (!policy::path_is_canonical(path)) {
    out += "note    : path is NOT canonical - the engine denies it outright before matching\n";
  } else if (policy::is_windows_path(path)) {
    out += "note    : Windows path - path rules match ASCII-case-insensitively, `/` == `\\`\n";
  }
  if (e.matched.empty()) {
    out += "matched : (no rule matched; the default decision applies)\n";
  } else {
    out += "matched :\n";
    for (const auto& r : e.matched)
      out += fmt::format("  {} {} {}\n", policy::serialized_name(r.action), sanitize(r.id),
                         sanitize(diff::describe(r.match)));
  }
  return out;
}

Result<void> explain_command(const ExplainOptions& o) {
  auto doc = util::read_policy_json(o.input);
  if (!doc) return fail(std::move(doc.error()));
  // Checked before the other arguments: explaining a policy that no enforcer accepts would
  // describe decisions that never happen.
  if (auto bounds = doc->check_bounds(); !bounds)
    return fail("{}: every enforcer refuses this policy, so nothing to explain",
                bounds.error().display());
  auto surface = parse_surface(o.surface);
  if (!surface) return fail(std::move(surface.error()));
  // Stays empty when no hash is given, which differs from a hash of zeros.
  std::optional<std::array<uint8_t, 32>> hash;
  if (o.hash) {
    auto h = decode_hash(*o.hash);
    if (!h) return fail(std::move(h.error()));
    hash = *h;
  }
  const Explained e = explain(*doc, *surface, o.path, hash, o.publisher, o.publisher_verified);
  const auto plat = platform(doc->rules, o.path);
  if (!o.json) return ostrem_platform::cli::write_stdout(explain_text(e, o.surface, o.path, plat));
  std::string text;
  // The emitter writes into text, so text must outlive it and is complete only after write
  // returns.
  ostrem_platform::json::TextEmitter w(text, ostrem_platform::json::Layout::indented,
                                       ostrem_platform::json::BadUtf8::replace);
  e.write(w, doc->mode, o.path, plat);
  return ostrem_platform::cli::write_stdout(text + "\n");
}

}  // namespace ostrem_ctl::explain
