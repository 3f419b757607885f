#pragma once
// The live backend: keeps the system's Endpoint Security logger running with the argument
// "exec", hands its process starts to the sink, restarts it with back-off and reports the
// health of the observation as observer notices.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "enforcer/backend/backend.hpp"
#include "enforcer/backend/eslogger_stream.hpp"
#include "enforcer/backend/queue.hpp"
#include "platform/spawn.hpp"

namespace ostrem_enforcer::backend {

using std::chrono::milliseconds;

// Every timing of the supervision; the defaults are the real values.
struct EsloggerTimings {
  // Longest wait of the pump (and slice of the back-off sleep) between looks at the stop flag.
  milliseconds pump_slice{250};
  // Least time between two gap reports during a run.
  milliseconds gap_interval{10'000};
  // First retry delay, and the delay after a run (or a vetting) that lasted `long_run`.
  milliseconds backoff_initial{1'000};
  milliseconds backoff_cap{60'000};
  // Delay after the logger's file failed vetting.
  milliseconds vet_retry{60'000};
  milliseconds long_run{60'000};
  // SIGTERM, then SIGKILL once this has passed; the child is polled every `terminate_poll`.
  milliseconds terminate_grace{2'000};
  milliseconds terminate_poll{20};
};

struct EsloggerOptions {
  std::string logger_path = "/usr/bin/eslogger";
  std::function<uid_t()> effective_uid = [] { return ::geteuid(); };
  // The stop flag polled by the pump and the back-off.
  const std::atomic<bool>* stop = &STOP;
  // Installs the handlers that raise the stop flag.
  std::function<void()> catch_signals = catch_stop_signals;
  EsloggerTimings timings;
  // The daemon's own executable as named in the Full Disk Access message; absent: the path the
  // system reports for the running program.
  std::optional<std::string> own_executable;
  size_t queue_capacity = 4096;
};

class EsloggerBackend : public EnforcementBackend {
 public:
  EsloggerBackend() = default;
  explicit EsloggerBackend(EsloggerOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "macos-eslogger (observe)"; }
  // Fails only when the effective user is not root (after one "observer_unavailable:not_root"
  // notice); every other trouble is logged, announced and retried until the stop flag is raised
  // or the sink returns true.
  Result<void> observe(ExecSink& sink) override;
  // Whether the current run's queue holds a record.
  bool records_waiting() const override;

 private:
  EsloggerOptions options_;
  // The receiving end of the run being pumped; null between runs.
  const ExecReceiver* pumping_ = nullptr;
};

namespace eslogger {

// One running logger: the child, its detached stdout reader and its stderr reader.
class Eslogger {
 public:
  // Starts `path` with the single argument "exec", an empty environment, working directory
  // "/", standard input on the null device and standard output and error piped; then the
  // detached stdout reader (into `tx`, counting into `counts`) and the stderr reader.
  // `grace` and `poll` are the timings of terminate().
  static Result<std::unique_ptr<Eslogger>> spawn(const std::string& path, ExecSender tx,
                                                 std::shared_ptr<Counts> counts,
                                                 OwnExecs& own_execs,
                                                 milliseconds grace = milliseconds(2'000),
                                                 milliseconds poll = milliseconds(20));

  Eslogger(const Eslogger&) = delete;
  Eslogger& operator=(const Eslogger&) = delete;
  // terminate(), then reaps the child ignoring errors and detaches the stderr reader if it
  // was not joined.
  ~Eslogger();

  pid_t pid() const { return child_.pid(); }
  // SIGTERM, polls every `poll`, SIGKILL once more than `grace` passed; does not wait after
  // SIGKILL. Nothing when the exit status is known.
  void terminate();
  // The exit status, waiting for it when not yet known.
  Result<ostrem_platform::ExitStatus> wait();
  // Joins the stderr reader: the first 4096 bytes the logger wrote there.
  std::string join_stderr();

 private:
  struct Key {};

 public:
  Eslogger(Key, ostrem_platform::ChildProcess child, milliseconds grace, milliseconds poll)
      : child_(std::move(child)), grace_(grace), poll_(poll) {}

 private:
  ostrem_platform::ChildProcess child_;
  milliseconds grace_;
  milliseconds poll_;
  std::thread stderr_thread_;
  std::shared_ptr<std::string> stderr_bytes_;
};

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string status_words(const ostrem_platform::ExitStatus& status);

}  // namespace eslogger

}  // namespace ostrem_enforcer::backend
