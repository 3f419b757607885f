#pragma once
// The WDAC export: the applied allow-list policy of a host translated into a WDAC base policy
// (the `SiPolicy` XML document that Windows' own tools convert and deploy). Hash rules are
// written with the Authenticode digests of the PE file found behind them, since WDAC matches
// PE files by those and not by the SHA-256 of the whole file. The translation is cautious: an
// audit-mode document unless told otherwise, kernel drivers out of scope, a warning for every
// rule whose WDAC form differs from its meaning, and two gates that refuse documents that could
// lock a host out or permit what the policy denies.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy.hpp"
#include "ctl/cli.hpp"
#include "ident/authenticode.hpp"
#include "platform/error.hpp"

namespace ostrem_ctl::wdac {

using ostrem_ident::authenticode::Authenticode;
using ostrem_ident::authenticode::Digest32;
using ostrem_ident::authenticode::Resolution;
using ostrem_platform::Result;

// The XML-escaped form of a text for attribute values and the comment: tab, LF and CR as
// "&#9;", "&#10;", "&#13;"; '"' '&' '\'' '<' '>' as entities; every other C0 control, DEL, C1
// control, U+FFFE and U+FFFF dropped. Bytes that are not UTF-8 become U+FFFD, so the result is
// well-formed XML text for any input.
std::string escape(std::string_view text);

// Two upper-case hexadecimal digits per byte.
std::string hex_upper(std::span<const uint8_t> bytes);

// The WDAC FilePath that expresses a policy path pattern, or nothing: "**" is the only
// wildcard WDAC can express, and only as "*\name" (the name in any directory) or as the last
// character of an absolute drive path.
std::optional<std::string> wdac_path(std::string_view pattern);

// Appends a hash rule's file rules (Authenticode SHA-256 and SHA-1, then the page SHA-256 and
// SHA-1 when present) and one reference line for each. `rule_id` is already escaped.
void hash_rules(std::string_view element, std::string_view id, const Authenticode& record,
                std::string_view rule_id, std::string& file_rules, std::string& references);

// "{8-4-4-4-12}" in upper case: the first 16 bytes of SHA-256("ostrem-wdac" 0x00 id) with
// the version nibble 5 and the variant bits 10, bytes in order.
std::string policy_guid(std::string_view policy_id);

// The 64-bit version as four 16-bit fields, most significant first: "1.2.3.4".
std::string version_ex(uint64_t version);

struct Options {
  bool enforce = false;
  bool os_allow = false;
  bool merge_baseline = false;
};

struct Generated {
  std::string xml;
  // In the order produced; not yet sanitized for printing.
  std::vector<std::string> warnings;
  uint64_t hash_allows = 0;
  uint64_t publisher_allows = 0;
  uint64_t path_allows = 0;
  uint64_t denies = 0;
  uint64_t skipped = 0;
  uint64_t unexpressible = 0;
  bool audit = true;
};

// The SHA-256 values of every hash rule, whatever its action and surface.
std::set<Digest32> wanted_hashes(const ostrem_core::policy::PolicyDoc& policy);

// The translation of a policy with the hashes resolved so far.
Generated translate(const ostrem_core::policy::PolicyDoc& policy, const Resolution& resolved,
                    const Options& options);

// The two safety gates, in order: enforce mode without an OS baseline, and denies that WDAC
// cannot express while allows are present.
Result<void> check_gates(const Generated& generated, const Options& options);

// translate, then check_gates: the document only when both gates pass.
Result<Generated> generate(const ostrem_core::policy::PolicyDoc& policy, const Resolution& resolved,
                           const Options& options);

// One candidate of the verified event log: the path it names and the logged SHA-256 text.
struct LogCandidate {
  std::string path;
  std::string sha256_hex;
};
// Reads the verified event log's candidates; called only when the policy has hash rules.
using LogCandidates = std::function<Result<std::vector<LogCandidate>>()>;

struct RunArgs {
  Options options{};
  std::optional<std::string> out{};
  std::vector<std::string> resolve{};
};

// The search paths: the --resolve paths in order, then the paths of the log candidates whose
// hash is wanted (a failed log read becomes a note on `err`). The log is not read when nothing
// is wanted.
std::vector<std::string> search_paths(const std::set<Digest32>& wanted,
                                      const std::vector<std::string>& resolve,
                                      const LogCandidates& log, std::ostream& err);

// One warning for each --resolve path that cannot be found (its metadata cannot be read),
// naming it and the cause: a mistyped or unmounted directory would otherwise leave every hash
// rule unresolved without a word. Paths missing inside a searched directory, and the log's
// paths, stay silent.
std::vector<std::string> missing_resolve_paths(const std::vector<std::string>& resolve);

// The export after the applied policy is read: resolution, translation, gates, then the
// warnings on `err`, and the document for standard output, or written to the --out file with
// the summary line on `err` (nothing for standard output then). The warnings: an unverified
// signature, then the --resolve paths not found, then the translation's own. Nothing but the
// log note is printed when a gate refuses.
Result<std::string> run_with_policy(const ostrem_core::policy::PolicyDoc& policy,
                                    bool signature_verified, const RunArgs& args,
                                    const LogCandidates& log, std::ostream& err);

// The `wdac` subcommand: the data directory checked, its applied policy read under the
// directory's own trust ("no usable applied policy" above the reason), then run_with_policy
// with the verified log's candidates; the document through the driver's checked writer.
Result<void> run(const cli::Wdac& args);

}  // namespace ostrem_ctl::wdac
