/*
 * Turns the command line into one typed command and runs it. Constant tables describe the
 * subcommands and their options, and kSpec joins them for the shared platform parser. parse()
 * passes on that parser's Exit when there is nothing to run, and otherwise has build() copy the
 * parsed values into the struct of the chosen subcommand, which main() hands to dispatch(). Tables
 * and build() are tied together by option and subcommand names as plain text, so a rename or a new
 * entry must be made in both.
 */
#include "ctl/cli.hpp"

#include <array>

#include "ctl/dispatch.hpp"

namespace ostrem_ctl::cli {
namespace {

using ostrem_platform::cli::Conflict;
using ostrem_platform::cli::Kind;
using ostrem_platform::cli::OptSpec;
using ostrem_platform::cli::Parsed;
using ostrem_platform::cli::ProgramSpec;
using ostrem_platform::cli::SubSpec;

constexpr std::string_view kJsonHelp = "Emit JSON instead of a text summary";

// Has a default, so build() can read `--data` without asking whether it was given. `learn`
// declares its own `--data` without one, because there its absence means something.
constexpr OptSpec data_opt() {
  return {.name = "--data", .value = "DATA", .kind = Kind::Path, .default_text = "./ostrem-data"};
}
// Commands whose JSON has a particular shape or a synonym pass their own help text; the others
// share kJsonHelp.
constexpr OptSpec json_opt(std::string_view help = kJsonHelp) {
  return {.name = "--json", .kind = Kind::Flag, .help = help};
}
// The name serves both as the label in the help and as the key that build() looks up, such as
// "INPUT". Arguments made here are required, so build() takes their values without a presence
// check.
constexpr OptSpec positional(std::string_view name, std::string_view help) {
  return {.name = name,
          .value = name,
          .kind = Kind::Path,
          .required = true,
          .help = help,
          .positional = true};
}

// build() tests for "json" and "markdown" and takes whatever is left as text. A word added here
// without a branch there would be accepted and then printed as text; format_name() must know it
// too.
constexpr std::array<std::string_view, 3> kFormats = {"text", "json", "markdown"};
// The fleet command receives the chosen word as text, so these spellings are also the values its
// filter has to compare with.
constexpr std::array<std::string_view, 4> kStates = {"enforcing", "attention", "integrity",
                                                     "uninit"};
constexpr std::array<std::string_view, 4> kPlatforms = {"windows", "linux", "macos", "unknown"};
// A choice of two words rather than a flag, because the stale filter has three settings: stale
// hosts, fresh hosts, or no filter when the option is left out.
constexpr std::array<std::string_view, 2> kBooleans = {"true", "false"};

constexpr std::array<OptSpec, 4> kReport = {{
    data_opt(),
    json_opt("Emit JSON (for SIEM / audit pipelines); same as `--format json`"),
    {.name = "--format",
     .value = "FORMAT",
     .kind = Kind::Choice,
     .default_text = "text",
     .help = "Output format; `markdown` is an auditor-ready evidence document",
     .choices = kFormats},
    {.name = "--anchors",
     .value = "ANCHORS",
     .kind = Kind::Path,
     .help = "The publisher keys (`*.pub`) the policy must be signed by. Without it the data "
             "dir's own `trust/` vouches for it (and the report says so)"},
}};
// Without this pair, `--json --format markdown` would quietly give JSON, since build() looks at
// the flag first.
constexpr std::array<Conflict, 1> kReportConflicts = {{{"--json", "--format"}}};

// `--inbox` has a default and is therefore present even when `--data` is given. build() passes
// both on without choosing, so it is the presence of `--data` that tells the command to leave the
// spool aside.
constexpr std::array<OptSpec, 4> kLearn = {{
    {.name = "--inbox", .value = "INBOX", .kind = Kind::Path, .default_text = "./ostrem-inbox"},
    {.name = "--data",
     .value = "DATA",
     .kind = Kind::Path,
     .help = "Learn from this data dir's hash-chained log instead of the spool, and extend its "
             "applied policy (same id and rules, version + 1)"},
    {.name = "--out",
     .value = "OUT",
     .kind = Kind::Path,
     .help = "Write a complete, ready-to-sign default-deny policy JSON here (hash- pinned where "
             "a hash was observed) instead of printing suggestions"},
    {.name = "--skip-risky",
     .kind = Kind::Flag,
     .help = "Leave out candidates in a writable location, with a wildcard path, or (from "
             "--data) whose image was gone or replaced before it was hashed"},
}};

constexpr std::array<OptSpec, 2> kValidate = {{
    positional("INPUT", "Policy JSON to lint (the same shape ostrem-sign consumes)"),
    json_opt(),
}};

constexpr std::array<OptSpec, 3> kDiff = {{
    positional("OLD", "The current / older policy JSON"),
    positional("NEW", "The proposed / newer policy JSON"),
    json_opt(),
}};

// `--surface` is free text, not a choice, so an unknown word gets past this table and is left to
// the command. `--hash` and `--publisher` have no default, which keeps "not given" apart from an
// empty text.
constexpr std::array<OptSpec, 7> kExplain = {{
    positional("INPUT", "Policy JSON to evaluate against"),
    {.name = "--surface", .value = "SURFACE", .kind = Kind::Text, .default_text = "exec"},
    {.name = "--path", .value = "PATH", .kind = Kind::Text, .required = true},
    {.name = "--hash", .value = "HASH", .kind = Kind::Text},
    {.name = "--publisher", .value = "PUBLISHER", .kind = Kind::Text},
    {.name = "--publisher-verified",
     .kind = Kind::Flag,
     .help = "Treat `--publisher` as cryptographically verified (else it cannot satisfy a "
             "publisher allow)"},
    json_opt(),
}};

constexpr std::array<OptSpec, 2> kIdentify = {{
    positional("PATH", "File to inspect"),
    json_opt(),
}};

// `--version` here is the number of the package, not a request for the program's version. It and
// `--min-installed` need their defaults, because build() dereferences both numbers unchecked; the
// two validity bounds have none and are tested for presence first.
constexpr std::array<OptSpec, 10> kMkUpdate = {{
    positional("ARTIFACT", "The update artifact (installer/binary) to pin by content hash"),
    {.name = "--agent-version",
     .value = "AGENT_VERSION",
     .kind = Kind::Text,
     .required = true,
     .help = "Human agent version this installs, e.g. \"1.5.0\""},
    {.name = "--os",
     .value = "OS",
     .kind = Kind::Text,
     .help = "Target OS (default: this host \u2013 linux/macos/windows)"},
    {.name = "--arch",
     .value = "ARCH",
     .kind = Kind::Text,
     .help = "Target arch (default: this host \u2013 x86_64/aarch64)"},
    {.name = "--version",
     .value = "VERSION",
     .kind = Kind::Unsigned,
     .default_text = "1",
     .help = "Monotonic package version for anti-rollback"},
    {.name = "--package-id",
     .value = "PACKAGE_ID",
     .kind = Kind::Text,
     .default_text = "ostrem-agent",
     .help = "Package identifier"},
    {.name = "--min-installed",
     .value = "MIN_INSTALLED",
     .kind = Kind::Unsigned,
     .default_text = "0",
     .help = "Lowest installed package version this update may apply over"},
    {.name = "--not-before",
     .value = "NOT_BEFORE",
     .kind = Kind::Signed,
     .help = "Optional validity window (Unix seconds)"},
    {.name = "--not-after", .value = "NOT_AFTER", .kind = Kind::Signed},
    {.name = "--out",
     .value = "OUT",
     .kind = Kind::Path,
     .help = "Write JSON here instead of stdout"},
}};

// `--trust-base` is off unless given, so by default a base file needs its checkpoint record in the
// chain.
constexpr std::array<OptSpec, 3> kVerifyLog = {{
    data_opt(),
    json_opt("Emit JSON `{integrity, records, high_water, base, error}` instead of a line"),
    {.name = "--trust-base",
     .kind = Kind::Flag,
     .help = "Accept `events.base.json` without a checkpoint record in the chain: only for a "
             "pruned copy whose provider you trust. It proves the retained records chain from "
             "that base, not what came before"},
}};

constexpr std::array<OptSpec, 2> kStatus = {{data_opt(), json_opt()}};

// `--stale-after` defaults to 86400 seconds, one day, and build() relies on that default being
// there. The filters from `--state` on have no defaults: one left out reaches the command as
// absent, not as an empty text that could be taken for a value to match.
constexpr std::array<OptSpec, 8> kFleet = {{
    {.name = "--fleet",
     .value = "FLEET",
     .kind = Kind::Path,
     .required = true,
     .help = "A directory whose immediate subdirectories are per-host data dirs"},
    json_opt("Emit JSON (the `/api/fleet` host array) instead of a text table"),
    {.name = "--stale-after",
     .value = "STALE_AFTER",
     .kind = Kind::Signed,
     .default_text = "86400",
     .help = "Flag a host stale when its newest decision is older than this many seconds"},
    {.name = "--anchors",
     .value = "ANCHORS",
     .kind = Kind::Path,
     .help = "The publisher keys (`*.pub`) host policies must be signed by. Without it a host's "
             "own synced `trust/` vouches only for itself: no host reads signed"},
    {.name = "--state",
     .value = "STATE",
     .kind = Kind::Choice,
     .help = "Only hosts in this state",
     .choices = kStates},
    {.name = "--platform",
     .value = "PLATFORM",
     .kind = Kind::Choice,
     .help = "Only hosts on this platform",
     .choices = kPlatforms},
    {.name = "--q",
     .value = "Q",
     .kind = Kind::Text,
     .help = "Only hosts whose id, state, mode, integrity, platform, last decision, signer or "
             "policy hash contains this (case-insensitive)"},
    {.name = "--stale",
     .value = "STALE",
     .kind = Kind::Choice,
     .help = "Only stale (`true`) or fresh (`false`) hosts",
     .choices = kBooleans},
}};

// Unlike in the fleet command, `--fleet` is optional here and adds to the data directory, which is
// present through its default. `--allow-host` may be repeated, so build() reads it as a list.
constexpr std::array<OptSpec, 6> kServe = {{
    data_opt(),
    {.name = "--fleet",
     .value = "FLEET",
     .kind = Kind::Path,
     .help = "A fleet root whose immediate subdirectories are per-host data dirs. Enables the "
             "fleet endpoints (`/api/fleet`, `/api/host/<id>/...`) for multi-host views"},
    {.name = "--addr",
     .value = "ADDR",
     .kind = Kind::Text,
     .default_text = "127.0.0.1:8750",
     .help = "Address to bind. Localhost by default; front remote access with a TLS/mTLS "
             "reverse proxy"},
    {.name = "--allow-host",
     .value = "ALLOW_HOSTS",
     .kind = Kind::Text,
     .repeatable = true,
     .help = "Extra `Host` header name to accept (repeatable), e.g. the name a reverse proxy "
             "forwards. IP literals and single-label names (`localhost`, a service name) are "
             "always accepted; other dotted names are refused so a DNS-rebinding page cannot "
             "read the console"},
    {.name = "--stale-after",
     .value = "STALE_AFTER",
     .kind = Kind::Signed,
     .default_text = "86400",
     .help = "Flag a fleet host stale when its newest decision is older than this many seconds"},
    {.name = "--anchors",
     .value = "ANCHORS",
     .kind = Kind::Path,
     .help = "The publisher keys (`*.pub`) policies must be signed by. Without it the --data "
             "host's own `trust/` is used and fleet hosts are self-attested (never read signed "
             "or enforcing)"},
}};

// The three flags are independent as far as parsing goes: no conflict is declared and build()
// copies them as given, so judging a combination such as `--enforce` without either OS provision
// falls to the command.
constexpr std::array<OptSpec, 6> kWdac = {{
    data_opt(),
    {.name = "--out",
     .value = "OUT",
     .kind = Kind::Path,
     .help = "Write the XML here instead of stdout"},
    {.name = "--enforce",
     .kind = Kind::Flag,
     .help = "Enforce (omit WDAC Audit Mode). Default emits an audit-mode pilot policy"},
    {.name = "--os-allow",
     .kind = Kind::Flag,
     .help = "Inject a labelled allow for the Windows system roots so an enforce policy cannot "
             "lock the OS out of booting. Weakens default-deny"},
    {.name = "--merge-baseline",
     .kind = Kind::Flag,
     .help = "Attest that the Microsoft recommended baseline will be merged (Merge-CIPolicy) "
             "externally, satisfying the enforce-mode OS-safety gate without injecting OS allows"},
    {.name = "--resolve",
     .value = "RESOLVE",
     .kind = Kind::Path,
     .repeatable = true,
     .help = "File or directory holding the binaries behind the policy's hash rules, so each "
             "resolves to its Authenticode hash (what WDAC matches for a PE). Repeatable; paths "
             "in the verified event log are tried as well"},
}};

// The first text of an entry is what build() compares with. It has no branch for "wdac", which is
// what remains at its end, so a subcommand added here without a branch of its own would be built
// as a Wdac.
const std::array<SubSpec, 12> kSubcommands = {{
    {"report",
     "Compliance evidence derived from the enforcement log: live posture, control mapping, log "
     "verification, and the applied policy with its signer",
     kReport, kReportConflicts},
    {"learn",
     "Suggest allowlist rules from observed activity: the verified event log of a data dir "
     "(--data, preferred), or else the learn-mode report spool (--inbox)",
     kLearn},
    {"validate", "Lint a policy JSON for dangerous or bricking settings before signing/deploying",
     kValidate},
    {"diff", "Show what changed between two policy JSONs before signing a new version", kDiff},
    {"explain",
     "Dry-run a subject against a policy JSON and explain the verdict (which rule matched and "
     "why). Reads an unsigned policy; a debugging aid, not the trust path",
     kExplain},
    {"identify", "Identity of a file \u2013 content hash, executable kind, and signing publisher",
     kIdentify},
    {"mkupdate",
     "Author a ready-to-sign agent-update descriptor from an artifact (hashes it; platform "
     "defaults to this host). Output JSON feeds `ostrem-sign update`",
     kMkUpdate},
    {"verify-log",
     "Verify the enforcement log's hash chain and report any tampering. Exits 1 unless the log "
     "is present and intact",
     kVerifyLog},
    {"status",
     "At-a-glance snapshot of a data directory: mode, policy, trust anchors, log integrity",
     kStatus},
    {"fleet",
     "Summarize a fleet: one line per host (state, mode, policy, log integrity, last decision)",
     kFleet},
    {"serve",
     "Serve the self-hosted operator console (read-only web dashboard) over a data directory",
     kServe},
    {"wdac",
     "Translate the applied allowlist policy into a WDAC (App Control for Business) base policy "
     "XML",
     kWdac},
}};

// The exit codes in the closing help text are a promise to scripts. They are produced elsewhere,
// by the parser and the commands, so changing them there means changing this text as well.
const ProgramSpec kSpec{
    .name = kProgram,
    .version = kVersion,
    .about = "Ostrem operator tooling",
    .after_help =
        "Exit status: 0 success, 1 failure (unreadable input, failed check, ERROR "
        "finding), 2 usage error.",
    .help_command_help = "Print this message or the help of the given subcommand(s)",
    .subs = kSubcommands,
};

// Keeps an option that was not given as nullopt instead of an empty path, so a command can tell
// "no --out, print it" from a file name.
std::optional<Path> opt_path(const Parsed& p, std::string_view name) {
  if (auto v = p.optional(name)) return Path(*v);
  return std::nullopt;
}

// Expects a successful parse: a subcommand is set, required options are present and defaults are
// filled in. It reports no errors of its own, so whatever a table does not enforce passes through
// to the command.
Cmd build(const Parsed& p) {
  std::string_view name = p.sub->name;
  if (name == "report") {
    Report r;
    r.data = p.value("--data");
    r.json = p.flag("--json");
    // The flag has to be looked at first, because `--format` reads "text" from its default even
    // when the user did not type it. With `--json` alone f is "json"; with neither option it is
    // "text".
    std::string f = r.json ? "json" : p.value("--format");
    r.format = f == "json" ? Format::Json : f == "markdown" ? Format::Markdown : Format::Text;
    r.anchors = opt_path(p, "--anchors");
    return r;
  }
  if (name == "learn") {
    // The values follow the order of the struct's fields. The second and third have the same type,
    // so swapping `--data` and `--out` would still compile and would write over what should be
    // read.
    return Learn{p.value("--inbox"), opt_path(p, "--data"), opt_path(p, "--out"),
                 p.flag("--skip-risky")};
  }
  if (name == "validate") return Validate{p.value("INPUT"), p.flag("--json")};
  if (name == "diff") return Diff{p.value("OLD"), p.value("NEW"), p.flag("--json")};
  if (name == "explain") {
    // Filled by position as well, with neighbours of the same type: surface before path, hash
    // before publisher. Reordering the fields of Explain means reordering this list.
    return Explain{p.value("INPUT"),     p.value("--surface"),      p.value("--path"),
                   p.optional("--hash"), p.optional("--publisher"), p.flag("--publisher-verified"),
                   p.flag("--json")};
  }
  if (name == "identify") return Identify{p.value("PATH"), p.flag("--json")};
  if (name == "mkupdate") {
    MkUpdate m;
    m.artifact = p.value("ARTIFACT");
    m.agent_version = p.value("--agent-version");
    m.os = p.optional("--os");
    m.arch = p.optional("--arch");
    // The dereference relies on the default "1" in kMkUpdate; without a default, leaving the
    // option out would dereference an empty result.
    m.version = *p.unsigned_value("--version");
    m.package_id = p.value("--package-id");
    m.min_installed = *p.unsigned_value("--min-installed");
    // A bound that was not given leaves the field as MkUpdate initialises it, so an explicit 0
    // remains distinct from no bound.
    if (p.has("--not-before")) m.not_before = p.signed_value("--not-before");
    if (p.has("--not-after")) m.not_after = p.signed_value("--not-after");
    m.out = opt_path(p, "--out");
    return m;
  }
  if (name == "verify-log") {
    return VerifyLog{p.value("--data"), p.flag("--json"), p.flag("--trust-base")};
  }
  if (name == "status") return Status{p.value("--data"), p.flag("--json")};
  if (name == "fleet") {
    Fleet f;
    f.fleet = p.value("--fleet");
    f.json = p.flag("--json");
    f.stale_after = *p.signed_value("--stale-after");
    f.anchors = opt_path(p, "--anchors");
    f.state = p.optional("--state");
    f.platform = p.optional("--platform");
    f.q = p.optional("--q");
    // Assigned just when the option is present, so `--stale false` asks for fresh hosts while no
    // option asks for no filtering. Comparing with "true" is enough, since kBooleans admits no
    // third word.
    if (auto s = p.optional("--stale")) f.stale = *s == "true";
    return f;
  }
  if (name == "serve") {
    Serve s;
    s.data = p.value("--data");
    s.fleet = opt_path(p, "--fleet");
    s.addr = p.value("--addr");
    s.allow_hosts = p.list("--allow-host");
    s.stale_after = *p.signed_value("--stale-after");
    s.anchors = opt_path(p, "--anchors");
    return s;
  }
  // Reached by elimination: the other eleven subcommands have returned above.
  Wdac w;
  w.data = p.value("--data");
  w.out = opt_path(p, "--out");
  w.enforce = p.flag("--enforce");
  w.os_allow = p.flag("--os-allow");
  w.merge_baseline = p.flag("--merge-baseline");
  // Turns the texts into paths one by one, in the order given; without `--resolve` the list stays
  // empty.
  for (const std::string& r : p.list("--resolve")) w.resolve.emplace_back(r);
  return w;
}

}  // namespace

// The inverse of the choice in build(), with the same spellings as kFormats. The switch has no
// default label, so a compiler can warn about a format left out; the return after it covers a
// value outside the enumeration.
std::string_view format_name(Format f) {
  switch (f) {
    case Format::Text:
      return "text";
    case Format::Json:
      return "json";
    case Format::Markdown:
      return "markdown";
  }
  return "text";
}

// An Exit, as for help or a usage error, is moved out and returned before build() runs, so build()
// sees nothing but complete command lines. Arguments and terminal come in as parameters, which
// lets a caller parse without a real process command line.
std::variant<Cli, Exit> parse(std::span<const std::string> args, const Terminal& terminal) {
  auto parsed = ostrem_platform::cli::parse(kSpec, args, terminal);
  if (auto* exit = std::get_if<Exit>(&parsed)) return std::move(*exit);
  return Cli{build(std::get<Parsed>(parsed))};
}

// The platform helper turns argv into the arguments for parse() and calls the lambda for a Cli;
// what dispatch() returns goes back through it as the result.
int main(int argc, char** argv) {
  return ostrem_platform::cli::main_of<Cli>(argc, argv, parse,
                                            [](const Cli& cli) { return dispatch(cli.cmd); });
}

}  // namespace ostrem_ctl::cli
