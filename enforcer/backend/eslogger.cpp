/*
 * Runs the logger program as a child process, passes its exec records to a sink, and restarts it
 * after a delay when it ends. A detached thread reads the child's standard output into a queue,
 * another thread collects standard error, and observe drains the queue on its caller's thread. The
 * reader and observe share loss counters, from which gap notices are made. Each round of observe
 * vets the file, spawns the logger and pumps until the queue disconnects; it then terminates,
 * waits and joins standard error in that order, because the exit text needs both results.
 */
#include "enforcer/backend/eslogger.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <optional>

#include "platform/log.hpp"
#include "platform/text.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace ostrem_enforcer::backend {

namespace eslogger {

using ostrem_platform::ChildProcess;
using ostrem_platform::ExitStatus;
using ostrem_platform::fail;
using ostrem_platform::UniqueFd;

namespace {

// Starts a thread; a failure to create one ends the process.
template <typename F>
std::thread start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (...) {
    ostrem_platform::invariant_failed("thread creation failed", __FILE__, __LINE__);
  }
}

// The signal's name as the platform knows it, else from the table of the common ones; none
// for a signal neither knows (a real-time signal, for one).
std::optional<std::string> signal_name(int sig) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("SIG{}", abbrev);
#elif defined(__APPLE__)
  if (sig > 0 && sig < NSIG && sys_signame[sig] != nullptr) {
    std::string name = fmt::format("SIG{}", sys_signame[sig]);
    // The platform table holds lower-case names, so "term" becomes "SIGTERM". The cast to unsigned
    // char keeps toupper defined for negative char values.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }
#endif
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"}};
  for (const auto& [n, name] : kNames)
    if (n == sig) return name;
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Eslogger>> Eslogger::spawn(const std::string& path, ExecSender tx,
                                                  std::shared_ptr<Counts> counts,
                                                  OwnExecs& own_execs, milliseconds grace,
                                                  milliseconds poll) {
  ostrem_platform::SpawnOptions o;
  o.program = path;
  o.args = {"exec"};
  // An explicitly empty environment, so nothing from the daemon's own variables reaches the
  // logger.
  o.env = std::vector<std::string>{};
  o.cwd.emplace("/");
  o.stdin_mode = ostrem_platform::Stdio::Null;
  o.stdout_mode = ostrem_platform::Stdio::Pipe;
  o.stderr_mode = ostrem_platform::Stdio::Pipe;
  o.close_other_fds = true;
  // A stop sent to the daemon's whole process group must not end the logger before the
  // daemon sees the stop: the daemon stops it itself.
  o.own_process_group = true;
  auto child = ChildProcess::spawn(o);
  if (!child) return fail(std::move(child.error()));

  auto e = std::make_unique<Eslogger>(Key{}, std::move(*child), grace, poll);
  // Both pipe ends move out of the child object into the threads, which then own the descriptors
  // and can outlive this Eslogger.
  UniqueFd out = std::move(e->child_.stdout_pipe());
  UniqueFd err = std::move(e->child_.stderr_pipe());
  // Nobody joins this thread, so it owns the pipe and the sender and shares the counters.
  // own_execs is held by reference only and must outlive the thread.
  start_thread([out = std::move(out), tx = std::move(tx), counts = std::move(counts),
                &own_execs]() mutable {
    read_events(std::move(out), std::move(tx), std::move(counts), own_execs);
  }).detach();
  // The buffer is shared with the thread rather than being a plain member, because the destructor
  // may detach the thread while it is still to write its result.
  e->stderr_bytes_ = std::make_shared<std::string>();
  e->stderr_thread_ = start_thread([err = std::move(err), bytes = e->stderr_bytes_]() mutable {
    *bytes = read_stderr(std::move(err));
  });
  return e;
}

// Sends SIGTERM, polls until the grace period has passed, then sends SIGKILL. It returns early
// once the child is reaped or its state can't be read. After SIGKILL the child is not yet reaped,
// so the caller must still call wait().
void Eslogger::terminate() {
  if (child_.reaped()) return;
  auto polled = child_.try_wait();
  if (!polled || *polled) return;
  (void)child_.kill(SIGTERM);
  auto start = ostrem_platform::MonotonicClock::now();
  for (;;) {
    polled = child_.try_wait();
    if (!polled || *polled) return;
    if (ostrem_platform::MonotonicClock::now() - start > grace_) break;
    ostrem_platform::sleep_for(poll_);
  }
  (void)child_.kill(SIGKILL);
}

Result<ExitStatus> Eslogger::wait() { return child_.wait(); }

// Blocks until the reading thread has finished, so call it after terminate(). The bytes are moved
// out, and a second call returns an empty string.
std::string Eslogger::join_stderr() {
  if (!stderr_thread_.joinable()) return {};
  stderr_thread_.join();
  return std::move(*stderr_bytes_);
}

// Stops and reaps the child on every way out, including the early returns of observe. An unjoined
// standard error thread is detached, since destroying a joinable std::thread would end the
// process.
Eslogger::~Eslogger() {
  terminate();
  (void)child_.wait();
  if (stderr_thread_.joinable()) stderr_thread_.detach();
}

// Gives, for example, "exit status: 1" or "signal: 15 (SIGTERM)"; a status that is neither an exit
// nor a signal is shown raw in hex.
std::string status_words(const ExitStatus& status) {
  if (auto code = status.code()) return fmt::format("exit status: {}", *code);
  if (auto sig = status.signal()) {
    auto name = signal_name(*sig);
    std::string out =
        name ? fmt::format("signal: {} ({})", *sig, *name) : fmt::format("signal: {}", *sig);
    if (WCOREDUMP(status.raw)) out += " (core dumped)";
    return out;
  }
  return fmt::format("wait status {:#x}", status.raw);
}

}  // namespace eslogger

namespace {

namespace log = ostrem_platform::log;
using eslogger::Counts;
using eslogger::kTarget;
using Clock = ostrem_platform::MonotonicClock;

// The counter values at the last report. The counters only supply running totals, so each report
// is the difference from these.
struct Snapshot {
  uint64_t kernel_dropped = 0;
  uint64_t queue_dropped = 0;
  uint64_t malformed = 0;
};

// Reports the losses since the last report; true when the sink asked to stop.
bool gap_report(const Counts& counts, Snapshot& snap, ExecSink& sink) {
  // The three loads are not one atomic picture. A loss counted just after its load isn't missed,
  // because snap keeps exactly the values read and the next difference includes it.
  Snapshot now{counts.kernel_dropped.load(std::memory_order_relaxed),
               counts.queue_dropped.load(std::memory_order_relaxed),
               counts.malformed.load(std::memory_order_relaxed)};
  uint64_t k = now.kernel_dropped - snap.kernel_dropped;
  uint64_t q = now.queue_dropped - snap.queue_dropped;
  uint64_t m = now.malformed - snap.malformed;
  // Stored before the early return and the sink call, so no loss is reported twice: totals of 5
  // and then 8 give reports of 5 and 3.
  snap = now;
  if (k + q + m == 0) return false;
  log::warn(kTarget, "execs not judged",
            {{"kernel_dropped", k}, {"queue_dropped", q}, {"malformed", m}});
  return sink(
      notice(fmt::format("observer_gap:kernel_dropped={},queue_dropped={},malformed={}", k, q, m)));
}

// A retry delay in seconds, as the ERROR line shows it: whole seconds plainly, otherwise with
// the milliseconds.
std::string seconds_text(milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::to_string(ms / 1000);
  // 1500 ms becomes "1.500" and then "1.5"; 50 ms becomes "0.05". The remainder is not zero here,
  // so trimming zeros stops before the point.
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string own_executable_text(const std::optional<std::string>& injected) {
  if (injected) return *injected;
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return ostrem_platform::utf8_lossy(buf);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator and cuts long targets silently, so a completely filled buffer may
  // be truncated and the fallback name is used instead.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf)
    return ostrem_platform::utf8_lossy(std::string_view(buf, static_cast<size_t>(n)));
#endif
  return "ostrem-enforcer";
}

// One failed round: kind goes into the notice and is compared with the previous state, message and
// exit_text go to the log, and retry is the delay before the next round.
struct Failure {
  std::string kind;
  std::string message;
  std::string exit_text;
  milliseconds retry{0};
};

// The logger's file passes when lstat succeeds and it is a regular file owned by root,
// writable by neither group nor others.
std::optional<Failure> vet(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final link, so a symbolic link fails the regular-file test below even
  // when its target would pass.
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT)
      return Failure{"missing",
                     fmt::format("{} not found: eslogger ships with macOS 13 and later", path),
                     "",
                     {}};
    return Failure{"unsafe_binary",
                   fmt::format("{}: {}", path, ostrem_platform::Error::os(e).message()),
                   "",
                   {}};
  }
  // The mask 022 covers the group and other write bits: mode 0755 passes, 0775 and 0757 are
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return Failure{"unsafe_binary",
                   fmt::format("{} is not a root-owned regular file closed to group/other "
                               "writes; refusing to run it",
                               path),
                   "",
                   {}};
  return std::nullopt;
}

// The exit text of a run: the wait status in words, "; ", the first non-blank line of the
// logger's standard error, trimmed.
std::string exit_text(const Result<ostrem_platform::ExitStatus>& status, std::string_view err) {
  std::string words = status ? eslogger::status_words(*status) : status.error().one_line();
  std::string text = ostrem_platform::utf8_lossy(err);
  // The views below point into text, which must live until the result is formatted. With exit code
  // 1 and error output "\n  denied \nmore" the result is "exit status: 1; denied"; with blank
  // output nothing follows the "; ".
  std::string_view rest = text;
  std::string_view first;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = ostrem_platform::trim_unicode_space(line);
    if (!line.empty()) {
      first = line;
      break;
    }
  }
  return fmt::format("{}; {}", words, first);
}

// Covers the two signals that catch_stop_signals handles. A status that could not be obtained
// counts as no stop.
bool ended_by_stop_signal(const Result<ostrem_platform::ExitStatus>& status) {
  if (!status) return false;
  auto sig = status->signal();
  return sig == SIGTERM || sig == SIGINT;
}

}  // namespace

// pumping_ is set only while a run's queue exists, so between runs the answer is false.
bool EsloggerBackend::records_waiting() const {
  return pumping_ != nullptr && pumping_->has_waiting();
}

Result<void> EsloggerBackend::observe(ExecSink& sink) {
  const auto& t = options_.timings;
  const auto& path = options_.logger_path;
  auto stopped = [&] { return options_.stop->load(std::memory_order_relaxed); };
  // Polls the flag for at most the given time and returns early once it is raised.
  auto stop_within = [&](milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!stopped() && Clock::now() < deadline) ostrem_platform::sleep_for(milliseconds(5));
    return stopped();
  };

  if (options_.effective_uid() != 0) {
    (void)sink(notice("observer_unavailable:not_root"));
    return ostrem_platform::fail("eslogger needs root: run `ostrem-enforcer watch` as root");
  }
  options_.catch_signals();
  if (stopped()) return {};

  milliseconds backoff = t.backoff_initial;
  // A starting value that equals no failure kind: the first failure is announced, and the first
  // record of the first run also brings an observer_recovered notice.
  std::optional<std::string> last_state = "start";

  for (;;) {
    // Run length is counted from here, so it includes vetting, spawning and shutting the logger
    // down.
    auto t0 = Clock::now();
    auto long_enough = [&] { return Clock::now() - t0 >= t.long_run; };
    Failure failure;

    if (auto bad = vet(path)) {
      failure = std::move(*bad);
      failure.retry = long_enough() ? t.backoff_initial : t.vet_retry;
    } else {
      auto [tx, rx] = exec_queue(options_.queue_capacity);
      // New counters for each run, matching the zeroed Snapshot below; a reader left over from an
      // earlier run keeps counting into its own set.
      auto counts = std::make_shared<Counts>();
      auto child = eslogger::Eslogger::spawn(path, std::move(tx), counts, eslogger::OWN_EXECS(),
                                             t.terminate_grace, t.terminate_poll);
      if (!child) {
        // A failed spawn has no exit status, so its error takes the place of the exit text and
        // goes through the same classification below.
        failure.exit_text = fmt::format("spawn {}: {}", path, child.error().chain().back());
      } else {
        log::info(kTarget, "eslogger started", {{"pid", (*child)->pid()}});
        pumping_ = &rx;
        // Clears pumping_ on every exit from this block, early returns included. It is declared
        // after rx and so runs before the queue is destroyed, leaving no dangling pointer for
        // records_waiting.
        struct Unset {
          const ExecReceiver*& p;
          ~Unset() { p = nullptr; }
        } unset{pumping_};

        // Pump.
        bool delivered = false;
        Snapshot snap;
        auto last_gap = Clock::now();
        for (;;) {
          if (stopped()) return {};
          // A deadline of now makes this a poll: it tells whether the queue is empty without
          // waiting.
          auto got = rx.recv_until(Clock::now());
          if (got.status == ExecReceiver::Status::Timeout) {
            // Nothing waiting: let the sink write what it holds before waiting.
            if (sink.caught_up()) return {};
            // The wait is limited to one slice so that the stop flag and the gap interval are
            // still checked when no events arrive.
            got = rx.recv_until(Clock::now() + t.pump_slice);
          }
          if (got.status == ExecReceiver::Status::Disconnected) break;
          if (got.status == ExecReceiver::Status::Record) {
            if (!delivered) {
              log::info(kTarget, "eslogger: exec events flowing");
              // Recovery is announced before the first record, and only if a state is pending. A
              // logger that starts but delivers nothing therefore never counts as recovered.
              if (last_state) {
                if (sink(notice("observer_recovered"))) return {};
                last_state.reset();
              }
            }
            if (sink(std::move(*got.record))) return {};
            delivered = true;
          }
          if (Clock::now() - last_gap >= t.gap_interval) {
            last_gap = Clock::now();
            if (gap_report(*counts, snap, sink)) return {};
          }
        }

        // End of the run.
        (*child)->terminate();
        auto status = (*child)->wait();
        // The child has been waited for by now, and its first error line is needed to classify the
        // failure.
        std::string err = (*child)->join_stderr();
        failure.exit_text = exit_text(status, err);
        child->reset();
        // A stop may have ended the logger as well (a service manager signals every process
        // of the service): a stop seen now, or arriving within a slice after the logger died
        // of a stop signal, ends the observation without a gap report or an ERROR line.
        if (stopped() || (ended_by_stop_signal(status) && stop_within(t.pump_slice))) return {};
        // Last chance to report losses since the previous interval, as this run's counters are
        // dropped afterwards.
        if (gap_report(*counts, snap, sink)) return {};
      }

      // The search sees only the first non-blank error line, because exit_text keeps no more than
      // that.
      if (failure.exit_text.find("ERR_NOT_PERMITTED") != std::string::npos) {
        failure.kind = "full_disk_access";
        failure.message = fmt::format(
            "Full Disk Access missing: grant it to {} in System Settings > Privacy & Security > "
            "Full Disk Access (or an MDM PPPC profile)",
            own_executable_text(options_.own_executable));
      } else if (failure.exit_text.find("ERR_NOT_PRIVILEGED") != std::string::npos) {
        failure.kind = "not_root";
        failure.message = "eslogger needs root";
      } else {
        failure.kind = "exited";
        failure.message = "eslogger exited; restarting";
      }
      // A run that lasted long enough starts the delays over; a shorter one uses the delay grown
      // so far.
      failure.retry = long_enough() ? t.backoff_initial : backoff;
    }

    log::error(kTarget, fmt::format("eslogger: {}", failure.message),
               {{"retry_in_s", seconds_text(failure.retry)}, {"exit", failure.exit_text}});

    // Repeated failures of one kind give a single notice, though each is logged. After a recovery
    // last_state is empty, which differs from any kind, so the next failure is announced again.
    if (last_state != failure.kind) {
      if (sink(notice("observer_unavailable:" + failure.kind))) return {};
    }
    last_state = failure.kind;

    // No records will come during the retry delay, so the sink gets to write what it holds first.
    if (sink.caught_up()) return {};
    auto deadline = Clock::now() + failure.retry;
    while (!stopped()) {
      auto now = Clock::now();
      if (now >= deadline) break;
      // Sleeping in slices keeps a stop from waiting for the whole delay, and the minimum avoids
      // running past the deadline.
      ostrem_platform::sleep_for(std::min<Clock::duration>(t.pump_slice, deadline - now));
    }
    // Doubles the delay just used: with an initial 1 s and a cap of 5 s, short runs wait 1, 2, 4,
    // 5 and 5 s. After a failed vet the doubling starts from that round's delay.
    backoff = std::min(2 * failure.retry, t.backoff_cap);
    if (stopped()) return {};
  }
}

}  // namespace ostrem_enforcer::backend
