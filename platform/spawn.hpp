#pragma once
// Child processes: started with posix_spawn and explicit stream actions, every pipe end
// close-on-exec, and always reaped (the destructor kills and waits for a child still running).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrem_platform {

// The monotonic clock for deadlines and intervals (CLOCK_MONOTONIC on Linux, the uptime clock
// on macOS: neither advances while the system sleeps nor jumps with the wall clock).
using MonotonicClock = std::chrono::steady_clock;
using Deadline = MonotonicClock::time_point;

// Sleeps for `d`; a sleep interrupted by a signal continues for the rest of its time.
void sleep_for(std::chrono::nanoseconds d);

// How one standard stream of a child is connected.
enum class Stdio : uint8_t {
  Null,     // the null device
  Pipe,     // a pipe whose other end the parent holds
  Inherit,  // the parent's own descriptor
  Closed,   // closed in the child
};

struct SpawnOptions {
  // Path of the executable, used as given (no PATH search). It is also argv[0].
  std::string program;
  // Arguments after argv[0].
  std::vector<std::string> args;
  // The child's environment as "NAME=value" entries; absent inherits the caller's, present and
  // empty gives an empty environment.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; absent keeps the caller's.
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // Closes every descriptor above 2 in the child, also those the process inherited without
  // close-on-exec from whoever started it.
  bool close_other_fds = false;
  // Starts the child in a process group of its own, so that a signal to the caller's group
  // (Ctrl-C in a terminal) does not reach it; the caller then stops it itself.
  bool own_process_group = false;
};

// A wait status as waitpid reports it.
struct ExitStatus {
  int raw = 0;

  bool exited() const;
  // The exit code; nothing when the child did not exit normally.
  std::optional<int> code() const;
  // The signal that ended the child; nothing when it exited normally.
  std::optional<int> signal() const;
  // Exited normally with status 0.
  bool success() const;
  // "exit status N" or "signal N".
  std::string describe() const;
};

class ChildProcess {
 public:
  // Starts the child. Signal dispositions are reset to their defaults and the signal mask is
  // emptied in the child (the caller's ignored SIGPIPE does not leak into it). A missing or
  // non-executable program, a bad working directory and the like fail here with the system
  // error; a NUL byte in the program, an argument, the environment or the directory with EINVAL.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Sends SIGKILL to a child that has not been reaped and waits for it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }
  // The status once reaped.
  std::optional<ExitStatus> status() const { return status_; }

  // The parent's ends of the pipes (valid only for streams set to Stdio::Pipe). They may be
  // moved out, e.g. to a reader thread; closing stdin_pipe() gives the child end of file.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Asks for the child's exit without waiting: nothing while it runs. After the child has
  // been reaped, returns the stored status again.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the exit without a time limit (interrupted waits are retried).
  Result<ExitStatus> wait();
  // Polls every `interval` until the child exits or the monotonic clock reaches `deadline`;
  // nothing when the child still runs at the deadline (it is neither signalled nor reaped).
  Result<std::optional<ExitStatus>> wait_until(Deadline deadline,
                                               std::chrono::milliseconds interval);
  // Sends `sig` to the child. A reaped child is not signalled (its pid may belong to another
  // process by then); that is a success.
  Result<void> kill(int sig);
  // SIGTERM, up to `grace` for the exit, then SIGKILL; always reaps. Returns the final status.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace,
                               std::chrono::milliseconds interval = std::chrono::milliseconds(20));

 private:
  ChildProcess() = default;
  void kill_and_reap() noexcept;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Reads `fd` to end of file, at most `cap` bytes, waiting no later than `deadline` for more
// input (the descriptor is switched to non-blocking). Errors: the system error of a failed
// read or poll, "read timed out" at the deadline, "output exceeds {cap} bytes".
Result<std::string> read_to_end_until(int fd, Deadline deadline, uint64_t cap);

}  // namespace ostrem_platform
