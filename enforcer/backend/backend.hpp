#pragma once
// Sources of observed process starts for the daemon's `watch`: the backend interface, the
// observation record, the process-wide stop flag and the judged form of an image path.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/error.hpp"

namespace ostrem_enforcer::backend {

using ostrem_platform::Result;

// A time as the logger writes it: seconds since the epoch, the fraction in nanoseconds, and the
// unit of the fraction as written (10^(9-d) for d fraction digits, 10^9 without a fraction).
struct ParsedTime {
  int64_t seconds = 0;
  int64_t nanos = 0;
  int64_t unit = 1'000'000'000;
  bool operator==(const ParsedTime&) const = default;
};

// The file status the logger reported for an executable.
struct FileStat {
  uint64_t st_dev = 0;
  uint64_t st_ino = 0;
  uint64_t st_size = 0;
  std::optional<ParsedTime> st_ctimespec;
  bool operator==(const FileStat&) const = default;
};

// The identity of an opened image file: device, inode and change time (full precision).
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

class Codesign;

// The signing facts and file status the live logger reports with an exec.
struct Facts {
  std::optional<std::string> team_id;
  uint32_t codesigning_flags = 0;
  std::optional<int64_t> cs_validation_category;
  std::optional<std::string> cdhash;
  // "x86_64" or "arm64"; present only together with `cdhash`.
  std::optional<std::string> arch;
  std::optional<FileStat> stat;

  bool operator==(const Facts&) const = default;

  struct Publisher {
    std::string publisher;
    bool verified = false;
    bool operator==(const Publisher&) const = default;
  };

  // The publisher (the team identifier) and whether it counts as verified. Contract: the
  // caller opened `image_path` without following a final link as `fd`, identified it from that
  // descriptor and matched its status with `stat`; `id` is the descriptor's own identity.
  // May run the code-signing tool (about 3 s at most) through the process-wide CODESIGN().
  std::optional<Publisher> publisher(const std::string& image_path, int fd,
                                     const FileIdentity& id) const;
  // The same through an explicit verification cache.
  std::optional<Publisher> publisher(const std::string& image_path, int fd, const FileIdentity& id,
                                     Codesign& codesign) const;
  // Whether the publisher's verification runs the code-signing tool (through the cache): a
  // team identifier, signed and valid without ad hoc, no validation category, hardened, kill or
  // runtime flags, a code-directory hash and an architecture. Otherwise the facts alone give it.
  bool needs_tool() const;
  // The publisher as the facts alone give it; where the verification needs the tool, the team
  // identifier unverified.
  std::optional<Publisher> publisher_from_facts() const;
};

// What comes with an observation: nothing (replayed starts), signing facts (live starts), or
// an observer notice text.
struct None {
  bool operator==(const None&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
using ExecDetail = std::variant<None, Facts, Notice>;

// The image path of every observer notice.
inline constexpr std::string_view kObserverPath = "<observer>eslogger";

// One observed process start, or one observer notice (pid, ppid, ts, created 0).
struct ObservedExec {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  // Raw bytes, not necessarily UTF-8.
  std::string image_path;
  // Seconds since the epoch; 0 when not reported.
  int64_t ts = 0;
  // Carried unchanged, never interpreted.
  int64_t created = 0;
  ExecDetail detail;

  bool operator==(const ObservedExec&) const = default;
  const Facts* facts() const { return std::get_if<Facts>(&detail); }
  const Notice* notice() const { return std::get_if<Notice>(&detail); }
};

// An observer notice with the given text.
ObservedExec notice(std::string text);

// The sink takes each observation by value and returns true to ask the backend to stop. A
// backend whose observations arrive over time calls caught_up() whenever none is waiting for
// now, before it waits, so that a sink holding observations back to log them together does not
// keep them waiting; it too returns true to ask the backend to stop. Whatever a sink still holds
// when observe returns is its own to finish.
class ExecSink {
 public:
  ExecSink() = default;
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ExecSink> &&
           std::is_invocable_r_v<bool, F&, ObservedExec>)
      ExecSink(F take, std::function<bool()> caught_up = {})  // NOLINT: a lambda is a sink
      : take_(std::move(take)), caught_up_(std::move(caught_up)) {}

  bool operator()(ObservedExec obs) { return take_(std::move(obs)); }
  bool caught_up() { return caught_up_ ? caught_up_() : false; }

 private:
  std::function<bool(ObservedExec)> take_;
  std::function<bool()> caught_up_;
};

// A source of observed process starts, used for one `watch` run from one thread.
class EnforcementBackend {
 public:
  virtual ~EnforcementBackend() = default;
  // Constant display name.
  virtual std::string_view name() const = 0;
  // Examines nothing and answers false; kept for the interface's shape.
  virtual bool available() const { return false; }
  // Hands the sink one record after another on the calling thread until the input ends, the
  // sink returns true or (live backend) the stop flag is raised. No sink call after an error.
  virtual Result<void> observe(ExecSink& sink) = 0;
  // Whether observations wait to be handed to the sink now; asked by the sink on the calling
  // thread during observe. Only the live backend's queue counts: a replay never has any.
  virtual bool records_waiting() const { return false; }
};

// The process-wide stop flag: false at start, raised by SIGINT/SIGTERM once
// catch_stop_signals ran, never reset.
extern std::atomic<bool> STOP;
static_assert(std::atomic<bool>::is_always_lock_free);

// Stores true into STOP; async-signal-safe.
void on_signal(int signo);
// Installs on_signal for SIGTERM and SIGINT.
void catch_stop_signals();

// The text that policies are matched against, and whether it names a real file-system path.
struct RulePath {
  std::string text;
  bool is_file_path = true;
  bool operator==(const RulePath&) const = default;
};
// Valid UTF-8 is copied and is a file path unless it begins "<" or the Windows global-root
// prefix "\\?\GLOBALROOT\"; other bytes are converted lossily and are never a file path.
RulePath rule_path(std::string_view image_path);

}  // namespace ostrem_enforcer::backend
