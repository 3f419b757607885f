/*
 * Turns the options into posix_spawn file actions and attributes, starts the child, and keeps its
 * pid until a wait collects the status. The stored status steers what follows: once it is set,
 * waits return it and signals are skipped. When a step before the start fails, the local owners
 * release what was built so far. Timed waits and timed reads both run against a monotonic
 * deadline. A caller that pipes output should drain it before an unlimited wait, since a child
 * blocked on a full pipe does not exit.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

extern char** environ;

namespace ostrem_platform {

namespace {

// posix_spawn attribute and file-action objects with their destroy calls.
struct SpawnAttr {
  posix_spawnattr_t a;
  // Set only after init succeeds, so the destructor does not touch an uninitialised object.
  bool live = false;
  ~SpawnAttr() {
    if (live) posix_spawnattr_destroy(&a);
  }
};
struct FileActions {
  posix_spawn_file_actions_t a;
  bool live = false;
  ~FileActions() {
    if (live) posix_spawn_file_actions_destroy(&a);
  }
};

// Moves a descriptor to 3 or above (close-on-exec) so that dup2 onto 0..2 in the child always
// creates a fresh descriptor without FD_CLOEXEC.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  // High numbers also keep the file actions from overwriting each other: a stdout pipe end sitting
  // at 0 would be replaced by the stdin action, which runs first.
  if (fd.get() > 2) return fd;
  int n = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (n < 0) return fail(Error::last_os());
  return UniqueFd(n);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) != 0) return fail(Error::last_os());
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  // The flag is set as the pair is created, leaving no moment in which a child started by another
  // thread could inherit an end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os());
#endif
  // Both ends get an owner before either is moved up, so a failure with one does not lose the
  // other.
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto r = above_stdio(std::move(p.read));
  if (!r) return fail(r.error());
  auto w = above_stdio(std::move(p.write));
  if (!w) return fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// An interrupted wait has collected nothing and can be repeated. With WNOHANG, a result of 0
// passes through and means that the child still runs.
pid_t waitpid_retry(pid_t pid, int* status, int flags) {
  pid_t r;
  do r = ::waitpid(pid, status, flags);
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

void sleep_for(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  struct timespec req;
  // nanosleep wants less than a second in tv_nsec: 1.5 s becomes 1 and 500000000.
  req.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  req.tv_nsec = static_cast<long>(d.count() % 1000000000);
  struct timespec rem;
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }

std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(raw)) return std::nullopt;
  // On Linux the code is in the second byte and a fatal signal in the low seven bits: exit 7 is
  // raw 1792, death by SIGKILL is raw 9.
  return WEXITSTATUS(raw);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(raw)) return std::nullopt;
  return WTERMSIG(raw);
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::describe() const {
  if (auto c = code()) return fmt::format("exit status {}", *c);
  if (auto s = signal()) return fmt::format("signal {}", *s);
  return fmt::format("wait status {}", raw);
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  // A NUL byte would silently cut a text short at the exec boundary.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(options.program) || std::ranges::any_of(options.args, has_nul) ||
      (options.env && std::ranges::any_of(*options.env, has_nul)) ||
      (options.cwd && has_nul(*options.cwd)))
    return fail(Error::os(EINVAL).context("argument contains a NUL byte"));
  // Has no pid until the spawn succeeds, so on an early return its destructor signals nothing.
  ChildProcess child;
  // Child-side pipe ends, closed in the parent once the child has started.
  UniqueFd child_ends[3];
  FileActions fa;
  if (int e = posix_spawn_file_actions_init(&fa.a)) return fail(Error::os(e));
  fa.live = true;

  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  // Indexed by the child's descriptor number, like modes and child_ends.
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int n = 0; n < 3; ++n) {
    int e = 0;
    switch (modes[n]) {
      case Stdio::Null:
        e = posix_spawn_file_actions_addopen(&fa.a, n, "/dev/null", n == 0 ? O_RDONLY : O_WRONLY,
                                             0);
        break;
      case Stdio::Pipe: {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        // The child reads its standard input and writes the other two, so the ends it gets are
        // swapped for 0.
        if (n == 0) {
          child_ends[n] = std::move(p->read);
          *parent_ends[n] = std::move(p->write);
        } else {
          child_ends[n] = std::move(p->write);
          *parent_ends[n] = std::move(p->read);
        }
        // The child's copy of the original end is close-on-exec and goes away at exec; only n
        // stays open.
        e = posix_spawn_file_actions_adddup2(&fa.a, child_ends[n].get(), n);
        break;
      }
      case Stdio::Inherit:
        break;
      case Stdio::Closed:
        e = posix_spawn_file_actions_addclose(&fa.a, n);
        break;
    }
    if (e) return fail(Error::os(e));
  }
  // Where the exec follows the file actions, as on Linux, a relative program path is looked up
  // from the new directory.
  if (options.cwd) {
    if (int e = posix_spawn_file_actions_addchdir_np(&fa.a, options.cwd->c_str()))
      return fail(Error::os(e));
  }
#if !defined(__APPLE__)
  if (options.close_other_fds) {
    // Actions run in the order added, so this one has to come last: earlier, it would close the
    // pipe ends before they are duplicated onto 0 to 2.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&fa.a, 3)) return fail(Error::os(e));
  }
#endif

  SpawnAttr attr;
  if (int e = posix_spawnattr_init(&attr.a)) return fail(Error::os(e));
  attr.live = true;
  sigset_t all;
  sigfillset(&all);
  // The actions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  if (int e = posix_spawnattr_setsigdefault(&attr.a, &all)) return fail(Error::os(e));
  if (int e = posix_spawnattr_setsigmask(&attr.a, &none)) return fail(Error::os(e));
  // The sets stored above take effect only with their flags; without them the child would keep the
  // caller's mask and ignored signals across exec.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  if (options.close_other_fds) flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (options.own_process_group) {
    // Group 0 means a new group whose id is the child's own pid.
    if (int e = posix_spawnattr_setpgroup(&attr.a, 0)) return fail(Error::os(e));
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (int e = posix_spawnattr_setflags(&attr.a, flags)) return fail(Error::os(e));

  // Borrows the strings in options, which must stay unchanged until posix_spawn returns. The two
  // extra slots are for the program and the terminating null.
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& v : *options.env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (int e = posix_spawn(&pid, options.program.c_str(), &fa.a, &attr.a, argv.data(), env))
    return fail(Error::os(e));
  // The parent's copies of the child's ends must close on return: a write end left open here would
  // keep a reader of the child's output from seeing end of file.
  child.pid_ = pid;
  return child;
}

// The source is left without pid or status, so exactly one object reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and waited for before its pid is overwritten, or it would
    // stay behind unreaped.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // The pid check matters: kill with -1 would signal every process the caller may signal, and with
  // 0 its whole group.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (waitpid_retry(pid_, &st, 0) == pid_) status_ = ExitStatus{st};
  }
  pid_ = -1;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // The kernel hands out a status once; asking again after that would fail with ECHILD, so the
  // stored one answers.
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  int st = 0;
  pid_t r = waitpid_retry(pid_, &st, WNOHANG);
  if (r < 0) return fail(Error::last_os());
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus{st};
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  int st = 0;
  if (waitpid_retry(pid_, &st, 0) < 0) return fail(Error::last_os());
  status_ = ExitStatus{st};
  return *status_;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_until(Deadline deadline,
                                                           std::chrono::milliseconds interval) {
  for (;;) {
    // Checked before the deadline, so even a deadline already past gets one look at the child.
    auto r = try_wait();
    if (!r || *r) return r;
    auto now = MonotonicClock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // The sleep is cut to the time left: with an interval of 20 ms and 5 ms to go it sleeps 5 ms,
    // then looks a last time.
    sleep_for(std::min<std::chrono::nanoseconds>(interval, deadline - now));
  }
}

Result<void> ChildProcess::kill(int sig) {
  if (status_) return {};
  if (pid_ <= 0) return fail("no child process");
  // An exited child that is not yet reaped still holds its pid, so the signal cannot reach a
  // stranger.
  if (::kill(pid_, sig) != 0) return fail(Error::last_os());
  return {};
}

Result<ExitStatus> ChildProcess::terminate(std::chrono::milliseconds grace,
                                           std::chrono::milliseconds interval) {
  if (status_) return *status_;
  (void)kill(SIGTERM);
  // The result of SIGTERM is ignored because this wait settles the matter: it picks up a child
  // that had already exited.
  auto r = wait_until(MonotonicClock::now() + grace, interval);
  if (!r) return fail(r.error());
  if (*r) return **r;
  (void)kill(SIGKILL);
  return wait();
}

Result<std::string> read_to_end_until(int fd, Deadline deadline, uint64_t cap) {
  int fl = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK belongs to the open file description, so duplicates of fd become non-blocking too,
  // and it stays set after the return.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return fail(Error::last_os());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // The cap is inclusive and tested before appending: with 4999, a total of 4999 bytes passes
      // and 5000 fails, and the text read so far is dropped.
      if (out.size() + static_cast<uint64_t>(n) > cap) return fail("output exceeds {} bytes", cap);
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::last_os());
    // Reached only when no data is ready, so bytes already waiting are still taken after the
    // deadline.
    auto now = MonotonicClock::now();
    if (now >= deadline) return fail("read timed out");
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with a timeout of zero.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    struct pollfd p {
      fd, POLLIN, 0
    };
    // The limit of one second keeps a distant deadline within int; the loop then reads and
    // computes the time left again.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return fail(Error::last_os());
  }
}

}  // namespace ostrem_platform
