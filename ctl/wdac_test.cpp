/*
 * Tests the WDAC export from single text helpers up to the whole command, comparing exact
 * documents, messages and counters with expected values and having outside tools judge the XML and
 * the GUID. Small builders make policies, rules and digest records in memory, so most tests reach
 * translate or generate without touching a PE file. One table of golden cases feeds both the
 * document test and the counter test. The WdacRun fixture goes further: it puts a real minimal PE
 * on disk, passes a callback in place of the event log, and collects the returned document and the
 * diagnostics in separate streams. Many tests shell out, so they need the external programs
 * installed.
 */
#include "ctl/wdac.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "ident/osslsigncode_testing.hpp"
#include "ident/testing.hpp"
#include "platform/hex.hpp"

namespace ostrem_ctl::wdac {
namespace {

using namespace ostrem_core::policy;
using ostrem_ident::testing::sh;
using ostrem_ident::testing::TempDir;
using ostrem_ident::testing::write_file;

// Ends in a slash because the tests append bare file names to it.
const std::string GOLDEN_DIR = std::string(OSTREM_SOURCE_DIR) + "/ctl/testdata/wdac/";

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, which shows up as a mismatch against any non-empty document.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same seed gives the same digest, so a policy rule, a Resolution key and an expectation can
// each be built from a short word. The result is dereferenced without a check, so a failed hash is
// not reported here.
Digest32 hash_of(std::string_view seed) { return *ostrem_core::sha256(seed); }

// Fills each digest with its own byte so that a swapped pair shows in the output: record(0x11,
// true) has 0x11 in the SHA-256, 0x12 in the SHA-1, 0x13 in the page SHA-256 and 0x14 in the page
// SHA-1. Without pages the two page digests keep their initial value and page_hashes stays unset.
Authenticode record(uint8_t fill, bool pages) {
  Authenticode a;
  a.sha256.fill(fill);
  a.sha1.fill(static_cast<uint8_t>(fill + 1));
  if (pages) {
    a.page_hashes = true;
    a.page_sha256.fill(static_cast<uint8_t>(fill + 2));
    a.page_sha1.fill(static_cast<uint8_t>(fill + 3));
  }
  return a;
}

// The surface defaults to Exec, which has a WDAC form. A Write rule is skipped with a warning, so
// the tests that want that path name the surface themselves.
Rule rule(std::string id, Decision action, Match match, Surface surface = Surface::Exec) {
  return Rule{std::move(id), action, std::move(match), surface, 0};
}

// The defaults are chosen to add no warnings of their own: a default decision of Allow produces
// one, and so does Observe mode combined with the enforce option. Version 7 is what appears as
// "v7" in the document's comment.
PolicyDoc policy(std::string id, std::vector<Rule> rules, Mode mode = Mode::Audit,
                 Decision default_decision = Decision::Deny, uint64_t version = 7) {
  PolicyDoc p;
  p.policy_id = std::move(id);
  p.version = version;
  p.mode = mode;
  p.default_decision = default_decision;
  p.rules = std::move(rules);
  return p;
}

// Checks outside our code: xmllint finds the document well-formed, and Python's XML parser
// finds every reference naming an existing rule or signer and no ID twice.
void check_document(const std::string& xml, const std::string& what) {
  // A missing xmllint is a failure and not a skip, so a machine without it cannot pass with the
  // documents unexamined. The early return also leaves out the Python step.
  if (sh("command -v xmllint >/dev/null").code != 0) {
    ADD_FAILURE() << "xmllint is not installed (tools/setup installs libxml2-utils)";
    return;
  }
  // In the command strings below "/" binds tighter than "+", so each path is joined to the
  // directory first and then placed between the shell quotes.
  TempDir dir;
  write_file(dir / "p.xml", xml);
  EXPECT_EQ(sh("xmllint --noout '" + dir / "p.xml" + "' 2>&1").code, 0) << what << "\n" << xml;
  // The script iterates over FileRules and Signers directly, so both sections must exist even when
  // they are empty; a missing one raises an exception. It also demands that the file hold no raw
  // carriage return, which ties in with CR being written as a character reference.
  const std::string script = R"PY(
import sys, xml.etree.ElementTree as ET
ns = '{urn:schemas-microsoft-com:sipolicy}'
root = ET.parse(sys.argv[1]).getroot()
ids = [e.get('ID') for e in root.iter() if e.get('ID') is not None]
assert len(ids) == len(set(ids)), 'repeated ID'
rules = {e.get('ID') for e in root.find(ns + 'FileRules')}
signers = {e.get('ID') for e in root.find(ns + 'Signers')}
for r in root.iter(ns + 'FileRuleRef'):
    assert r.get('RuleID') in rules, 'dangling ' + r.get('RuleID')
for s in root.iter(ns + 'AllowedSigner'):
    assert s.get('SignerId') in signers, 'dangling ' + s.get('SignerId')
assert b'\r' not in open(sys.argv[1], 'rb').read()
print('ok')
)PY";
  write_file(dir / "check.py", script);
  // Standard error is merged into the captured output, so a failed assertion arrives as a
  // traceback that differs from "ok" and is printed by the expectation below.
  auto run = sh("/usr/bin/python3 '" + dir / "check.py" + "' '" + dir / "p.xml" + "' 2>&1");
  EXPECT_EQ(run.out, "ok\n") << what << "\n" << xml;
}

// ---- Golden documents ----

struct Golden {
  std::string file;
  PolicyDoc policy;
  // The hashes that count as found. A hash rule whose digest has no entry here takes the
  // unresolved path.
  Resolution resolved;
  Options options;
  // Compared as a whole list, so both the wording and the order of the warnings are fixed.
  std::vector<std::string> warnings;
};

// The order of the entries matters: the Counters test pairs them by index with its own rows. In
// the publisher case the version is built as 1 in the top 16 bits, 2 in the next, and 0x30004 for
// the last two fields (3 and 4), so the document shows 1.2.3.4.
std::vector<Golden> goldens() {
  // Which of these is resolved differs by case: hash.xml resolves h1 and h2 and leaves h3 out,
  // while deny.xml resolves h3 and leaves h1 out. That covers the unresolved branch once for an
  // allow and once for a deny.
  const Digest32 h1 = hash_of("app.exe"), h2 = hash_of("tool.exe"), h3 = hash_of("bad.exe");
  return {
      {"empty.xml", policy("empty-policy", {}, Mode::Observe), {}, {}, {}},
      {"os-allow.xml",
       policy("workstations", {}, Mode::Enforce),
       {},
       {.enforce = true, .os_allow = true},
       {"--os-allow injected allows for the Windows system roots so enforcement cannot lock the "
        "OS out; this weakens default-deny (code under writable subdirectories of these roots "
        "is permitted). Prefer merging the Microsoft recommended baseline."}},
      {"hash.xml",
       policy("hashes", {rule("app", Decision::Allow, Match::of_hash(h1)),
                         rule("tool", Decision::Allow, Match::of_hash(h2), Surface::Both),
                         rule("unresolved", Decision::Allow, Match::of_hash(h3))}),
       {{h1, record(0x11, true)}, {h2, record(0x51, false)}},
       {},
       {"rule unresolved: hash not resolved to a PE file (pass --resolve <file|dir>); the flat "
        "SHA-256 is kept but matches no PE in WDAC"}},
      {"publisher.xml",
       policy("signed-vendors",
              {rule("vendor", Decision::Allow, Match::of_publisher("Example Corp & Sons")),
               rule("second", Decision::Allow, Match::of_publisher("Other Ltd"))},
              Mode::Enforce, Decision::Deny, (uint64_t{1} << 48) | (uint64_t{2} << 32) | 0x30004),
       {},
       {.enforce = true, .merge_baseline = true},
       {"rule vendor: publisher signer needs its CertRoot TBS hash filled in before deployment",
        "rule second: publisher signer needs its CertRoot TBS hash filled in before "
        "deployment"}},
      {"path.xml",
       policy("paths",
              {rule("tools", Decision::Allow, Match::of_path("C:/Program Files/Tools/**")),
               rule("public", Decision::Allow, Match::of_path("C:\\Users\\Public\\**")),
               rule("anywhere", Decision::Allow, Match::of_path("**/app.exe")),
               rule("exact", Decision::Allow, Match::of_path("C:\\Program Files\\App\\a.exe")),
               rule("single", Decision::Allow, Match::of_path("C:\\Tools\\*.exe")),
               rule("upload", Decision::Allow, Match::of_path("C:\\In"), Surface::Write)},
              Mode::Observe, Decision::Allow),
       {},
       {.enforce = true},
       {"rule tools: wildcard allow (recursive, or the file name in any directory): review its "
        "reach",
        "rule public: user-writable location: a WDAC FilePath allow here is a known bypass",
        "rule anywhere: wildcard allow (recursive, or the file name in any directory): review "
        "its reach",
        "rule single: path glob \"C:\\\\Tools\\\\*.exe\" not expressible as a WDAC FilePath, "
        "skipped",
        "rule upload: write-surface rule has no WDAC equivalent, skipped",
        "policy default is Allow but WDAC output is default-deny",
        "policy mode is Observe: emitting audit-mode WDAC policy"}},
      {"deny.xml",
       policy("deny-mix", {rule("bad-hash", Decision::Deny, Match::of_hash(h3)),
                           rule("bad-dir", Decision::Deny, Match::of_path("C:\\Bad\\**")),
                           rule("unknown-hash", Decision::Deny, Match::of_hash(h1)),
                           rule("bad-vendor", Decision::Deny, Match::of_publisher("Evil")),
                           rule("bad-glob", Decision::Deny, Match::of_path("C:\\Bad\\*.exe")),
                           rule("all", Decision::Deny, Match::any()),
                           rule("any", Decision::Allow, Match::any())}),
       {{h3, record(0xA0, false)}},
       {},
       {"rule unknown-hash: DENY hash not resolved to a PE file (pass --resolve <file|dir>); "
        "WDAC matches PEs by Authenticode hash, so this carve-out will NOT be enforced",
        "rule bad-vendor: DENY publisher is not translated to a WDAC DeniedSigner - this "
        "carve-out will NOT be enforced",
        "rule bad-glob: DENY path glob \"C:\\\\Bad\\\\*.exe\" is not expressible as a WDAC "
        "FilePath - this carve-out will NOT be enforced",
        "rule all: deny-all cannot be expressed in WDAC alongside allow rules (it would be "
        "dropped)",
        "rule any: allow-all defeats default-deny, skipped"}},
  };
}

TEST(WdacGolden, Documents) {
  // Setting the variable to any value, even an empty one, rewrites the golden files before they
  // are read back. The document comparison then compares the output with itself, so the rewritten
  // files must be looked over; the warnings and the XML structure are still tested.
  const bool update = std::getenv("OSTREM_UPDATE_GOLDEN") != nullptr;
  for (const auto& g : goldens()) {
    // Goes through the gates, so each golden case must be one that they let pass. deny.xml has
    // four denies that WDAC cannot express and still passes, because its one allow is an allow-all
    // that is skipped, leaving no allow present.
    auto out = generate(g.policy, g.resolved, g.options);
    ASSERT_TRUE(out) << g.file << ": " << out.error().one_line();
    if (update) write_file(GOLDEN_DIR + g.file, out->xml);
    EXPECT_EQ(out->xml, read_text(GOLDEN_DIR + g.file)) << g.file;
    EXPECT_EQ(out->warnings, g.warnings) << g.file;
    check_document(out->xml, g.file);
  }
}

TEST(WdacGolden, Counters) {
  const auto all = goldens();
  // Filled by position, so the order of these members must match the columns of the rows below.
  struct Want {
    uint64_t hash, publisher, path, denies, skipped, unexpressible;
    bool audit;
  };
  // One row for each golden case, in the same order. The third row counts three hash allows
  // because the unresolved rule keeps its flat SHA-256 and still counts. The second shows that
  // injected OS allows are not counted as path allows. In the fifth, six rules split into four
  // path allows and two skipped, and the document is audit although enforce was asked for, since
  // the policy mode is Observe.
  const std::vector<Want> wants = {{0, 0, 0, 0, 0, 0, true}, {0, 0, 0, 0, 0, 0, false},
                                   {3, 0, 0, 0, 0, 0, true}, {0, 2, 0, 0, 0, 0, false},
                                   {0, 0, 4, 0, 2, 0, true}, {0, 0, 0, 2, 1, 4, true}};
  // The loop is bounded by the golden cases and indexes the rows without a bounds check, so a new
  // golden case needs a new row as well.
  for (size_t i = 0; i < all.size(); ++i) {
    const Generated g = translate(all[i].policy, all[i].resolved, all[i].options);
    const Want& w = wants[i];
    EXPECT_EQ(g.hash_allows, w.hash) << all[i].file;
    EXPECT_EQ(g.publisher_allows, w.publisher) << all[i].file;
    EXPECT_EQ(g.path_allows, w.path) << all[i].file;
    EXPECT_EQ(g.denies, w.denies) << all[i].file;
    EXPECT_EQ(g.skipped, w.skipped) << all[i].file;
    EXPECT_EQ(g.unexpressible, w.unexpressible) << all[i].file;
    EXPECT_EQ(g.audit, w.audit) << all[i].file;
  }
}

// ---- Identifiers ----

std::vector<std::string> ids_in(const std::string& xml, std::string_view prefix) {
  std::vector<std::string> ids;
  // The leading space in the search text keeps attributes such as RuleID from matching, so only
  // the definitions are collected and not the references to them. Adding 5 steps over the five
  // characters of the match, to the start of the value. The ids come back in document order.
  for (size_t at = 0; (at = xml.find(" ID=\"", at)) != std::string::npos;) {
    at += 5;
    std::string id = xml.substr(at, xml.find('"', at) - at);
    if (id.starts_with(prefix)) ids.push_back(id);
  }
  return ids;
}

// Allows and denies are numbered separately, and a number belongs to a rule, not to a digest: the
// digest kinds of one rule share it and differ by suffix.
TEST(WdacIds, CountersPerKind) {
  const Digest32 a = hash_of("a"), b = hash_of("b"), c = hash_of("c");
  const Resolution resolved = {{a, record(1, false)}, {b, record(2, false)}, {c, record(3, true)}};
  const auto g = translate(policy("ids", {rule("1", Decision::Allow, Match::of_hash(a)),
                                          rule("2", Decision::Deny, Match::of_hash(b)),
                                          rule("3", Decision::Allow, Match::of_hash(c)),
                                          rule("4", Decision::Deny, Match::of_path("C:\\x.exe"))}),
                           resolved, {});
  // Rule 3 is the second hash allow and so gets number 2, with the deny in between not counted.
  // Just this one has page digests, hence two ids for the first rule and four for the second.
  EXPECT_EQ(ids_in(g.xml, "ID_ALLOW_HASH_"),
            (std::vector<std::string>{"ID_ALLOW_HASH_1", "ID_ALLOW_HASH_1_SHA1", "ID_ALLOW_HASH_2",
                                      "ID_ALLOW_HASH_2_SHA1", "ID_ALLOW_HASH_2_PAGE",
                                      "ID_ALLOW_HASH_2_PAGE_SHA1"}));
  // Denies share one counter across hash and path rules: the hash deny takes 1, so the path deny
  // is 2 although it is the first of its kind.
  EXPECT_EQ(ids_in(g.xml, "ID_DENY_"),
            (std::vector<std::string>{"ID_DENY_HASH_1", "ID_DENY_HASH_1_SHA1", "ID_DENY_PATH_2"}));
  check_document(g.xml, "ids");
}

// Policy and rule ids of any content keep the document well-formed, and "--" never reaches
// the comment.
TEST(WdacIds, HostileIdsStayWellFormed) {
  // The entry with a NUL passes its length of 8 explicitly, since construction from a plain
  // literal would stop after "nul". Between them the entries cover markup characters, runs of
  // hyphens, control characters, noncharacters, invalid UTF-8 and valid multi-byte text.
  const std::vector<std::string> ids = {
      "<>&'\"",
      "a---b",
      "--",
      "-",
      "tab\there\nnew\rline",
      std::string("nul\0byte", 8),
      "\x01\x1F\x7F",
      "\xC2\x85 next line, \xC2\x9F C1",
      "\xEF\xBF\xBF and \xEF\xBF\xBE",
      "]]> <!-- x --> <?pi?>",
      "\xFF\xFE not UTF-8 \xC3",
      "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
  };
  // Each string is used as policy id, rule id, publisher name and part of a path. The digit
  // suffixes keep the rule ids apart, and the last rule's hash is left unresolved, so the text
  // also passes through that branch and its warning.
  for (const auto& id : ids) {
    const Digest32 h = hash_of(id);
    auto p = policy(id, {rule(id, Decision::Allow, Match::of_hash(h)),
                         rule(id + "2", Decision::Allow, Match::of_publisher(id)),
                         rule(id + "3", Decision::Allow, Match::of_path("C:\\" + id + "\\**")),
                         rule(id + "4", Decision::Allow, Match::of_hash(hash_of("x")))});
    const auto g = translate(p, {{h, record(7, true)}}, {});
    // The label is the id in hexadecimal, because the raw bytes may be unprintable or not valid
    // text in a failure message.
    check_document(g.xml, ostrem_platform::hex_encode(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(id.data()), id.size())));
    // The slice starts after the four characters of the opening delimiter and ends before the
    // closing one, so the hyphens of the delimiters do not count. XML forbids "--" inside a
    // comment, and entity escaping does not remove hyphens, so they need treatment of their own.
    const size_t begin = g.xml.find("<!--") + 4;
    const size_t end = g.xml.find("-->", begin);
    EXPECT_EQ(g.xml.substr(begin, end - begin).find("--"), std::string::npos) << id;
  }
  // a, three hyphens and b: one hyphen in the comment.
  EXPECT_NE(translate(policy("a---b", {}), {}, {}).xml.find("from policy a-b v7."),
            std::string::npos);
}

TEST(WdacText, Escape) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split because a hexadecimal escape takes every hex digit that follows:
  // "\x01a" would be the single byte 0x1A. U+00A0 and U+FFFD sit right beside dropped ranges and
  // must be kept, which fixes the limits. The string that opens with NUL needs its explicit length
  // of 6 bytes.
  const std::vector<Case> cases = {
      {"a<b&'c", "a&lt;b&amp;&apos;c"},
      {"\"x\">", "&quot;x&quot;&gt;"},
      {"\t\n\r", "&#9;&#10;&#13;"},
      {"\x01"
       "a\xC2\x85"
       "b\xEF\xBF\xBF"
       "c\xEF\xBF\xBE",
       "abc"},
      {std::string("\0\x7F\xC2\x80\xC2\x9F", 6), ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC2\xA0\xEF\xBF\xBD", "\xC2\xA0\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.want) << c.in;
  // 0x00 and 0x0F show that the leading zero digit is kept.
  EXPECT_EQ(hex_upper(std::vector<uint8_t>{0x00, 0xAB, 0x0F}), "00AB0F");
}

TEST(WdacText, VersionEx) {
  // The operands are widened to 64 bits before shifting; shifting a plain int by 48 would be
  // undefined.
  EXPECT_EQ(version_ex((uint64_t{1} << 48) | (uint64_t{2} << 32) | (uint64_t{3} << 16) | 4),
            "1.2.3.4");
  EXPECT_EQ(version_ex(3), "0.0.0.3");
  // The largest value fills all four fields with 65535, so no field is cut short or carries into
  // its neighbour.
  EXPECT_EQ(version_ex(UINT64_MAX), "65535.65535.65535.65535");
}

TEST(WdacText, PathConversion) {
  struct Case {
    std::string pattern;
    std::optional<std::string> want;
  };
  // The cases without a result mark the limits: a single "*" or "?", a "**" in the middle, a name
  // with a directory after a leading "**", three stars, paths without a drive letter, and "..".
  // "C:\Tools**" is accepted, so the trailing wildcard needs no separator before it. Control
  // characters and noncharacters lead to refusal; escape drops most of these, and the document
  // would then name a different path.
  const std::vector<Case> cases = {
      {"C:/Tools/**", "C:\\Tools\\*"},
      {"**/app.exe", "*\\app.exe"},
      {"C:\\Program Files\\App\\a.exe", "C:\\Program Files\\App\\a.exe"},
      {"c:\\tools\\**", "c:\\tools\\*"},
      {"C:\\Tools**", "C:\\Tools*"},
      {"C:\\Tools\\*.exe", std::nullopt},
      {"C:\\a?.exe", std::nullopt},
      {"C:\\Tools\\**\\x.exe", std::nullopt},
      {"**/sub/app.exe", std::nullopt},
      {"**/**", std::nullopt},
      {"C:\\***", std::nullopt},
      {"\\\\server\\share\\x.exe", std::nullopt},
      {"/usr/bin/ls", std::nullopt},
      {"\\Windows\\x.exe", std::nullopt},
      {"C:\\Tools\\..\\x.exe", std::nullopt},
      {"C:\\a\tb.exe", std::nullopt},
      {"C:\\a\xC2\x85"
       "b.exe",
       std::nullopt},
      {"C:\\a\xEF\xBF\xBF"
       ".exe",
       std::nullopt},
      {"**/a\x7F.exe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wdac_path(c.pattern), c.want) << c.pattern;
}

// ---- The policy GUID, checked with Python's uuid ----

TEST(WdacGuid, Version5FromSha256) {
  // The id is hashed as raw bytes, before any XML escaping, so "<&>" must give the hash of those
  // three characters. An empty id still gives a well-formed GUID.
  for (const std::string id : {"empty-policy", "", "x\xC3\xA9y", "<&>"}) {
    const std::string guid = policy_guid(id);
    // 32 hexadecimal digits, four hyphens and two braces make 38.
    ASSERT_EQ(guid.size(), 38u);
    TempDir dir;
    write_file(dir / "id", id);
    // The id reaches Python through a file, so its bytes never pass through shell quoting. The
    // doubled backslash leaves "\0" for Python's bytes literal, which is the zero byte between the
    // prefix and the id. Python sets the version and variant bits itself, so the expected value
    // does not depend on the C++ code.
    const std::string script =
        "import hashlib, sys, uuid\n"
        "g = uuid.UUID(sys.argv[1])\n"
        "assert g.version == 5 and g.variant == uuid.RFC_4122, (g.version, g.variant)\n"
        "d = hashlib.sha256(b'ostrem-wdac\\0' + open(sys.argv[2], 'rb').read()).digest()[:16]\n"
        "want = uuid.UUID(bytes=d, version=5)\n"
        "print('{' + str(want).upper() + '}')\n";
    write_file(dir / "g.py", script);
    auto run = sh("/usr/bin/python3 '" + dir / "g.py" + "' '" + guid + "' '" + dir / "id" + "'");
    EXPECT_EQ(run.out, guid + "\n") << id;
  }
}

// ---- The safety gates ----

TEST(WdacGates, Table) {
  // The full text is compared, because it is what tells an operator which options get past the
  // refusal.
  const std::string first =
      "refusing to emit an enforce-mode WDAC policy with no OS baseline: it would block "
      "Windows' own binaries and can leave the host unbootable. Re-run with --os-allow (inject "
      "allows for the Windows system roots) or --merge-baseline (you will merge the Microsoft "
      "recommended baseline via Merge-CIPolicy), or drop --enforce for an audit-mode policy.";
  // Builds the second refusal from the number of inexpressible denies, the number of explicit
  // allows, and a suffix naming the baselines that also count as allows.
  auto second = [](int n, int allows, std::string suffix) {
    return "refusing to emit: " + std::to_string(n) +
           " deny rule(s) cannot be expressed as WDAC Deny rules while allow rules are present (" +
           std::to_string(allows) + " explicit" + suffix +
           ") - the exported policy would permit what the signed policy denies. Re-express those "
           "denies as hash or anchored-path rules, or do not use the WDAC export for this policy.";
  };
  // An exact drive path translates fully and counts as an explicit allow. The publisher deny and
  // the deny-all below have no WDAC form, so each adds one to the inexpressible count.
  const Rule path_allow = rule("p", Decision::Allow, Match::of_path("C:\\App\\a.exe"));
  const Rule deny_pub = rule("d", Decision::Deny, Match::of_publisher("Evil"));
  const Rule deny_any = rule("a", Decision::Deny, Match::any());
  struct Case {
    std::string name;
    PolicyDoc policy;
    Options options;
    std::optional<std::string> refusal;
  };
  // Most of the second-gate cases use audit policies, so that gate applies to audit documents too.
  // A baseline counts as an allow on its own: two denies with os_allow and no allow rule are
  // refused as "2 deny rule(s)" with "0 explicit". A lone publisher deny passes, since with
  // nothing allowed it takes nothing away.
  const std::vector<Case> cases = {
      {"enforce without baseline", policy("p", {}, Mode::Enforce), {.enforce = true}, first},
      {"enforce with merge-baseline",
       policy("p", {}, Mode::Enforce),
       {.enforce = true, .merge_baseline = true},
       std::nullopt},
      {"enforce with os-allow",
       policy("p", {}, Mode::Enforce),
       {.enforce = true, .os_allow = true},
       std::nullopt},
      {"enforce flag on an observe policy stays audit",
       policy("p", {}, Mode::Observe),
       {.enforce = true},
       std::nullopt},
      {"enforce mode without the flag stays audit",
       policy("p", {}, Mode::Enforce),
       {},
       std::nullopt},
      {"first gate before the second",
       policy("p", {path_allow, deny_pub}, Mode::Enforce),
       {.enforce = true},
       first},
      {"deny publisher next to a path allow",
       policy("p", {path_allow, deny_pub}),
       {},
       second(1, 1, "")},
      {"deny publisher alone", policy("p", {deny_pub}), {}, std::nullopt},
      {"deny publisher with os-allow",
       policy("p", {deny_pub, deny_any}),
       {.os_allow = true},
       second(2, 0, " + OS-root allows")},
      {"deny with both baselines",
       policy("p", {path_allow, path_allow, deny_any}, Mode::Enforce),
       {.enforce = true, .os_allow = true, .merge_baseline = true},
       second(1, 2, " + OS-root allows + merged baseline")},
      {"deny with merged baseline",
       policy("p", {deny_any}),
       {.merge_baseline = true},
       second(1, 0, " + merged baseline")},
  };
  for (const auto& c : cases) {
    // An empty Resolution is enough because none of these policies has a hash rule.
    auto out = generate(c.policy, {}, c.options);
    if (c.refusal) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message(), *c.refusal) << c.name;
      // A refusal is an error in its own right, with no underlying failure chained to it.
      EXPECT_TRUE(out.error().causes().empty()) << c.name;
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error().one_line();
      // An enforcing document needs both the option and a policy in Enforce mode; either one alone
      // gives audit. The three expectations that follow hold the flag, the XML option and the OS
      // allow ids to what was asked for, in both directions.
      const bool enforce_doc = c.options.enforce && c.policy.mode == Mode::Enforce;
      EXPECT_EQ(out->audit, !enforce_doc) << c.name;
      EXPECT_EQ(out->xml.find("Enabled:Audit Mode") != std::string::npos, !enforce_doc) << c.name;
      EXPECT_EQ(out->xml.find("ID_ALLOW_OS_") != std::string::npos, c.options.os_allow) << c.name;
    }
  }
}

TEST(WdacWanted, EveryHashRuleWhateverItsActionAndSurface) {
  const Digest32 a = hash_of("a"), b = hash_of("b"), c = hash_of("c");
  auto p = policy("w", {rule("1", Decision::Allow, Match::of_hash(a), Surface::Write),
                        rule("2", Decision::Deny, Match::of_hash(b)),
                        rule("3", Decision::Allow, Match::of_hash(a)),
                        rule("4", Decision::Allow, Match::of_path("C:\\x")),
                        rule("5", Decision::Allow, Match::of_hash(c), Surface::Both)});
  // Four of the five rules carry a hash and two of those share one, so three values remain. The
  // write-surface rule and the deny are included, so their files are looked for as well.
  EXPECT_EQ(wanted_hashes(p), (std::set<Digest32>{a, b, c}));
  EXPECT_TRUE(wanted_hashes(policy("none", {})).empty());
}

// ---- The command after the policy is read ----

class WdacRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "bin").c_str(), 0755);
    // The same PE is stored twice: bin/app.exe is reachable through --resolve, while elsewhere.exe
    // lies outside bin and is found through a log candidate. pe_hash_ is the SHA-256 of the whole
    // file, the form that policy rules carry.
    pe_ = ostrem_ident::testing::minimal_pe();
    write_file(dir_ / "bin/app.exe", pe_);
    write_file(dir_ / "elsewhere.exe", pe_);
    pe_hash_ = *ostrem_core::sha256(std::span<const uint8_t>(pe_));
  }
  // Clears both streams first, so each expectation sees just the latest run. The returned text is
  // stored only on success, which lets the refusal tests require that both streams are empty.
  // Without a log argument it supplies an empty log that counts its reads.
  Result<void> run_with(const PolicyDoc& p, bool verified, const RunArgs& args,
                        LogCandidates log = nullptr) {
    out_.str("");
    err_.str("");
    if (!log)
      log = [this]() -> Result<std::vector<LogCandidate>> {
        ++log_reads_;
        return std::vector<LogCandidate>{};
      };
    auto text = run_with_policy(p, verified, args, log, err_);
    if (!text) return std::unexpected(text.error());
    out_ << *text;
    return {};
  }
  TempDir dir_;
  ostrem_ident::testing::Bytes pe_;
  Digest32 pe_hash_{};
  // Not reset by run_with, so it adds up over the runs of a test. Callbacks supplied by a test
  // must increase it themselves if their reads are to count.
  int log_reads_ = 0;
  std::ostringstream out_, err_;
};

TEST_F(WdacRun, ResolvedHashCarriesTheAuthenticodeDigest) {
  auto p = policy("run", {rule("app", Decision::Allow, Match::of_hash(pe_hash_))});
  ASSERT_TRUE(run_with(p, true, {.resolve = {dir_ / "bin"}}));
  EXPECT_EQ(err_.str(), "");
  // Resolves the same directory a second time to learn the expected digest, so the test needs no
  // constant tied to the bytes of the PE.
  const auto record = ostrem_ident::authenticode::resolve({dir_ / "bin"}, {pe_hash_});
  // Must hold before begin() is dereferenced below.
  ASSERT_EQ(record.size(), 1u);
  const std::string digest = hex_upper(record.begin()->second.sha256);
  // The hash in the document must be the Authenticode digest, not the pe_hash_ written in the
  // rule.
  EXPECT_NE(
      out_.str().find("<Allow ID=\"ID_ALLOW_HASH_1\" FriendlyName=\"app Hash Sha256\" Hash=\"" +
                      digest + "\"/>"),
      std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("ID_ALLOW_HASH_1_PAGE_SHA1"), std::string::npos);
  // The same digest as osslsigncode computes for the file.
  if (sh("command -v osslsigncode >/dev/null").code == 0) {
    // Unlike xmllint, osslsigncode is optional: where it is not installed this comparison is left
    // out and the rest of the test still counts.
    const auto reference =
        ostrem_ident::testing::osslsigncode_digests(dir_ / "bin/app.exe", "sha256", dir_);
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(reference->digest, digest);
  }
  check_document(out_.str(), "run");
}

TEST_F(WdacRun, SearchPathsFromTheLog) {
  const std::set<Digest32> wanted = {pe_hash_};
  std::string upper = hex_upper(pe_hash_);
  LogCandidates log = [&]() -> Result<std::vector<LogCandidate>> {
    // Of the four candidates just the second is usable: the first names a hash that is not wanted,
    // and the last two have 62 and 65 digits instead of 64. Malformed ones are dropped without a
    // note, as the empty error stream below confirms.
    ++log_reads_;
    return std::vector<LogCandidate>{{dir_ / "other", std::string(64, '0')},
                                     {dir_ / "elsewhere.exe", upper},
                                     {dir_ / "short", upper.substr(2)},
                                     {dir_ / "odd", upper + "0"}};
  };
  std::ostringstream err;
  EXPECT_EQ(search_paths(wanted, {"a", "b"}, log, err),
            (std::vector<std::string>{"a", "b", dir_ / "elsewhere.exe"}));
  EXPECT_EQ(err.str(), "");
  // Nothing wanted: the log is not read.
  log_reads_ = 0;
  EXPECT_EQ(search_paths({}, {"a"}, log, err), std::vector<std::string>{"a"});
  EXPECT_EQ(log_reads_, 0);

  // Resolved from the log alone.
  auto p = policy("run", {rule("app", Decision::Allow, Match::of_hash(pe_hash_))});
  // No --resolve path is given, so the digest can come only from the file that the log names.
  ASSERT_TRUE(run_with(p, true, {}, log));
  EXPECT_EQ(out_.str().find("ID_ALLOW_HASH_1\" FriendlyName=\"app\" Hash="), std::string::npos);
  EXPECT_NE(out_.str().find("app Hash Sha256"), std::string::npos);

  // A log that cannot be read: a note with the chain, and the --resolve paths alone.
  LogCandidates broken = []() -> Result<std::vector<LogCandidate>> {
    // The context is added around the first error and printed before it, which gives "open event
    // log: read log" in the expected note.
    return std::unexpected(ostrem_platform::Error("read log").context("open event log"));
  };
  // An unreadable log does not fail the export. The rule stays unresolved, and its warning follows
  // the note.
  ASSERT_TRUE(run_with(p, true, {}, broken));
  EXPECT_EQ(err_.str(),
            "note: not resolving hashes from the event log: open event log: read log\n"
            "warning: rule app: hash not resolved to a PE file (pass --resolve <file|dir>); the "
            "flat SHA-256 is kept but matches no PE in WDAC\n");
}

TEST_F(WdacRun, WarningsOutFileAndRefusals) {
  auto p = policy("run", {rule("p", Decision::Allow, Match::of_path("D:\\Tools\\**"))},
                  Mode::Observe, Decision::Allow);
  const std::string out = dir_ / "policy.xml";
  // The default decision of Allow gives a warning, but Observe gives none here because enforce was
  // not requested.
  ASSERT_TRUE(run_with(p, false, {.out = out}));
  // The policy has only a path rule, so no hash is wanted and the log callback is not used.
  EXPECT_EQ(log_reads_, 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "warning: policy signature NOT verified against on-disk anchors\n"
            "warning: rule p: wildcard allow (recursive, or the file name in any directory): "
            "review its reach\n"
            "warning: policy default is Allow but WDAC output is default-deny\n"
            "wrote " +
                out +
                " \u2013 0 hash, 0 publisher, 1 path allow(s), 0 deny, 0 skipped; "
                "AUDIT mode\n");
  const std::string written = read_text(out);
  EXPECT_TRUE(written.starts_with("<?xml")) << written;
  EXPECT_TRUE(written.ends_with("</SiPolicy>\n"));

  // An --out that cannot be written.
  auto r = run_with(p, true, {.out = dir_ / "missing/policy.xml"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + dir_ / "missing/policy.xml");
  // The parent directory does not exist. The operating system's code must survive the wrapping
  // into the "writing ..." message.
  EXPECT_EQ(r.error().os_code(), ENOENT);
  EXPECT_EQ(err_.str().find("wrote"), std::string::npos);

  // A refusal prints neither warnings nor the document.
  auto enforce = policy("run", {rule("p", Decision::Allow, Match::of_path("C:\\Tools\\**"))},
                        Mode::Enforce, Decision::Allow);
  // Enforce without a baseline stops at the first gate. The signature is unverified and the
  // default is Allow, so a run that got past the gate would have printed warnings.
  r = run_with(enforce, false, {.options = {.enforce = true}, .out = dir_ / "refused.xml"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("refusing to emit an enforce-mode"))
      << r.error().message();
  EXPECT_EQ(out_.str() + err_.str(), "");
  // The output file must not even be created, since the gates come before the write.
  EXPECT_NE(::access((dir_ / "refused.xml").c_str(), F_OK), 0);
}

// A --resolve path that cannot be found is named in a warning, whatever the policy holds; the
// document and the outcome stay what they are without it. What is missing inside a searched
// directory, or named by the log, stays silent, and a refusal still prints nothing.
TEST_F(WdacRun, MissingResolvePathIsNamed) {
  // The link points at a name that does not exist, so a search of bin meets an entry that it
  // cannot open.
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "bin/dangling.exe").c_str()), 0);
  const Digest32 absent = hash_of("absent");
  // The vanished file is logged under the wanted hash, so it does become a search path. It yields
  // no digest, and being from the log it must not be named in a warning.
  const LogCandidates log_names_a_vanished_file = [&]() -> Result<std::vector<LogCandidate>> {
    return std::vector<LogCandidate>{{dir_ / "vanished.exe", hex_upper(absent)}};
  };
  const PolicyDoc hashed = policy("run", {rule("app", Decision::Allow, Match::of_hash(absent))});
  const PolicyDoc no_hash =
      policy("run", {rule("p", Decision::Allow, Match::of_path("D:\\Tools\\x.exe"))});
  const std::string bin = dir_ / "bin";
  const std::string nowhere = dir_ / "nowhere";
  // Goes through a regular file as if it were a directory, which makes the system report "Not a
  // directory" and shows that the real cause is printed.
  const std::string not_dir = dir_ / "elsewhere.exe/app.exe";
  auto named = [](const std::string& path, const std::string& cause) {
    return "warning: --resolve " + path + ": " + cause + "; nothing was searched there\n";
  };
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string unresolved =
      "warning: rule app: hash not resolved to a PE file (pass --resolve <file|dir>); the flat "
      "SHA-256 is kept but matches no PE in WDAC\n";
  struct Case {
    std::string what;
    PolicyDoc policy;
    std::vector<std::string> resolve;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a missing directory beside a present one", hashed, {bin, nowhere},
       named(nowhere, enoent) + unresolved},
      {"a policy without hash rules", no_hash, {nowhere}, named(nowhere, enoent)},
      {"a file in a missing directory", hashed, {nowhere + "/app.exe"},
       named(nowhere + "/app.exe", enoent) + unresolved},
      {"below a file", hashed, {not_dir},
       named(not_dir, "Not a directory (os error 20)") + unresolved},
      {"two missing, in command-line order", hashed, {nowhere, dir_ / "also"},
       named(nowhere, enoent) + named(dir_ / "also", enoent) + unresolved},
      {"a dangling link inside, a vanished file in the log", hashed, {bin}, unresolved},
  };
  for (const Case& c : cases) {
    // The first run, without --resolve, sets the expected document. It is copied before the second
    // run because run_with clears the stream. The two must match even when bin is searched, since
    // the PE there does not have the wanted hash.
    ASSERT_TRUE(run_with(c.policy, true, {}, log_names_a_vanished_file)) << c.what;
    const std::string document = out_.str();
    ASSERT_TRUE(run_with(c.policy, true, {.resolve = c.resolve}, log_names_a_vanished_file))
        << c.what;
    EXPECT_EQ(err_.str(), c.err) << c.what;
    EXPECT_EQ(out_.str(), document) << c.what;
  }

  // The warning follows the signature warning and comes before the translation's own.
  ASSERT_TRUE(run_with(hashed, false, {.resolve = {nowhere}}, log_names_a_vanished_file));
  EXPECT_EQ(err_.str(), "warning: policy signature NOT verified against on-disk anchors\n" +
                            named(nowhere, enoent) + unresolved);

  // A refusal prints neither it nor anything else.
  const PolicyDoc enforce = policy(
      "run", {rule("p", Decision::Allow, Match::of_path("C:\\Tools\\**"))}, Mode::Enforce);
  // The missing path would earn a warning in a successful run, so the empty output shows that
  // warnings are held back until the gates have passed.
  auto refused = run_with(enforce, true, {.options = {.enforce = true}, .resolve = {nowhere}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(out_.str() + err_.str(), "");
}

}  // namespace
}  // namespace ostrem_ctl::wdac
