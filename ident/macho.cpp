// Queries to the macOS code-signing tool: one bounded launcher and the two queries on it.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "ident/publisher.hpp"
#include "platform/hex.hpp"
#include "platform/spawn.hpp"
#include "platform/text.hpp"

namespace ostrem_ident::publisher {

namespace {

using namespace std::chrono_literals;
using ostrem_platform::ChildProcess;
using ostrem_platform::MonotonicClock;
using ostrem_platform::SpawnOptions;
using ostrem_platform::Stdio;

constexpr auto kDeadline = 3s;
constexpr auto kPollInterval = 20ms;
// The tool has exited before its standard error is read, so the pipe holds at most its
// buffer; the cap only bounds what a lingering descendant could add.
constexpr uint64_t kMaxStderrBytes = 4 << 20;

bool is_team_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

namespace macho {

std::optional<CodesignOutput> codesign(const std::vector<std::string>& args,
                                       const std::string& path, const std::string& program) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.args.push_back("--");
  o.args.push_back(path);
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Pipe;
  auto child = ChildProcess::spawn(o);
  if (!child) return std::nullopt;
  const auto deadline = MonotonicClock::now() + kDeadline;

  // The child is reaped on every path: here, or by its destructor (kill and wait).
  auto status = child->wait_until(deadline, kPollInterval);
  if (!status) return std::nullopt;
  if (!*status) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return std::nullopt;
  }
  // Read only after the exit; a descendant still holding the pipe cannot move the deadline.
  auto text =
      ostrem_platform::read_to_end_until(child->stderr_pipe().get(), deadline, kMaxStderrBytes);
  if (!text || !ostrem_platform::is_valid_utf8(*text)) return std::nullopt;
  return CodesignOutput{(*status)->success(), std::move(*text)};
}

std::optional<CodesignOutput> display_query(const std::string& path, const std::string& program) {
  return codesign({"-dv", "--verbose=2"}, path, program);
}

}  // namespace macho

std::optional<std::string> macos_team_requirement(std::string_view team_id,
                                                  std::string_view cdhash) {
  if (team_id.size() != 10 || !std::ranges::all_of(team_id, is_team_char)) return std::nullopt;
  if ((cdhash.size() != 40 && cdhash.size() != 64) ||
      !std::ranges::all_of(cdhash, ostrem_platform::is_hex_digit))
    return std::nullopt;
  std::string hash(cdhash);
  for (char& c : hash)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  std::string out = "cdhash H\"";
  out += hash;
  out +=
      "\" and (anchor apple or (anchor apple generic and (certificate "
      "leaf[field.1.2.840.113635.100.6.1.9] or (certificate leaf[subject.OU] = \"";
  out += team_id;
  out += "\" and certificate leaf[field.1.2.840.113635.100.6.1.13]))))";
  return out;
}

bool verify_macos_team(const std::string& path, std::string_view team_id, std::string_view cdhash,
                       std::string_view arch, const std::string& program) {
  auto requirement = macos_team_requirement(team_id, cdhash);
  if (!requirement) return false;
  auto out = macho::codesign(
      {"--verify", "--ignore-resources", "--arch", std::string(arch), "-R=" + *requirement}, path,
      program);
  return out && out->success;
}

}  // namespace ostrem_ident::publisher
