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

// The call ends in the parser: print `out` to standard output and `err` to standard error,
// then exit with `status` (0 for help and version, 2 for usage errors).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// What decides whether help and usage texts are coloured.
struct Terminal {
  bool stdout_is_tty = false;
  bool stderr_is_tty = false;
  // Environment lookup; nothing for an unset variable.
  std::function<std::optional<std::string>(const char*)> env;

  // The process's own terminal state and environment.
  static Terminal of_process();
};

// Whether text for a stream is coloured: NO_COLOR (non-empty) never, CLICOLOR_FORCE (not "0")
// always, CLICOLOR "0" never; otherwise only on a terminal whose TERM is set and not "dumb",
// or when CLICOLOR is set or CI is set.
bool colour_for(bool is_tty, const Terminal& terminal);

// Parses the process arguments (args[0] is the program path).
std::variant<Cmd, Exit> parse(std::span<const std::string> args, const Terminal& terminal);

// Plain decimal digits only (no sign, no prefix), within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text);

}  // namespace ostrem_enforcer::cli
