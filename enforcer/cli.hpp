#pragma once
// The daemon's command tree: subcommands, their options, help, usage errors and suggestions.
// Parsing does no I/O: it yields the subcommand to run, or the texts to print and the exit
// status when the call ends in the parser (help, version, usage error).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "enforcer/common.hpp"
#include "platform/cli_driver.hpp"

namespace ostrem_enforcer::cli {

inline constexpr std::string_view kVersion = "0.0.2";

struct Run {
  Common common;
};
struct Eval {
  Common common;
  std::string surface;  // checked by the subcommand, not by the parser
  std::string path;
  std::optional<std::string> hash;
  std::optional<std::string> publisher;
  bool assume_verified = false;
};
struct Status {
  Common common;
};
struct VerifyLog {
  Common common;
};
struct Watch {
  Common common;
  std::optional<std::filesystem::path> replay;
  std::optional<uint64_t> max;
};
struct StageUpdate {
  Common common;
  std::filesystem::path artifact;
  uint64_t installed_version = 0;
};

using Cmd = std::variant<Run, Eval, Status, VerifyLog, Watch, StageUpdate>;

const Common& common_of(const Cmd& cmd);

// The call ends in the parser: the texts to print and the exit status.
using ostrem_platform::cli::Exit;

// Colour choice of help and usage texts, shared with the other programs.
using ostrem_platform::cli::colour_for;
using ostrem_platform::cli::Terminal;

// Parses the process arguments (args[0] is the program path). Path values are taken as raw
// bytes; text values must be UTF-8.
std::variant<Cmd, Exit> parse(std::span<const std::string> args, const Terminal& terminal);

// Plain decimal digits only (no sign, no prefix), within 64 bits.
using ostrem_platform::cli::parse_unsigned;

}  // namespace ostrem_enforcer::cli
