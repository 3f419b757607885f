/*
 * Constant tables describe the command line, the platform's shared parser checks the arguments
 * against them, and build() turns the checked result into the typed command the daemon runs. The
 * option strings tie these steps together: build() looks values up by the same names the tables
 * declare, so renaming an option means changing both places. parse() is the way in and returns
 * either such a command or the Exit the parser produced, and common_of() reads the shared options
 * back out of whichever command was built.
 */
#include "enforcer/cli.hpp"

#include <array>

namespace ostrem_enforcer::cli {
namespace {

using ostrem_platform::cli::Kind;
using ostrem_platform::cli::OptSpec;
using ostrem_platform::cli::Parsed;
using ostrem_platform::cli::ProgramSpec;
using ostrem_platform::cli::SubSpec;

// Offered on every subcommand through kSpec.common. The two options with a default text always
// have a value; the other five stay unset when left out, so later code can tell an absent limit
// from a given one. The alias is only a second spelling: its value is looked up under
// --reader-group.
constexpr std::array<OptSpec, 7> kCommon = {{
    {.name = "--data",
     .value = "DATA",
     .kind = Kind::Path,
     .default_text = "./ostrem-data",
     .help = "Durable, privileged state (rollback floor, re-verifiable cache, event log)"},
    {.name = "--inbox",
     .value = "INBOX",
     .kind = Kind::Path,
     .default_text = "./ostrem-inbox",
     .help = "Where signed bundles arrive (the untrusted air-gap inbox)"},
    {.name = "--trust-dir",
     .value = "TRUST_DIR",
     .kind = Kind::Path,
     .help = "Trust anchors directory. MUST be more privileged than --inbox. Defaults to "
             "<data>/trust so anchors never share the bundle channel"},
    {.name = "--max-log-bytes",
     .value = "MAX_LOG_BYTES",
     .kind = Kind::Unsigned,
     .help = "Rotate the active event log once it would exceed this many bytes (default 8 MiB). "
             "Archives chain unbroken; verify-log walks them as one chain"},
    {.name = "--retain-days",
     .value = "RETAIN_DAYS",
     .kind = Kind::Unsigned,
     .help = "Retention: at each rotation, prune sealed archives whose newest record is older "
             "than this many days. A checkpoint record keeps the rest verifiable",
     .min = 1,
     .max = 36500},
    {.name = "--retain-bytes",
     .value = "RETAIN_BYTES",
     .kind = Kind::Unsigned,
     .help = "Retention: at each rotation, prune the oldest sealed archives while the log "
             "exceeds this many bytes (the active segment is never pruned)",
     .min = 1},
    {.name = "--reader-group",
     .value = "READER_GROUP",
     .kind = Kind::Text,
     .help = "Share <data> and the event log (never state/ or trust/) read-only with this group "
             "(Unix: 0750/0640) or account, group or SID (Windows: read ACEs), e.g. the "
             "forwarder's. Unset: private (0700/0600). Unknown: refuse to start",
     .alias = "--reader-account"},
}};

// An eval without --surface or --path ends in the parser, which is why build() reads both without
// testing for them.
constexpr std::array<OptSpec, 5> kEval = {{
    {.name = "--surface",
     .value = "SURFACE",
     .kind = Kind::Text,
     .required = true,
     .help = "`exec` or `write`"},
    {.name = "--path", .value = "PATH", .kind = Kind::Text, .required = true},
    {.name = "--hash", .value = "HASH", .kind = Kind::Text},
    {.name = "--publisher", .value = "PUBLISHER", .kind = Kind::Text},
    {.name = "--assume-verified",
     .kind = Kind::Flag,
     .help = "Treat `--publisher` as a cryptographically VERIFIED signer (testing only). Without "
             "this, an asserted publisher string never satisfies a publisher allow - matching "
             "the live paths, which always pass unverified"},
}};

// Neither option has a default text, so leaving one out reaches Watch as nullopt and not as an
// empty path or a limit of 0.
constexpr std::array<OptSpec, 2> kWatch = {{
    {.name = "--replay",
     .value = "REPLAY",
     .kind = Kind::Path,
     .help = "Drive the pipeline from a JSONL file of observations instead of the live platform "
             "backend (one {\"pid\",\"image_path\"[,\"ppid\",\"ts\"]} per line)"},
    {.name = "--max",
     .value = "MAX",
     .kind = Kind::Unsigned,
     .help = "Stop after this many observations (default: run until the source ends)"},
}};

// build() dereferences --installed-version without a test and relies on the default text here;
// dropping it would leave nothing to dereference when the option is omitted.
constexpr std::array<OptSpec, 2> kStageUpdate = {{
    {.name = "--artifact",
     .value = "ARTIFACT",
     .kind = Kind::Path,
     .required = true,
     .help = "The downloaded update artifact to verify against the signed descriptor"},
    {.name = "--installed-version",
     .value = "INSTALLED_VERSION",
     .kind = Kind::Unsigned,
     .default_text = "0",
     .help = "Package `version` of the currently installed agent, for the update's "
             "`min_installed_version` gate. Defaults to 0 (no floor claimed)"},
}};

// Entries without a third element take the common options alone. A name added here also needs its
// own branch in build(), whose final return treats whatever name is left as stage-update.
const std::array<SubSpec, 6> kSubcommands = {{
    {"run", "Reconcile the policy, then process any queued request spool (requests.jsonl)"},
    {"eval", "Judge one operation against the active policy", kEval},
    {"status", "Print the in-force posture"},
    {"verify-log", "Recompute the event-log hash chain and check it against the high-water mark"},
    {"watch",
     "Observe process starts in real time (or replay a captured stream) and log a verdict for "
     "each. Observe-only: nothing is blocked here",
     kWatch},
    {"stage-update",
     "Verify a downloaded agent-update artifact against the pending signed descriptor: hash + "
     "size + platform + version gate. Verification only - it never swaps the running binary "
     "(that is the packaging layer's step)",
     kStageUpdate},
}};

// Usage lines follow the file name of args[0], not `.name`: started as ./bin/oe, the help reads
// "Usage: oe <COMMAND>".
const ProgramSpec kSpec{
    .name = "ostrem-enforcer",
    .version = kVersion,
    .about = "Ostrem default-deny enforcement daemon",
    .help_command_help = "Print this help, or the help of the given subcommand",
    .subs = kSubcommands,
    .common = kCommon,
};

// Expects a successful parse and checks nothing again: required options are present, numbers are
// within their limits and `p.sub` points at the chosen subcommand. The common options are
// collected first, then copied into the command that is returned.
Cmd build(const Parsed& p) {
  Common common;
  common.data = p.value("--data");
  common.inbox = p.value("--inbox");
  if (auto v = p.optional("--trust-dir")) common.trust_dir = *v;
  // A given 0 is a value of its own: `--max-log-bytes 0` stores 0 and later gives a rotation size
  // of 0, while leaving the option out gives 8 MiB.
  if (p.has("--max-log-bytes")) common.max_log_bytes = p.unsigned_value("--max-log-bytes");
  if (p.has("--retain-days")) common.retain_days = p.unsigned_value("--retain-days");
  if (p.has("--retain-bytes")) common.retain_bytes = p.unsigned_value("--retain-bytes");
  common.reader_group = p.optional("--reader-group");

  std::string_view name = p.sub->name;
  if (name == "run") return Run{common};
  if (name == "status") return Status{common};
  if (name == "verify-log") return VerifyLog{common};
  if (name == "eval") {
    return Eval{common,
                p.value("--surface"),
                p.value("--path"),
                p.optional("--hash"),
                p.optional("--publisher"),
                p.flag("--assume-verified")};
  }
  if (name == "watch") {
    Watch w{common, std::nullopt, std::nullopt};
    if (auto v = p.optional("--replay")) w.replay = *v;
    if (p.has("--max")) w.max = p.unsigned_value("--max");
    return w;
  }
  // The other five names have returned by now, so this is stage-update.
  return StageUpdate{common, p.value("--artifact"), *p.unsigned_value("--installed-version")};
}

}  // namespace

const Common& common_of(const Cmd& cmd) {
  // One generic lambda serves every command because each struct has a `common` member. The
  // spelled-out return type matters: without it the lambda would return a copy, and the caller
  // would get a reference to a dead temporary. The result points into `cmd` and must not outlive
  // it.
  return std::visit([](const auto& c) -> const Common& { return c.common; }, cmd);
}

std::variant<Cmd, Exit> parse(std::span<const std::string> args, const Terminal& terminal) {
  auto parsed = ostrem_platform::cli::parse(kSpec, args, terminal);
  // Help, version and usage errors leave here, so build() runs only when there is a subcommand to
  // fill.
  if (auto* exit = std::get_if<Exit>(&parsed)) return std::move(*exit);
  return build(std::get<Parsed>(parsed));
}

}  // namespace ostrem_enforcer::cli
