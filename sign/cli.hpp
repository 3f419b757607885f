#pragma once
// The signing tool's command tree: six subcommands with long options only. Parsing does no
// I/O: it yields the subcommand to run, or the texts to print and the exit status when the
// call ends in the parser (help, version, usage error).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cli_driver.hpp"

namespace ostrem_sign::cli {

inline constexpr std::string_view kProgram = "ostrem-sign";
inline constexpr std::string_view kVersion = "0.0.2";

using Path = std::filesystem::path;

struct Keygen {
  Path out;
};
// The three sealing subcommands share their options; `release` adds the version stamp.
struct Policy {
  Path key, input, output;
};
struct Update {
  Path key, input, output;
};
struct Release {
  Path key, input, output;
  std::string version{kVersion};
};
struct VerifyRelease {
  Path anchor;
  Path input;
  std::optional<Path> dir;
  std::vector<std::string> require;  // command-line order
  std::optional<std::string> min_version;
  bool ignore_missing = false;  // only ever set together with a non-empty `require`
};
struct Inspect {
  Path input;
};

using Cmd = std::variant<Keygen, Policy, Update, Release, VerifyRelease, Inspect>;

// The call ends in the parser: the texts to print and the exit status.
using ostrem_platform::cli::Exit;
using ostrem_platform::cli::Terminal;

// Parses the process arguments (args[0] is the program path). Path values are taken as raw
// bytes; text values (`--version`, `--require`, `--min-version`) must be UTF-8.
std::variant<Cmd, Exit> parse(std::span<const std::string> args, const Terminal& terminal);

}  // namespace ostrem_sign::cli
