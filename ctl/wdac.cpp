/*
 * Translates an application-control policy into a WDAC SiPolicy XML document, refusing exports
 * that could lock Windows out or permit what the policy denies. run() loads the applied policy and
 * hands it to run_with_policy(), which gathers candidate files, resolves the wanted hashes to PE
 * digests and calls generate(). There translate() turns the rules into counters, warnings and
 * elements, sections() and document() write them as XML, and check_gates() judges the counters.
 * Problems with single rules become warnings, while the gates turn the whole export into an error.
 * The XML goes to the output file if one is named, otherwise to stdout, and diagnostics go to the
 * error stream.
 */
#include "ctl/wdac.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <new>
#include <variant>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/policy_path.hpp"
#include "ctl/baseline.hpp"
#include "ctl/status.hpp"
#include "ctl/util.hpp"
#include "platform/cli_driver.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::wdac {
namespace {

using ostrem_core::policy::Decision;
using ostrem_core::policy::Match;
using ostrem_core::policy::Mode;
using ostrem_core::policy::PolicyDoc;
using ostrem_core::policy::Surface;

constexpr std::string_view REF = "          <FileRuleRef RuleID=\"{}\"/>\n";

// Picks the characters that escape() leaves out. XML 1.0 cannot carry U+FFFE, U+FFFF or the
// controls below 0x20 other than tab, line feed and carriage return, not even as character
// references, so one of them would make the document unparsable. The range 0x7F to 0x9F goes as
// well.
bool dropped(uint32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F) ||
         cp == 0xFFFE || cp == 0xFFFF;
}

void append_ref(std::string& refs, std::string_view id) {
  refs += fmt::format(fmt::runtime(REF), id);
}

}  // namespace

// Makes text fit for an XML attribute value by walking it one code point at a time, so 'a<b'
// becomes 'a&lt;b'. It must run once per value, because a second pass would escape the ampersands
// of the first.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = ostrem_platform::utf8_next(text);
    if (!c) {
      // These three bytes are U+FFFD in UTF-8. Consuming a single bad byte keeps the loop moving
      // and lets decoding resume at the next one.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = text.substr(0, c->len);
    text.remove_prefix(c->len);
    switch (c->cp) {
      // Tab, line feed and carriage return are written as character references because an XML
      // parser normalises the literal characters in an attribute to spaces.
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        if (!dropped(c->cp)) out += bytes;
    }
  }
  return out;
}

// Writes the high nibble first, two digits per byte, so the byte 0x3F gives '3F' and an empty span
// gives an empty string.
std::string hex_upper(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

std::optional<std::string> wdac_path(std::string_view pattern) {
  for (std::string_view rest = pattern; !rest.empty();) {
    auto c = ostrem_platform::utf8_next(rest);
    // escape() would drop or replace these characters, and the rule would then name a different
    // path from the policy's, so the whole pattern is refused instead.
    if (!c || c->cp < 0x20 || (c->cp >= 0x7F && c->cp <= 0x9F) || c->cp == 0xFFFE ||
        c->cp == 0xFFFF)
      return std::nullopt;
    rest.remove_prefix(c->len);
  }
  std::string without_doubles;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      ++i;
      continue;
    }
    without_doubles += pattern[i];
  }
  if (without_doubles.find('*') != std::string::npos) return std::nullopt;
  if (pattern.find('?') != std::string_view::npos) return std::nullopt;

  std::string candidate;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      candidate += '*';
      ++i;
    } else {
      candidate += pattern[i] == '/' ? '\\' : pattern[i];
    }
  }

  // The any-directory form has room for just a file name: a further star or backslash is refused.
  // The name is checked behind a made-up 'C:\' because it has no directory of its own.
  if (candidate.starts_with("*\\")) {
    const std::string_view rest = std::string_view(candidate).substr(2);
    if (rest.find_first_of("*\\") != std::string_view::npos) return std::nullopt;
    if (!ostrem_core::policy::path_is_canonical("C:\\" + std::string(rest))) return std::nullopt;
    return candidate;
  }
  if (!ostrem_core::policy::is_windows_path(candidate) || candidate.starts_with('\\'))
    return std::nullopt;
  std::string_view tested = candidate;
  if (const size_t star = candidate.find('*'); star != std::string::npos) {
    // The search finds the first star, so this refuses a star in the middle and also a second one.
    if (star + 1 != candidate.size()) return std::nullopt;
    tested.remove_suffix(1);
    // The canonical check sees the directory without its wildcard: 'C:\Tools\*' is tested as
    // 'C:\Tools'. The returned candidate keeps its star.
    if (tested.ends_with('\\')) tested.remove_suffix(1);
  }
  if (!ostrem_core::policy::path_is_canonical(tested)) return std::nullopt;
  return candidate;
}

// Appends one element per digest of a resolved PE, and a reference for each, so that no rule is
// left unreferenced. ID_ALLOW_HASH_1 brings ID_ALLOW_HASH_1_SHA1 with it, plus the _PAGE and
// _PAGE_SHA1 variants if there are page hashes. The rule_id is inserted as it stands, so the
// caller must have escaped it already.
void hash_rules(std::string_view element, std::string_view id, const Authenticode& record,
                std::string_view rule_id, std::string& file_rules, std::string& references) {
  struct Entry {
    std::string id;
    std::string_view kind;
    // A view into the record's digest rather than a copy; the entries do not outlive the call.
    std::span<const uint8_t> digest;
  };
  std::vector<Entry> entries = {{std::string(id), "Sha256", record.sha256},
                                {fmt::format("{}_SHA1", id), "Sha1", record.sha1}};
  if (record.page_hashes) {
    entries.push_back({fmt::format("{}_PAGE", id), "Page Sha256", record.page_sha256});
    entries.push_back({fmt::format("{}_PAGE_SHA1", id), "Page Sha1", record.page_sha1});
  }
  for (const Entry& e : entries) {
    file_rules += fmt::format("    <{} ID=\"{}\" FriendlyName=\"{} Hash {}\" Hash=\"{}\"/>\n",
                              element, e.id, rule_id, e.kind, hex_upper(e.digest));
    append_ref(references, e.id);
  }
}

// Derives the GUID from the policy id alone, so exports of the same policy at different versions
// share one GUID while different ids get different ones. The first 16 digest bytes give 32 hex
// digits, split 8-4-4-4-12 inside braces.
std::string policy_guid(std::string_view policy_id) {
  std::string input = "ostrem-wdac";
  // The NUL separates the fixed prefix from the id. It is hashed too, because the view covers the
  // string's full length.
  input += '\0';
  input += policy_id;
  // A digest that cannot be made for want of memory fails as this function's own allocations do.
  auto hashed = ostrem_core::sha256(std::string_view(input));
  if (!hashed) throw std::bad_alloc();
  auto digest = *hashed;
  // Sets the version nibble to 5 and, below, the top two bits of byte 8 to binary 10, as the UUID
  // layout wants. For example 0xAB in byte 6 becomes 0x5B, and 0xFF in byte 8 becomes 0xBF.
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
  const std::string h = hex_upper(std::span<const uint8_t>(digest.data(), 16));
  return fmt::format("{{{}-{}-{}-{}-{}}}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

std::string version_ex(uint64_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 48, (v >> 32) & 0xFFFF, (v >> 16) & 0xFFFF, v & 0xFFFF);
}

// Collects the digests to look for, with duplicates collapsed by the set. Allow and deny rules
// count alike, and so do write-surface rules, even though translate_rule() skips those later.
std::set<Digest32> wanted_hashes(const PolicyDoc& policy) {
  std::set<Digest32> wanted;
  for (const auto& rule : policy.rules)
    if (rule.match.kind == Match::Kind::Hash) wanted.insert(rule.match.hash);
  return wanted;
}

namespace {

using ostrem_core::policy::Rule;

// The counter of Generated a rule adds to.
enum class Tally : uint8_t { HashAllow, PublisherAllow, PathAllow, Deny, Skipped, Unexpressible };

// A file rule of the document: an Allow or Deny element of a hash rule, over the Authenticode
// digests of the PE behind it (`pe`) or else its flat hash (`value`), or of a path rule over
// its FilePath (`value`, not yet escaped).
struct FileRule {
  bool allow = true;
  bool by_hash = true;
  // Not owned: it points into the Resolution, which must stay alive until sections() has written
  // the digests.
  const Authenticode* pe = nullptr;
  std::string value;
};

// A signer of the document for a publisher allow.
struct SignerRule {
  // Raw text from the policy; sections() escapes it.
  std::string publisher;
};

// What one rule of the policy becomes: the counter it adds to, the warnings it raises, and the
// element the document holds for it (none when it is skipped or cannot be expressed).
struct Translated {
  // Skipped and Unexpressible come without an element. The difference matters later: check_gates()
  // can refuse the export over Unexpressible but takes no notice of Skipped.
  Tally tally = Tally::Skipped;
  std::variant<std::monostate, FileRule, SignerRule> element;
  std::vector<std::string> warnings;
};

Translated translated(Tally tally, std::variant<std::monostate, FileRule, SignerRule> element,
                      std::vector<std::string> warnings = {}) {
  return {tally, std::move(element), std::move(warnings)};
}

// A warning about a rule: `text` holds one "{}" for the rule id.
std::string about(const Rule& rule, std::string_view text) {
  // The text is a run-time value to the formatter, so a stray brace in it shows up as a thrown
  // format_error and not as a compile error.
  return fmt::format(fmt::runtime(text), rule.id);
}

// Allow and deny are treated alike and counted as skipped, so a write-surface rule has no bearing
// on the gates.
Translated write_surface_rule(const Rule& rule) {
  return translated(Tally::Skipped, {},
                    {about(rule, "rule {}: write-surface rule has no WDAC equivalent, skipped")});
}

// Looks the flat hash up in the resolution, because WDAC matches a PE by its Authenticode digests.
// The two actions differ when nothing is found: an allow is still written with the flat hash, a
// deny yields no element.
Translated hash_rule(const Rule& rule, const Resolution& resolved) {
  const auto found = resolved.find(rule.match.hash);
  const Authenticode* pe = found == resolved.end() ? nullptr : &found->second;
  if (rule.action == Decision::Allow) {
    if (pe)
      return translated(Tally::HashAllow,
                        FileRule{.allow = true, .by_hash = true, .pe = pe, .value = {}});
    // An allow that matches no PE only leaves the result stricter, so a warning is enough and the
    // rule still counts as an allow.
    return translated(
        Tally::HashAllow,
        FileRule{.allow = true, .by_hash = true, .value = hex_upper(rule.match.hash)},
        {about(rule,
               "rule {}: hash not resolved to a PE file (pass --resolve <file|dir>); the flat "
               "SHA-256 is kept but matches no PE in WDAC")});
  }
  if (pe)
    return translated(Tally::Deny,
                      FileRule{.allow = false, .by_hash = true, .pe = pe, .value = {}});
  // A deny that matches nothing would let the file through wherever an allow covers it. Counting
  // it as unexpressible lets check_gates() stop the export.
  return translated(
      Tally::Unexpressible, {},
      {about(rule,
             "rule {}: DENY hash not resolved to a PE file (pass --resolve <file|dir>); WDAC "
             "matches PEs by Authenticode hash, so this carve-out will NOT be enforced")});
}

// An allow becomes a signer whose root is a placeholder, hence the warning on each one. A deny has
// no element and counts towards the refusal in check_gates().
Translated publisher_rule(const Rule& rule) {
  if (rule.action == Decision::Allow) {
    return translated(
        Tally::PublisherAllow, SignerRule{rule.match.text},
        {about(rule,
               "rule {}: publisher signer needs its CertRoot TBS hash filled in before "
               "deployment")});
  }
  return translated(Tally::Unexpressible, {},
                    {about(rule,
                           "rule {}: DENY publisher is not translated to a WDAC DeniedSigner - "
                           "this carve-out will NOT be enforced")});
}

// Uses wdac_path() for both actions, but its failure weighs differently: a lost allow is merely
// skipped, while a lost deny counts as unexpressible.
Translated path_rule(const Rule& rule) {
  const auto path = wdac_path(rule.match.text);
  const std::string quoted = ostrem_platform::quote_debug(rule.match.text);
  if (rule.action == Decision::Allow) {
    if (!path) {
      return translated(
          Tally::Skipped, {},
          {fmt::format("rule {}: path glob {} not expressible as a WDAC FilePath, skipped", rule.id,
                       quoted)});
    }
    std::vector<std::string> warnings;
    // A user-writable location takes precedence over the wildcard warning, so a path that is both
    // raises only this one.
    if (ostrem_ctl::util::writable_location(*path)) {
      warnings.push_back(
          fmt::format("rule {}: {}", rule.id,
                      "user-writable location: a WDAC FilePath allow here is a known bypass"));
    } else if (path->find('*') != std::string::npos) {
      warnings.push_back(fmt::format(
          "rule {}: {}", rule.id,
          "wildcard allow (recursive, or the file name in any directory): review its reach"));
    }
    return translated(Tally::PathAllow, FileRule{.allow = true, .by_hash = false, .value = *path},
                      std::move(warnings));
  }
  if (path) {
    return translated(Tally::Deny, FileRule{.allow = false, .by_hash = false, .value = *path});
  }
  return translated(Tally::Unexpressible, {},
                    {fmt::format("rule {}: DENY path glob {} is not expressible as a WDAC "
                                 "FilePath - this carve-out will NOT be enforced",
                                 rule.id, quoted)});
}

// Neither action gives an element. Dropping allow-all keeps the output default-deny, whereas
// dropping deny-all would lose a restriction and so counts as unexpressible.
Translated any_rule(const Rule& rule) {
  if (rule.action == Decision::Allow) {
    return translated(Tally::Skipped, {},
                      {about(rule, "rule {}: allow-all defeats default-deny, skipped")});
  }
  return translated(Tally::Unexpressible, {},
                    {about(rule,
                           "rule {}: deny-all cannot be expressed in WDAC alongside allow rules "
                           "(it would be dropped)")});
}

// The surface is tested before the match kind, so a write rule is skipped whether it matches by
// hash, publisher, path or anything.
Translated translate_rule(const Rule& rule, const Resolution& resolved) {
  if (rule.surface == Surface::Write) return write_surface_rule(rule);
  switch (rule.match.kind) {
    case Match::Kind::Hash:
      return hash_rule(rule, resolved);
    case Match::Kind::Publisher:
      return publisher_rule(rule);
    case Match::Kind::Path:
      return path_rule(rule);
    case Match::Kind::Any:
      return any_rule(rule);
  }
  // Reached only if the kind holds a value outside the four cases; any_rule() then writes no
  // element for it.
  return any_rule(rule);
}

// Called once per rule, so a resolved hash allow adds one to hash_allows even if hash_rules()
// writes four elements for it.
void count(Generated& g, Tally tally) {
  switch (tally) {
    case Tally::HashAllow:
      ++g.hash_allows;
      break;
    case Tally::PublisherAllow:
      ++g.publisher_allows;
      break;
    case Tally::PathAllow:
      ++g.path_allows;
      break;
    case Tally::Deny:
      ++g.denies;
      break;
    case Tally::Skipped:
      ++g.skipped;
      break;
    case Tally::Unexpressible:
      ++g.unexpressible;
      break;
  }
}

// The file rules, their references, the signers and their references of the user-mode
// scenario, numbered per kind in rule order.
struct Sections {
  std::string file_rules, file_refs, signers, signer_refs;
};

// Walks the policy's rules and their translations side by side, so both lists must have the same
// length and order: the name comes from one and the element from the other at the same index.
Sections sections(const PolicyDoc& policy, const std::vector<Translated>& rules,
                  const Options& options) {
  Sections s;
  if (options.os_allow) {
    static constexpr std::string_view ROOTS[] = {"%WINDIR%\\*", "%OSDRIVE%\\Program Files\\*",
                                                 "%OSDRIVE%\\Program Files (x86)\\*"};
    for (size_t n = 1; n <= 3; ++n) {
      const std::string id = fmt::format("ID_ALLOW_OS_{}", n);
      s.file_rules += fmt::format(
          "    <Allow ID=\"{}\" FriendlyName=\"OS lockout seatbelt (--os-allow)\" "
          "FilePath=\"{}\"/>\n",
          id, escape(ROOTS[n - 1]));
      append_ref(s.file_refs, id);
    }
  }
  // Hash and path denies share one counter, so a hash deny followed by a path deny gives
  // ID_DENY_HASH_1 and ID_DENY_PATH_2.
  uint64_t hash_allows = 0, path_allows = 0, publishers = 0, denies = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    // Escaped once here for both uses below; hash_rules() inserts it without further escaping.
    const std::string name = escape(policy.rules[i].id);
    if (const auto* signer = std::get_if<SignerRule>(&rules[i].element)) {
      const std::string id = fmt::format("ID_SIGNER_PUB_{}", ++publishers);
      const std::string publisher = escape(signer->publisher);
      s.signers += fmt::format(
          "    <Signer ID=\"{}\" Name=\"{}\">\n"
          "      <!-- Replace the zero CertRoot with the issuing CA TBS hash; it matches "
          "nothing as is. -->\n"
          "      <CertRoot Type=\"TBS\" Value=\"{}\"/>\n"
          "      <CertPublisher Value=\"{}\"/>\n"
          "    </Signer>\n",
          id, publisher, std::string(64, '0'), publisher);
      s.signer_refs += fmt::format("          <AllowedSigner SignerId=\"{}\"/>\n", id);
      continue;
    }
    const auto* file = std::get_if<FileRule>(&rules[i].element);
    // Skipped and unexpressible rules hold no element and use up no number.
    if (!file) continue;
    const std::string_view element = file->allow ? "Allow" : "Deny";
    std::string id;
    if (!file->allow) {
      id = fmt::format("ID_DENY_{}_{}", file->by_hash ? "HASH" : "PATH", ++denies);
    } else if (file->by_hash) {
      id = fmt::format("ID_ALLOW_HASH_{}", ++hash_allows);
    } else {
      id = fmt::format("ID_ALLOW_PATH_{}", ++path_allows);
    }
    // A resolved PE brings its own digests, and value is empty in that case.
    if (file->pe) {
      hash_rules(element, id, *file->pe, name, s.file_rules, s.file_refs);
      continue;
    }
    s.file_rules += fmt::format("    <{} ID=\"{}\" FriendlyName=\"{}\" {}=\"{}\"/>\n", element, id,
                                name, file->by_hash ? "Hash" : "FilePath", escape(file->value));
    append_ref(s.file_refs, id);
  }
  return s;
}

// The SiPolicy document around the sections.
std::string document(const PolicyDoc& policy, const Sections& s, bool audit) {
  // "--" may not appear inside an XML comment: every run of hyphens becomes one.
  std::string comment_id;
  // Escaping comes first, then the collapsing, so an id like 'a---b' shows as 'a-b'. The version
  // text that follows the id keeps a trailing hyphen away from the end of the comment.
  for (const char c : escape(policy.policy_id))
    if (c != '-' || !comment_id.ends_with('-')) comment_id += c;
  const std::string guid = policy_guid(policy.policy_id);

  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += fmt::format(
      "<!-- Generated by ostrem-ctl wdac from policy {} v{}. Hash rules resolved to a PE carry "
      "its Authenticode SHA-256/SHA-1; an unresolved flat SHA-256 matches no PE. -->\n",
      comment_id, policy.version);
  x += "<SiPolicy xmlns=\"urn:schemas-microsoft-com:sipolicy\" PolicyType=\"Base Policy\">\n";
  x += fmt::format("  <VersionEx>{}</VersionEx>\n", version_ex(policy.version));
  x += "  <PlatformID>{2E07F7E4-194C-4D20-B7C9-6F44A6C5A234}</PlatformID>\n";
  x += "  <Rules>\n";
  // Without this option WDAC checks kernel-mode code only, and the user-mode rules below would
  // have no effect.
  x += "    <Rule><Option>Enabled:UMCI</Option></Rule>\n";
  x += "    <Rule><Option>Enabled:Unsigned System Integrity Policy</Option></Rule>\n";
  // In audit mode Windows logs what the policy would have blocked and lets it run.
  if (audit) x += "    <Rule><Option>Enabled:Audit Mode</Option></Rule>\n";
  x += "  </Rules>\n";
  x += "  <EKUs/>\n";
  x += "  <FileRules>\n";
  // Referenced from the kernel scenario only. Without it the policy's default deny would reach
  // drivers as well, while in user mode this wildcard would defeat every other rule.
  x += "    <Allow ID=\"ID_ALLOW_KERNEL_ALL\" FriendlyName=\"Kernel drivers (not governed by "
       "Ostrem)\" FileName=\"*\"/>\n";
  x += s.file_rules;
  x += "  </FileRules>\n";
  if (!s.signers.empty()) {
    x += "  <Signers>\n";
    x += s.signers;
    x += "  </Signers>\n";
  } else {
    x += "  <Signers/>\n";
  }
  x += "  <SigningScenarios>\n";
  // WDAC uses the value 131 for kernel-mode code and 12 for user-mode code.
  x += "    <SigningScenario Value=\"131\" ID=\"ID_SIGNINGSCENARIO_DRIVERS\" "
       "FriendlyName=\"Kernel mode\">\n";
  x += "      <ProductSigners>\n";
  x += "        <FileRulesRef>\n";
  x += "          <FileRuleRef RuleID=\"ID_ALLOW_KERNEL_ALL\"/>\n";
  x += "        </FileRulesRef>\n";
  x += "      </ProductSigners>\n";
  x += "    </SigningScenario>\n";
  x += "    <SigningScenario Value=\"12\" ID=\"ID_SIGNINGSCENARIO_USER\" "
       "FriendlyName=\"User mode\">\n";
  // With no references at all, the user-mode scenario is written as an empty element and allows
  // nothing.
  if (s.file_refs.empty() && s.signer_refs.empty()) {
    x += "      <ProductSigners/>\n";
  } else {
    x += "      <ProductSigners>\n";
    if (!s.signer_refs.empty()) {
      x += "        <AllowedSigners>\n";
      x += s.signer_refs;
      x += "        </AllowedSigners>\n";
    }
    if (!s.file_refs.empty()) {
      x += "        <FileRulesRef>\n";
      x += s.file_refs;
      x += "        </FileRulesRef>\n";
    }
    x += "      </ProductSigners>\n";
  }
  x += "    </SigningScenario>\n";
  x += "  </SigningScenarios>\n";
  x += "  <UpdatePolicySigners/>\n";
  x += "  <CiSigners/>\n";
  x += "  <HvciOptions>0</HvciOptions>\n";
  // Equal PolicyID and BasePolicyID values mark a base policy, in line with the PolicyType above.
  x += fmt::format("  <PolicyID>{}</PolicyID>\n", guid);
  x += fmt::format("  <BasePolicyID>{}</BasePolicyID>\n", guid);
  x += "</SiPolicy>\n";
  return x;
}

}  // namespace

// Builds the document and its counters without judging them; generate() is the variant that
// applies the gates. Warnings come in a fixed order: the OS allows first, then the rules in policy
// order, then the default decision and the mode.
Generated translate(const PolicyDoc& policy, const Resolution& resolved, const Options& options) {
  Generated g;
  if (options.os_allow) {
    g.warnings.push_back(
        "--os-allow injected allows for the Windows system roots so enforcement cannot lock the "
        "OS out; this weakens default-deny (code under writable subdirectories of these roots is "
        "permitted). Prefer merging the Microsoft recommended baseline.");
  }
  std::vector<Translated> rules;
  rules.reserve(policy.rules.size());
  for (const Rule& rule : policy.rules) {
    Translated t = translate_rule(rule, resolved);
    count(g, t.tally);
    // The warnings are moved out before the translation itself is stored, since sections() needs
    // only the element.
    for (std::string& w : t.warnings) g.warnings.push_back(std::move(w));
    rules.push_back(std::move(t));
  }

  if (policy.default_decision == Decision::Allow)
    g.warnings.push_back("policy default is Allow but WDAC output is default-deny");
  // Enforcement needs both the option and a policy in enforce mode. If either is absent the output
  // is an audit policy, and the warning below covers the case where the option was given but the
  // policy disagrees.
  g.audit = !(options.enforce && policy.mode == Mode::Enforce);
  if (options.enforce && policy.mode != Mode::Enforce)
    g.warnings.push_back(fmt::format("policy mode is {}: emitting audit-mode WDAC policy",
                                     ostrem_core::policy::display_name(policy.mode)));

  g.xml = document(policy, sections(policy, rules, options), g.audit);
  return g;
}

// Judges the finished counters, so it must run after translate(). Both refusals look at what the
// document would do once deployed, not at whether its XML is valid.
Result<void> check_gates(const Generated& g, const Options& options) {
  // The merge option counts as the caller's undertaking to add a baseline later; nothing is merged
  // here.
  if (!g.audit && !options.os_allow && !options.merge_baseline)
    return ostrem_platform::fail(
        "refusing to emit an enforce-mode WDAC policy with no OS baseline: it would block "
        "Windows' own binaries and can leave the host unbootable. Re-run with --os-allow (inject "
        "allows for the Windows system roots) or --merge-baseline (you will merge the Microsoft "
        "recommended baseline via Merge-CIPolicy), or drop --enforce for an audit-mode policy.");
  const uint64_t allows = g.hash_allows + g.publisher_allows + g.path_allows;
  // An inexpressible deny matters only if something is allowed. One such deny with no allow rules
  // and neither baseline option passes, because default deny blocks the file anyway; a single path
  // allow beside it is refused, in audit mode too.
  if (g.unexpressible > 0 && (options.os_allow || options.merge_baseline || allows > 0))
    return ostrem_platform::fail(
        "refusing to emit: {} deny rule(s) cannot be expressed as WDAC Deny rules while allow "
        "rules are present ({} explicit{}{}) - the exported policy would permit what the signed "
        "policy denies. Re-express those denies as hash or anchored-path rules, or do not use "
        "the WDAC export for this policy.",
        g.unexpressible, allows, options.os_allow ? " + OS-root allows" : "",
        options.merge_baseline ? " + merged baseline" : "");
  return {};
}

// On refusal the document and its warnings are discarded and only the gate's error reaches the
// caller.
Result<Generated> generate(const PolicyDoc& policy, const Resolution& resolved,
                           const Options& options) {
  Generated g = translate(policy, resolved, options);
  if (auto gate = check_gates(g, options); !gate) return std::unexpected(gate.error());
  return g;
}

// Puts the given paths first and adds files from the event log whose recorded hash is wanted. With
// no wanted hashes the log callback is not invoked at all. A log that cannot be read costs only a
// note, since the given paths may be enough.
std::vector<std::string> search_paths(const std::set<Digest32>& wanted,
                                      const std::vector<std::string>& resolve,
                                      const LogCandidates& log, std::ostream& err) {
  std::vector<std::string> paths = resolve;
  if (wanted.empty()) return paths;
  auto candidates = log();
  if (!candidates) {
    std::string chain;
    for (const auto& part : candidates.error().chain()) chain += (chain.empty() ? "" : ": ") + part;
    err << "note: not resolving hashes from the event log: " << chain << '\n';
    return paths;
  }
  for (const auto& c : *candidates) {
    // Entries whose hash is not 32 bytes of hex are passed over silently.
    auto hash = ostrem_platform::hex_decode_array<32>(c.sha256_hex);
    if (hash && wanted.contains(*hash)) paths.push_back(c.path);
  }
  return paths;
}

std::vector<std::string> missing_resolve_paths(const std::vector<std::string>& resolve) {
  std::vector<std::string> warnings;
  for (const std::string& path : resolve) {
    // lstat() does not follow links, so a dangling symbolic link counts as present and raises no
    // warning.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) continue;
    // Taken straight after the failed call, before anything else can change errno.
    const std::string cause = ostrem_platform::Error::last_os().message();
    warnings.push_back(fmt::format("--resolve {}: {}; nothing was searched there", path, cause));
  }
  return warnings;
}

// Returns the XML if no output file is set; otherwise it writes the file and returns an empty
// string. The warnings are printed only after generate() succeeds, so a refused export returns its
// error without them.
Result<std::string> run_with_policy(const PolicyDoc& policy, bool signature_verified,
                                    const RunArgs& args, const LogCandidates& log,
                                    std::ostream& err) {
  const auto wanted = wanted_hashes(policy);
  const auto missing = missing_resolve_paths(args.resolve);
  const auto paths = search_paths(wanted, args.resolve, log, err);
  const auto resolved = ostrem_ident::authenticode::resolve(paths, wanted);
  auto generated = generate(policy, resolved, args.options);
  if (!generated) return std::unexpected(std::move(generated.error()));
  const Generated& g = *generated;

  if (!signature_verified)
    err << "warning: policy signature NOT verified against on-disk anchors\n";
  // The warnings carry rule ids and paths from outside, so they pass through util::sanitize() on
  // their way to the error stream.
  for (const auto& w : missing) err << "warning: " << util::sanitize(w).view() << '\n';
  for (const auto& w : g.warnings) err << "warning: " << util::sanitize(w).view() << '\n';
  err.flush();

  if (!args.out) return g.xml;
  const std::string& path = *args.out;
  auto written = util::write_output_file(path, g.xml);
  if (!written)
    return std::unexpected(std::move(written.error()).context(fmt::format("writing {}", path)));
  err << fmt::format(
      "wrote {} \u2013 {} hash, {} publisher, {} path allow(s), {} deny, {} skipped; {}\n", path,
      g.hash_allows, g.publisher_allows, g.path_allows, g.denies, g.skipped,
      g.audit ? "AUDIT mode" : "ENFORCE mode");
  err.flush();
  return std::string();
}

namespace {

struct Applied {
  PolicyDoc policy;
  // A false value does not stop the export; run_with_policy() only prints a warning.
  bool signature_verified = false;
};

// The applied policy of the data directory, verified again under the host's own trust.
Result<Applied> applied_policy(const std::filesystem::path& data) {
  auto read = status::read_policy(data, status::Trust::host());
  if (!read) return std::unexpected(std::move(read.error()));
  return Applied{std::move(read->doc), read->signature_verified};
}

// The verified event log's candidates that name a content hash.
Result<std::vector<LogCandidate>> log_candidates(const std::filesystem::path& data) {
  auto learned = baseline::from_log(data);
  if (!learned) return std::unexpected(std::move(learned.error()));
  std::vector<LogCandidate> out;
  // Candidates without a content hash are left out, as search_paths() could not compare them with
  // the wanted digests.
  for (auto& c : learned->candidates)
    if (c.sha256_hex) out.push_back({std::move(c.path), std::move(*c.sha256_hex)});
  return out;
}

}  // namespace

// Checks the data directory before anything is read from it, then fills RunArgs from the command
// line. Errors are returned to the caller and nothing is written to stdout in that case.
Result<void> run(const cli::Wdac& args) {
  if (auto dir = util::require_dir(args.data, "data dir"); !dir) return dir;
  auto applied = applied_policy(args.data);
  if (!applied)
    return std::unexpected(std::move(applied.error()).context("no usable applied policy"));
  RunArgs run_args;
  // Filled by position, so the order must follow the fields of Options: a swap would compile and
  // silently change which gate applies.
  run_args.options = {args.enforce, args.os_allow, args.merge_baseline};
  if (args.out) run_args.out = args.out->string();
  for (const auto& p : args.resolve) run_args.resolve.push_back(p.string());
  // The lambda delays reading the event log until search_paths() finds that a hash is wanted.
  auto text = run_with_policy(
      applied->policy, applied->signature_verified, run_args,
      [&] { return log_candidates(args.data); }, std::cerr);
  if (!text) return std::unexpected(std::move(text.error()));
  // The text is empty if the XML went to a file, so stdout then receives no document.
  return ostrem_platform::cli::write_stdout(*text);
}

}  // namespace ostrem_ctl::wdac
