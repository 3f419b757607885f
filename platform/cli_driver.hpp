#pragma once
// The command-line driver the three programs share: a program declares its command tree as
// tables; the driver parses the arguments against them (help, version, usage errors with
// suggestions, exit status 2), and the programs' entries end through one output and failure
// path that checks every write to standard output.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cli_help.hpp"
#include "platform/error.hpp"

namespace ostrem_platform::cli {

// How an argument is converted and checked. Text values must be UTF-8; paths are raw bytes.
// Numbers are plain decimal digits (a leading '-' only for Signed), within 64 bits.
enum class Kind { Path, Text, Unsigned, Signed, Flag, Choice };

struct OptSpec {
  std::string_view name = {};   // "--data"; for a positional argument its value name, "INPUT"
  std::string_view value = {};  // value name shown in help; empty for a flag
  Kind kind = Kind::Text;
  bool required = false;
  bool repeatable = false;             // every occurrence adds one value, in command-line order
  std::string_view default_text = {};  // shown in help and taken when absent; empty for none
  std::string_view help = {};
  std::string_view alias = {};  // a second long name, or empty
  uint64_t min = 0;             // range of an Unsigned value
  uint64_t max = UINT64_MAX;
  std::span<const std::string_view> choices = {};  // the values a Choice accepts
  bool positional = false;
};

// Two options of one subcommand that may not be given together.
struct Conflict {
  std::string_view a, b;
};

struct SubSpec {
  std::string_view name = {};
  std::string_view help = {};
  std::span<const OptSpec> opts = {};  // after the program's common options, in help order
  std::span<const Conflict> conflicts = {};
};

struct ProgramSpec {
  std::string_view name = {};  // "ostrem-ctl"; the version line is "{name} {version}"
  std::string_view version = {};
  std::string_view about = {};
  std::string_view after_help = {};  // printed after the top-level help; may be empty
  std::string_view help_command_help = {};
  std::span<const SubSpec> subs = {};
  std::span<const OptSpec> common = {};  // options every subcommand takes, listed first
};

// The chosen subcommand and the values given for it, already converted and checked.
struct Parsed {
  const SubSpec* sub = nullptr;
  std::map<std::string_view, std::vector<std::string>> given;  // by option name; flags hold ""
  std::map<std::string_view, const OptSpec*> specs;

  bool has(std::string_view name) const;
  // The value given, else the option's default text.
  std::string value(std::string_view name) const;
  std::optional<std::string> optional(std::string_view name) const;
  std::vector<std::string> list(std::string_view name) const;
  bool flag(std::string_view name) const { return has(name); }
  // Converted numbers (checked by the parse, so these only fail for an absent option without
  // a default).
  std::optional<uint64_t> unsigned_value(std::string_view name) const;
  std::optional<int64_t> signed_value(std::string_view name) const;
};

// The call ends in the parser: print `out` to standard output and `err` to standard error,
// then exit with `status` (0 for help and version, 2 for usage errors).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments (args[0] is the program path) against the tree.
std::variant<Parsed, Exit> parse(const ProgramSpec& spec, std::span<const std::string> args,
                                 const Terminal& terminal);

// Plain decimal digits only (no sign, no prefix), within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text);
// An optional '-' then plain decimal digits, within signed 64 bits.
std::optional<int64_t> parse_signed(std::string_view text);

// Writes all of `text` to standard output; the error names the failed write.
Result<void> write_stdout(std::string_view text);
// Flushes standard output and checks that no earlier write to it failed.
Result<void> flush_stdout();

// Writes "Error: " and the chain to standard error, each message sanitised.
void print_failure(const Error& error);

// Prints the parser's texts; the status, or 1 when standard output did not take them.
int finish(const Exit& exit);
// The end of a run: standard output is flushed and checked (a failed write there fails the
// run), the error chain printed; 0 or 1.
int finish(const Result<void>& result);

// A program's whole entry: start-up, parse, run, finish.
template <typename Cmd>
int main_of(int argc, char** argv,
            const std::function<std::variant<Cmd, Exit>(std::span<const std::string>,
                                                        const Terminal&)>& parse_args,
            const std::function<Result<void>(const Cmd&)>& run);

// Start-up, then parse through `parse_args` and run; shared by the templates' instances.
int run_main(int argc, char** argv,
             const std::function<std::variant<std::monostate, Exit>(std::span<const std::string>,
                                                                    const Terminal&)>& parse_args,
             const std::function<Result<void>()>& run);

template <typename Cmd>
int main_of(int argc, char** argv,
            const std::function<std::variant<Cmd, Exit>(std::span<const std::string>,
                                                        const Terminal&)>& parse_args,
            const std::function<Result<void>(const Cmd&)>& run) {
  std::optional<Cmd> cmd;
  return run_main(
      argc, argv,
      [&](std::span<const std::string> args,
          const Terminal& terminal) -> std::variant<std::monostate, Exit> {
        auto r = parse_args(args, terminal);
        if (auto* exit = std::get_if<Exit>(&r)) return std::move(*exit);
        cmd.emplace(std::move(std::get<Cmd>(r)));
        return std::monostate{};
      },
      [&] { return run(*cmd); });
}

}  // namespace ostrem_platform::cli
