/*
 * Describes the command line as constant tables and turns an accepted command line into one typed
 * command. The platform parser checks the arguments against the tables and gives back either an
 * exit, with its texts and status, or a Parsed value that build reads by option name. The option
 * and subcommand names are plain strings in both places, so a name changed in a table must change
 * in build too.
 */
#include "sign/cli.hpp"

#include <array>

namespace ostrem_sign::cli {
namespace {

using ostrem_platform::cli::Conflict;
using ostrem_platform::cli::Kind;
using ostrem_platform::cli::OptSpec;
using ostrem_platform::cli::Parsed;
using ostrem_platform::cli::ProgramSpec;
using ostrem_platform::cli::SubSpec;

// Required options need no presence test in build: a command line without one ends in the parser
// with a usage error.
constexpr OptSpec kKey{.name = "--key", .value = "KEY", .kind = Kind::Path, .required = true};
constexpr OptSpec kInput{.name = "--input", .value = "INPUT", .kind = Kind::Path, .required = true};
constexpr OptSpec kOutput{
    .name = "--output", .value = "OUTPUT", .kind = Kind::Path, .required = true};

constexpr std::array<OptSpec, 1> kKeygenOpts = {
    {{.name = "--out", .value = "OUT", .kind = Kind::Path, .required = true}}};
constexpr std::array<OptSpec, 3> kSealOpts = {kKey, kInput, kOutput};
// The default stands in when --version is omitted, so build can read its value unconditionally and
// a bare release carries kVersion.
constexpr std::array<OptSpec, 4> kReleaseOpts = {
    kKey, kInput, kOutput,
    OptSpec{.name = "--version",
            .value = "VERSION",
            .kind = Kind::Text,
            .default_text = kVersion,
            .help = "Release version stamped into the signed manifest (MAJOR.MINOR.PATCH[-PRE])"}};
constexpr std::array<OptSpec, 6> kVerifyOpts = {{
    {.name = "--anchor",
     .value = "ANCHOR",
     .kind = Kind::Path,
     .required = true,
     .help = "The signer's 32-byte public key (`signing.pub`)"},
    kInput,
    {.name = "--dir", .value = "DIR", .kind = Kind::Path},
    {.name = "--require",
     .value = "REQUIRE",
     .kind = Kind::Text,
     .repeatable = true,
     .help = "Fail unless the manifest lists this file name (repeatable)"},
    {.name = "--min-version",
     .value = "MIN_VERSION",
     .kind = Kind::Text,
     .help = "Refuse a manifest older than this version, or one carrying no version"},
    {.name = "--ignore-missing",
     .kind = Kind::Flag,
     .help = "Skip listed files absent from --dir (a partial download); needs --require, and "
             "every required file must be present"},
}};
// The first option is accepted only along with the second. Without this rule, absent files could
// be skipped while no file was named as mandatory.
constexpr std::array<Conflict, 1> kVerifyNeeds = {{{"--ignore-missing", "--require"}}};
constexpr std::array<OptSpec, 1> kInspectOpts = {kInput};

// Help lists the subcommands in this order. policy and update share one option table, so only the
// name tells build which of the two was asked for.
const std::array<SubSpec, 6> kSubcommands = {{
    {"keygen", "Generate a signing keypair. Guard the private key", kKeygenOpts},
    {"policy", "Sign a policy JSON into a sealed .ozb bundle", kSealOpts},
    {"update",
     "Sign an agent-update descriptor JSON into a sealed .ozb bundle. Pins the artifact hash; "
     "the enforcer verifies the on-disk artifact before staging",
     kSealOpts},
    {"release", "Sign a `sha256sum` manifest (e.g. a release's SHA256SUMS) into a sealed .ozb",
     kReleaseOpts},
    {.name = "verify-release",
     .help = "Verify a signed release manifest against a public key, then every file it lists "
             "(in --dir, default: the manifest's directory)",
     .opts = kVerifyOpts,
     .needs = kVerifyNeeds},
    {"inspect", "Show a .ozb bundle's signer and body (no verification)", kInspectOpts},
}};

const ProgramSpec kSpec{
    .name = kProgram,
    .version = kVersion,
    .about =
        "Offline signing tool: seals Ostrem policy and agent-update documents (and release "
        "manifests) with an Ed25519 key",
    .help_command_help = "Print this message or the help of the given subcommand(s)",
    .subs = kSubcommands,
};

// Expects a Parsed value that the parser accepted against kSpec. Names are compared one by one and
// whatever is left is taken as verify-release, so a new subcommand needs its own branch above that
// point.
Cmd build(const Parsed& p) {
  auto path = [&](std::string_view name) { return Path(p.value(name)); };
  std::string_view name = p.sub->name;
  if (name == "keygen") return Keygen{path("--out")};
  if (name == "policy") return Policy{path("--key"), path("--input"), path("--output")};
  if (name == "update") return Update{path("--key"), path("--input"), path("--output")};
  if (name == "release") {
    return Release{path("--key"), path("--input"), path("--output"), p.value("--version")};
  }
  if (name == "inspect") return Inspect{path("--input")};
  VerifyRelease v;
  v.anchor = path("--anchor");
  v.input = path("--input");
  // Left empty when --dir is omitted, which keeps "not given" distinct from a path the user typed.
  if (p.has("--dir")) v.dir = path("--dir");
  v.require = p.list("--require");
  v.min_version = p.optional("--min-version");
  v.ignore_missing = p.flag("--ignore-missing");
  return v;
}

}  // namespace

std::variant<Cmd, Exit> parse(std::span<const std::string> args, const Terminal& terminal) {
  auto parsed = ostrem_platform::cli::parse(kSpec, args, terminal);
  // get_if yields null when the variant holds a Parsed, so a usage error, help or version request
  // leaves here and build sees accepted input only.
  if (auto* exit = std::get_if<Exit>(&parsed)) return std::move(*exit);
  return build(std::get<Parsed>(parsed));
}

}  // namespace ostrem_sign::cli
