#pragma once
// A dry run of the engine: one described subject judged against an unsigned policy, with the
// verdict, every rule whose surface and match fit the subject, and how the path was treated.
// Verifies no signature and logs nothing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/policy.hpp"
#include "platform/error.hpp"
#include "platform/json_emitter.hpp"

namespace ostrem_ctl::explain {

namespace policy = ostrem_core::policy;
using ostrem_core::engine::Verdict;

// Where the explained policy came from, as the console adds it: "policy_id", "policy_version",
// "signature_verified" (always true: only a verified policy is explained there), "anchors"
// and "signer".
struct Provenance {
  std::string_view policy_id;
  uint64_t policy_version = 0;
  std::string_view anchors;  // "console" or "host"
  std::string_view signer;
};

struct Explained {
  Verdict verdict;
  std::vector<policy::Rule> matched;  // rules that fit, in policy order
  bool path_rules = true;             // false for a backend tag ("<...") or a volume-GUID path

  // The verdict's enforced flag, false on the "windows" platform.
  bool enforced(std::optional<std::string_view> platform) const;
  // The JSON object of one explanation, members in ascending key order (byte-wise, as a
  // sorted map orders them), the provenance's members among them when given; to_json is the
  // tree of the same events.
  void write(ostrem_platform::json::Emitter& w, policy::Mode mode, std::string_view path,
             std::optional<std::string_view> platform,
             const Provenance* provenance = nullptr) const;
  ostrem_platform::json::Json to_json(policy::Mode mode, std::string_view path,
                                      std::optional<std::string_view> platform) const;
};

// "deny_rule", "allow_rule", "default_deny", "default_allow", "non_canonical_path".
std::string_view reason_str(const Verdict& v);

// exec or write in any ASCII case; else "surface must be `exec` or `write`, got {quoted}".
ostrem_platform::Result<policy::Surface> parse_surface(std::string_view text);
// 64 hex digits; "hash is not valid hex" (cause: the decoder's text) or "hash must be 32 bytes
// (64 hex)".
ostrem_platform::Result<std::array<uint8_t, 32>> decode_hash(std::string_view text);

Explained explain(const policy::PolicyDoc& doc, policy::Surface surface, std::string_view path,
                  const std::optional<std::array<uint8_t, 32>>& hash,
                  const std::optional<std::string>& publisher, bool publisher_verified);

// The platform of the single path, else the rules' guess.
std::optional<std::string_view> platform(const std::vector<policy::Rule>& rules,
                                         std::string_view path);

// The text report; `surface_text` as typed on the command line.
std::string explain_text(const Explained& e, std::string_view surface_text, std::string_view path,
                         std::optional<std::string_view> platform);

struct ExplainOptions {
  std::filesystem::path input;
  std::string surface = "exec";
  std::string path;
  std::optional<std::string> hash;
  std::optional<std::string> publisher;
  bool publisher_verified = false;
  bool json = false;
};

// `ostrem-ctl explain`.
ostrem_platform::Result<void> explain_command(const ExplainOptions& o);

}  // namespace ostrem_ctl::explain
