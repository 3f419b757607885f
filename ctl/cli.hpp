#pragma once
// The administrator's tool's command tree: twelve subcommands, each with its own values.
// Parsing does no I/O: it yields the subcommand to run, or the texts to print and the exit
// status when the call ends in the parser (help, version, usage error).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cli_driver.hpp"
#include "platform/error.hpp"

namespace ostrem_ctl::cli {

inline constexpr std::string_view kProgram = "ostrem-ctl";
inline constexpr std::string_view kVersion = "0.0.2";

using Path = std::filesystem::path;

// The output format of `report`.
enum class Format { Text, Json, Markdown };
std::string_view format_name(Format f);

struct Report {
  Path data{"./ostrem-data"};
  bool json = false;
  Format format = Format::Text;
  std::optional<Path> anchors;
};
struct Learn {
  Path inbox{"./ostrem-inbox"};
  std::optional<Path> data;
  std::optional<Path> out;
  bool skip_risky = false;
};
struct Validate {
  Path input;
  bool json = false;
};
struct Diff {
  Path old_path;  // OLD
  Path new_path;  // NEW
  bool json = false;
};
struct Explain {
  Path input;
  std::string surface{"exec"};  // checked by the body, not by the parser
  std::string path;
  std::optional<std::string> hash;
  std::optional<std::string> publisher;
  bool publisher_verified = false;
  bool json = false;
};
struct Identify {
  Path path;
  bool json = false;
};
struct MkUpdate {
  Path artifact;
  std::string agent_version;
  std::optional<std::string> os;    // checked by the body
  std::optional<std::string> arch;  // checked by the body
  uint64_t version = 1;
  std::string package_id{"ostrem-agent"};
  uint64_t min_installed = 0;
  std::optional<int64_t> not_before;
  std::optional<int64_t> not_after;
  std::optional<Path> out;
};
struct VerifyLog {
  Path data{"./ostrem-data"};
  bool json = false;
  bool trust_base = false;
};
struct Status {
  Path data{"./ostrem-data"};
  bool json = false;
};
struct Fleet {
  Path fleet;
  bool json = false;
  int64_t stale_after = 86400;
  std::optional<Path> anchors;
  std::optional<std::string> state;     // one of "enforcing", "attention", "integrity", "uninit"
  std::optional<std::string> platform;  // one of "windows", "linux", "macos", "unknown"
  std::optional<std::string> q;
  std::optional<bool> stale;
};
struct Serve {
  Path data{"./ostrem-data"};
  std::optional<Path> fleet;
  std::string addr{"127.0.0.1:8750"};
  std::vector<std::string> allow_hosts;  // command-line order
  int64_t stale_after = 86400;
  std::optional<Path> anchors;
};
struct Wdac {
  Path data{"./ostrem-data"};
  std::optional<Path> out;
  bool enforce = false;
  bool os_allow = false;
  bool merge_baseline = false;
  std::vector<Path> resolve;  // command-line order
};

// In the order of the help listing.
using Cmd = std::variant<Report, Learn, Validate, Diff, Explain, Identify, MkUpdate, VerifyLog,
                         Status, Fleet, Serve, Wdac>;

struct Cli {
  Cmd cmd;
};

using ostrem_platform::cli::Exit;
using ostrem_platform::cli::Terminal;

// Parses the process arguments (args[0] is the program path). Path values are taken as raw
// bytes; text values must be UTF-8.
std::variant<Cli, Exit> parse(std::span<const std::string> args, const Terminal& terminal);

// Parses the process arguments, runs the chosen body and ends the process with its status.
int main(int argc, char** argv);

}  // namespace ostrem_ctl::cli
