/*
 * Runs EsloggerBackend against small shell scripts that play the logger, as real child processes,
 * and checks three outputs: the records handed to the sink, the captured log lines and the value
 * observe returns. The LiveBackend fixture supplies a temporary directory, the scripts, shortened
 * timings and a stop flag, while Recorder is the sink and can end a run by answering true.
 * Observation therefore ends either through the sink or through the flag, which helper threads
 * raise once a condition is met. Without root the live tests are skipped; the status-word test at
 * the end needs no process.
 */
#include "enforcer/backend/eslogger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "enforcer/backend/eslogger_fixture.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"

namespace ostrem_enforcer::backend {
namespace {

namespace fs = std::filesystem;
namespace fx = eslogger::fixture;
namespace log = ostrem_platform::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A missing file and a failed read both come back as an empty string, so the caller's comparison
// fails instead of the test crashing. At most 1 MiB is read.
std::string read_file(const fs::path& p) {
  auto fd = ostrem_platform::open_fd(p.string(), O_RDONLY);
  if (!fd) return {};
  return ostrem_platform::read_all(fd->get(), 1 << 20).value_or("");
}

// Records what the backend hands over; answers true once `stop_when` holds.
struct Recorder {
  // Guards seen. stop_when is called with it held, so a predicate must not call texts(), which
  // would lock the same non-recursive mutex again.
  std::mutex mu;
  std::vector<ObservedExec> seen;
  std::function<bool(const ObservedExec&)> stop_when = [](const ObservedExec&) { return false; };
  // Called before the lock is taken and before the record joins seen, so it may sleep to slow the
  // consumer without blocking texts().
  std::function<void(const ObservedExec&)> on_record;

  ExecSink sink() {
    // The closure keeps a pointer to this Recorder, which must therefore outlive every observe
    // call that uses the sink.
    return [this](ObservedExec e) {
      if (on_record) on_record(e);
      std::lock_guard lock(mu);
      seen.push_back(e);
      return stop_when(seen.back());
    };
  }
  // Each record as "notice text" or "exec:path".
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : seen)
      out.push_back(e.notice() ? e.notice()->text : "exec:" + e.image_path);
    return out;
  }
};

// False for exec records, whose notice() is null, so it can be used directly as a stop condition
// on a mixed stream.
bool is_notice(const ObservedExec& e, std::string_view prefix) {
  return e.notice() && e.notice()->text.starts_with(prefix);
}

// Everything a test creates on disk lives under dir_ and goes away with it. Options built here
// point back into the fixture (stop_, signal_installs_), so a backend must not outlive its test.
class LiveBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the logger must be a root-owned file: run as root";
    std::string tmpl = (fs::temp_directory_path() / "ostrem-eslogger-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, which is why the path is held in a
    // mutable string.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // After a skip in SetUp no directory was made and dir_ is still empty, yet TearDown runs all
    // the same.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The mode given to open is narrowed by the umask and ignored for a file that already exists, so
  // the chmod after writing sets the exact bits. The vetting tests depend on those bits.
  fs::path file(const std::string& name, std::string_view content, mode_t mode = 0644) {
    fs::path p = dir_ / name;
    auto fd = ostrem_platform::open_fd(p.string(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_TRUE(fd);
    EXPECT_TRUE(ostrem_platform::write_all(fd->get(), content));
    ::chmod(p.c_str(), mode);
    return p;
  }
  // A fake logger; the child runs with an empty environment, so the body uses absolute paths.
  std::string logger(std::string_view body, const std::string& name = "eslogger") {
    return file(name, fmt::format("#!/bin/sh\n{}\n", body), 0755).string();
  }
  // Shell text that makes each run take the next branch of a `case` on the run number.
  std::string runs(std::string_view cases) {
    // The run number has to survive between processes, so it is kept in the file count under dir_.
    // On the first run cat fails, echo supplies 0 and n becomes 1; the second run reads 1 and
    // becomes 2.
    return fmt::format(
        "n=$(/bin/cat {0}/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > {0}/count\n"
        "case $n in\n{1}\nesac",
        dir_.string(), cases);
  }

  EsloggerOptions options(const std::string& logger_path) {
    EsloggerOptions o;
    o.logger_path = logger_path;
    o.stop = &stop_;
    o.catch_signals = [this] { ++signal_installs_; };
    // Short timings keep the tests quick and give recognizable delays: the back-off goes 0.01,
    // 0.02, 0.04, 0.08 and then stays at 0.08, while a refused logger file is retried after a flat
    // 0.05.
    o.timings.pump_slice = 20ms;
    o.timings.backoff_initial = 10ms;
    o.timings.backoff_cap = 80ms;
    o.timings.vet_retry = 50ms;
    // This path is expected word for word in the Full Disk Access message.
    o.own_executable = "/opt/ostrem/bin/ostrem-enforcer";
    return o;
  }

  // Dereferences the field unchecked, so every ERROR line captured must carry retry_in_s.
  std::vector<std::string> retries() {
    std::vector<std::string> out;
    for (const auto& e : capture_.sink().events())
      if (e.level == log::Level::Error) out.push_back(*e.field("retry_in_s"));
    return out;
  }
  std::vector<log::Captured> errors() {
    std::vector<log::Captured> out;
    for (const auto& e : capture_.sink().events())
      if (e.level == log::Level::Error) out.push_back(e);
    return out;
  }
  // Raises the stop flag from another thread once `n` ERROR lines were logged.
  std::jthread stop_after_errors(size_t n) {
    // Destroying the jthread requests a stop and joins it, so a test that returns early does not
    // hang here. The flag is raised on that way out too.
    return std::jthread([this, n](std::stop_token st) {
      while (!st.stop_requested() && errors().size() < n) std::this_thread::sleep_for(5ms);
      stop_ = true;
    });
  }

  fs::path dir_;
  // Atomic because helper threads raise it while observe is reading it on the test thread.
  std::atomic<bool> stop_{false};
  int signal_installs_ = 0;
  log::ScopedCapture capture_;
};

TEST_F(LiveBackend, SpawnContract) {
  // The script writes both report files before it prints the event, so they are complete by the
  // time the event reaches the sink and stops the run.
  auto msg = file("msgs", fx::exec_message(fx::Exec{}) + "\n");
  auto report = dir_ / "report";
  auto path =
      logger(fmt::format("/bin/ls /proc/self/fd > {0}.fds\n"
                         "{{ echo \"$#:$1\"; /usr/bin/wc -c < /proc/$$/environ; /bin/pwd; "
                         "/bin/readlink /proc/$$/fd/0; }} > {0}\n"
                         "exec /bin/cat {1}",
                         report.string(), msg.string()));
  EsloggerBackend backend(options(path));
  Recorder rec;
  rec.stop_when = [](const ObservedExec& e) { return e.facts() != nullptr; };
  auto sink = rec.sink();
  ASSERT_TRUE(backend.observe(sink));
  EXPECT_EQ(signal_installs_, 1);
  // One argument "exec", an empty environment, cwd "/", standard input on the null device.
  EXPECT_EQ(read_file(report), "1:exec\n0\n/\n/dev/null\n");
  // Only the standard streams (and the listing's own directory descriptor) are open.
  std::set<std::string> fds;
  std::istringstream in(read_file(report.string() + ".fds"));
  for (std::string fd; in >> fd;) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  // The first event of the first run is already preceded by observer_recovered, although no
  // failure came before it.
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"observer_recovered", "exec:/bin/ls"}));
  EXPECT_EQ(backend.name(), "macos-eslogger (observe)");
  EXPECT_FALSE(backend.available());

  auto started = capture_.sink().with_message("eslogger started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].field("pid"), nullptr);
  EXPECT_EQ(started[0].target, "ostrem_enforcer::backend::eslogger");
  EXPECT_EQ(capture_.sink().with_message("eslogger: exec events flowing").size(), 1u);
}

TEST_F(LiveBackend, NoticesAcrossRunsInOrder) {
  // The middle line cannot be parsed. It must be counted as malformed without costing the valid
  // events on either side of it.
  auto good = file("good", fx::exec_at(1) + "\nnot json\n" + fx::exec_at(2) + "\n");
  auto later = file("later", fx::exec_at(9, 4242, "/run7") + "\n");
  // Run 4 puts blank lines and padding before its error, and run 5 puts its error code on the
  // second line. Together they show that only the first non-blank line of standard error is
  // trimmed, reported and used to choose the kind, so run 5 counts as a plain exit.
  auto path = logger(runs(
      fmt::format("1|2) echo 'ERR_NOT_PERMITTED: not permitted to create a client' >&2; exit 1;;\n"
                  "3) /bin/cat {0}; exit 0;;\n"
                  "4) printf '\\n   \\n  ERR_NOT_PRIVILEGED: not privileged  \\n' >&2; exit 1;;\n"
                  "5) printf 'first words\\nERR_NOT_PERMITTED\\n' >&2; exit 3;;\n"
                  "6) exit 0;;\n"
                  "*) exec /bin/cat {1};;",
                  good.string(), later.string())));
  EsloggerBackend backend(options(path));
  Recorder rec;
  rec.stop_when = [](const ObservedExec& e) { return e.image_path == "/run7"; };
  auto sink = rec.sink();
  ASSERT_TRUE(backend.observe(sink));

  // Runs 1 and 2 share one notice because the kind did not change. Run 3 gives the recovery, two
  // execs, the gap and an exit. Run 4 changes the kind to not_root and run 5 changes it back to
  // exited. Run 6 repeats exited and adds nothing, and run 7 recovers.
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{
                             "observer_unavailable:full_disk_access",
                             "observer_recovered",
                             "exec:/bin/ls",
                             "exec:/bin/ls",
                             "observer_gap:kernel_dropped=0,queue_dropped=0,malformed=1",
                             "observer_unavailable:exited",
                             "observer_unavailable:not_root",
                             "observer_unavailable:exited",
                             "observer_recovered",
                             "exec:/run7",
                         }));
  for (const auto& e : rec.seen) {
    // Notices describe no process, so they carry a fixed placeholder path with zero pid and time.
    if (!e.notice()) continue;
    EXPECT_EQ(e.image_path, "<observer>eslogger");
    EXPECT_EQ(e.pid, 0u);
    EXPECT_EQ(e.ts, 0);
  }

  // The exit text is the status words, then "; ", then the chosen line of standard error. With
  // nothing on standard error the separator still ends the text.
  struct Line {
    std::string message, exit;
  };
  const std::string fda =
      "eslogger: Full Disk Access missing: grant it to /opt/ostrem/bin/ostrem-enforcer in System "
      "Settings > Privacy & Security > Full Disk Access (or an MDM PPPC profile)";
  const Line expected[] = {
      {fda, "exit status: 1; ERR_NOT_PERMITTED: not permitted to create a client"},
      {fda, "exit status: 1; ERR_NOT_PERMITTED: not permitted to create a client"},
      {"eslogger: eslogger exited; restarting", "exit status: 0; "},
      {"eslogger: eslogger needs root", "exit status: 1; ERR_NOT_PRIVILEGED: not privileged"},
      {"eslogger: eslogger exited; restarting", "exit status: 3; first words"},
      {"eslogger: eslogger exited; restarting", "exit status: 0; "},
  };
  // Six lines for seven runs: each failed run logs its own, even when its notice is suppressed as
  // a repeat, and the seventh run, ended by the sink, logs none.
  auto errs = errors();
  ASSERT_EQ(errs.size(), std::size(expected));
  for (size_t i = 0; i < errs.size(); ++i) {
    EXPECT_EQ(errs[i].message, expected[i].message) << i;
    EXPECT_EQ(*errs[i].field("exit"), expected[i].exit) << i;
    EXPECT_EQ(errs[i].target, "ostrem_enforcer::backend::eslogger");
  }
  // Run 3 delivered events but was short, so it does not restart the doubling: its delay is 0.04,
  // following the 0.02 of run 2.
  EXPECT_EQ(retries(), (std::vector<std::string>{"0.01", "0.02", "0.04", "0.08", "0.08", "0.08"}));
  EXPECT_EQ(capture_.sink().with_message("eslogger started").size(), 7u);
  // Logged once per run that delivers an event, here runs 3 and 7, whereas "eslogger started" is
  // logged for all seven.
  EXPECT_EQ(capture_.sink().with_message("eslogger: exec events flowing").size(), 2u);
  auto warn = capture_.sink().with_message("execs not judged");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("malformed"), "1");
  EXPECT_EQ(*warn[0].field("kernel_dropped"), "0");
}

TEST_F(LiveBackend, BackoffDoublesToTheCapAndRestartsAfterALongRun) {
  auto path = logger(runs("3) /bin/sleep 1; exit 1;;\n*) exit 1;;"));
  auto o = options(path);
  // Run 3 sleeps for 1 s, past this threshold, while the other runs exit at once and stay far
  // below it.
  o.timings.long_run = 800ms;
  EsloggerBackend backend(o);
  Recorder rec;
  auto sink = rec.sink();
  auto stopper = stop_after_errors(8);
  ASSERT_TRUE(backend.observe(sink));
  auto r = retries();
  // The stopper only polls, so the backend may log further errors before it sees the flag. Only
  // the first eight delays are compared.
  r.resize(8);
  // Runs 1, 2 fail fast; run 3 lasts past the long-run threshold and restarts the doubling.
  EXPECT_EQ(r, (std::vector<std::string>{"0.01", "0.02", "0.01", "0.02", "0.04", "0.08", "0.08",
                                         "0.08"}));
  // The same kind again and again is announced once.
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"observer_unavailable:exited"});
}

TEST_F(LiveBackend, VettingRefusals) {
  auto good = logger("exit 0", "good");
  // The link points at a script that would pass by itself, so the refusal shows that the link is
  // judged and not its target.
  auto link = dir_ / "link";
  fs::create_symlink(good, link);
  auto group_writable = logger("exit 0", "group-writable");
  ::chmod(group_writable.c_str(), 0775);
  auto other_writable = logger("exit 0", "other-writable");
  ::chmod(other_writable.c_str(), 0757);
  auto foreign = logger("exit 0", "foreign");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_directory(dir_ / "directory");
  const std::string refusing =
      " is not a root-owned regular file closed to group/other writes; refusing to run it";
  // kind is the notice suffix and message the log text after the "eslogger: " prefix. Only an
  // absent file counts as missing; a path that runs through a regular file fails with another
  // system error and is reported as unsafe_binary with that error's text.
  struct Case {
    std::string path, kind, message;
  };
  const Case cases[] = {
      {(dir_ / "absent").string(), "missing",
       (dir_ / "absent").string() + " not found: eslogger ships with macOS 13 and later"},
      {link.string(), "unsafe_binary", link.string() + refusing},
      {group_writable, "unsafe_binary", group_writable + refusing},
      {other_writable, "unsafe_binary", other_writable + refusing},
      {foreign, "unsafe_binary", foreign + refusing},
      {(dir_ / "directory").string(), "unsafe_binary", (dir_ / "directory").string() + refusing},
      {good + "/below", "unsafe_binary", good + "/below: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the counts from carrying over, and the flag is lowered
    // because the previous case left it raised.
    log::ScopedCapture capture;
    stop_ = false;
    EsloggerBackend backend(options(c.path));
    Recorder rec;
    auto sink = rec.sink();
    // Waits for two lines, so that the single notice below is checked against a refusal that
    // really repeated. The thread is declared after the objects it reads, so it is joined before
    // they are destroyed.
    std::jthread stopper([&](std::stop_token st) {
      auto count = [&] { return capture.sink().with_message("eslogger: " + c.message).size(); };
      while (!st.stop_requested() && count() < 2) std::this_thread::sleep_for(5ms);
      stop_ = true;
    });
    ASSERT_TRUE(backend.observe(sink));
    auto lines = capture.sink().with_message("eslogger: " + c.message);
    ASSERT_GE(lines.size(), 2u) << c.path;
    // The delay is the vet_retry of 50 ms and not a back-off step, and the exit field is empty
    // because no process was started.
    EXPECT_EQ(*lines[0].field("retry_in_s"), "0.05");
    EXPECT_EQ(*lines[0].field("exit"), "");
    EXPECT_EQ(capture.sink().with_message("eslogger started").size(), 0u);
    // One notice however often the refusal repeats.
    EXPECT_EQ(rec.texts(), std::vector<std::string>{"observer_unavailable:" + c.kind}) << c.path;
  }
}

TEST_F(LiveBackend, NotRootRefusesWithOneNotice) {
  auto marker = dir_ / "ran";
  auto path = logger("/usr/bin/touch " + marker.string());
  auto o = options(path);
  // The test itself runs as root, so the check is given another user id through this hook.
  o.effective_uid = [] { return uid_t(501); };
  EsloggerBackend backend(o);
  Recorder rec;
  rec.stop_when = [](const ObservedExec&) { return true; };
  auto sink = rec.sink();
  // The sink answers true to the notice, which elsewhere ends observe with success. Here the error
  // is returned regardless.
  auto r = backend.observe(sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "eslogger needs root: run `ostrem-enforcer watch` as root");
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"observer_unavailable:not_root"});
  // The refusal comes before any signal handler is installed, so the caller's signal handling is
  // left as it was.
  EXPECT_EQ(signal_installs_, 0);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LiveBackend, StopRaisedBeforeObserveStartsNothing) {
  auto marker = dir_ / "ran";
  EsloggerBackend backend(options(logger("/usr/bin/touch " + marker.string())));
  stop_ = true;
  Recorder rec;
  auto sink = rec.sink();
  ASSERT_TRUE(backend.observe(sink));
  EXPECT_TRUE(rec.texts().empty());
  // The handlers are installed before the flag is looked at, so the count is 1 although no logger
  // ran.
  EXPECT_EQ(signal_installs_, 1);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LiveBackend, IgnoredSigtermGetsSigkillAfterTheGrace) {
  // Closes its output, ignores SIGTERM and keeps running.
  auto path = logger("trap '' TERM\nexec /bin/sleep 30 >&- 2>&-");
  auto o = options(path);
  // An ignored signal stays ignored across exec, so the sleep inherits the shell's trap and
  // SIGTERM cannot end it. Closing both outputs makes the backend see the end of the run while the
  // process still lives.
  o.timings.terminate_grace = 2000ms;
  EsloggerBackend backend(o);
  Recorder rec;
  rec.stop_when = [](const ObservedExec& e) { return is_notice(e, "observer_unavailable:"); };
  auto sink = rec.sink();
  auto t0 = Clock::now();
  ASSERT_TRUE(backend.observe(sink));
  auto took = Clock::now() - t0;
  // The lower bound shows that the full grace was given before SIGKILL. The upper one lies far
  // below the 30 s sleep, so the child cannot have ended by itself.
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 6000ms);
  auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(*errs[0].field("exit"), "signal: 9 (SIGKILL); ");
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"observer_unavailable:exited"});
}

TEST_F(LiveBackend, StopFlagEndsObservationWithinASlice) {
  auto msg = file("msgs", fx::exec_message(fx::Exec{}) + "\n");
  // Streams one event and then stays quiet with its output open.
  auto path = logger(fmt::format("/bin/cat {}\nexec /bin/sleep 30", msg.string()));
  auto o = options(path);
  o.timings.pump_slice = 100ms;
  EsloggerBackend backend(o);
  Recorder rec;
  std::atomic<bool> delivered{false};
  rec.on_record = [&](const ObservedExec& e) {
    if (e.facts()) delivered = true;
  };
  std::atomic<Clock::rep> raised{0};
  std::jthread raiser([&](std::stop_token st) {
    while (!st.stop_requested() && !delivered) std::this_thread::sleep_for(5ms);
    // Gives the backend time to handle the event and go back to waiting, so the flag is raised in
    // the middle of a slice.
    std::this_thread::sleep_for(30ms);
    // Stored before the flag is raised, so the measured delay cannot come out too short.
    raised = Clock::now().time_since_epoch().count();
    stop_ = true;
  });
  auto sink = rec.sink();
  ASSERT_TRUE(backend.observe(sink));
  auto after = Clock::now().time_since_epoch() - Clock::duration(raised.load());
  EXPECT_LT(after, 100ms + 900ms);  // one slice, plus stopping the child (SIGTERM kills it)
  // Ending by the flag is no failure: there is neither an ERROR line nor an observer_unavailable
  // notice, even though the child was killed.
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"observer_recovered", "exec:/bin/ls"}));

  // The back-off sleep looks at the flag between slices as well.
  stop_ = false;
  auto o2 = options((dir_ / "absent").string());
  // With a retry this long, returning within a second is possible only if the wait is cut into
  // slices that check the flag.
  o2.timings.vet_retry = 60s;
  o2.timings.pump_slice = 100ms;
  EsloggerBackend waiting(o2);
  auto stopper = stop_after_errors(1);
  auto t0 = Clock::now();
  ASSERT_TRUE(waiting.observe(sink));
  EXPECT_LT(Clock::now() - t0, 100ms + 900ms);
}

// A stop that reaches the logger as well as the daemon (Ctrl-C to the terminal's process group,
// a service manager signalling every process of the service) ends the observation quietly:
// no ERROR line and no notice after the events. Each case runs in a forked child that leads a
// process group of its own and catches the stop signals for real.
TEST_F(LiveBackend, StopSignalThatAlsoReachesTheLoggerEndsQuietly) {
  auto msg = file("msgs", fx::exec_message(fx::Exec{}) + "\n");
  auto pid_file = dir_ / "logger.pid";
  // exec keeps the process id, so the number written by the shell is also that of the sleep. It is
  // written before the event is printed, so the file is ready once the event has been delivered.
  auto path = logger(fmt::format("echo $$ > {}\n/bin/cat {}\nexec /bin/sleep 30", pid_file.string(),
                                 msg.string()));
  enum class Send { ToTheGroup, LoggerThenDaemon };
  for (Send send : {Send::ToTheGroup, Send::LoggerThenDaemon}) {
    SCOPED_TRACE(send == Send::ToTheGroup ? "group" : "logger, then daemon");
    // Removes the previous case's file, so the second case cannot read and signal a stale process
    // id.
    fs::remove(pid_file);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child moves to a process group of its own first; otherwise kill(0, ...) would also hit
    // the test runner.
    if (child == 0) {
      ::setpgid(0, 0);
      log::ScopedCapture capture;
      auto o = options(path);
      // A long slice: the pump is still waiting when the logger's output ends.
      o.timings.pump_slice = 1000ms;
      // The real process-wide flag and signal handlers are used here in place of the fixture's,
      // inside the child only, so the parent's signal handling does not change.
      o.stop = &STOP;
      o.catch_signals = catch_stop_signals;
      EsloggerBackend backend(o);
      Recorder rec;
      std::atomic<bool> delivered{false};
      rec.on_record = [&](const ObservedExec& e) {
        if (e.facts()) delivered = true;
      };
      // The signals come from another thread, as they would from outside, while the pump
      // waits for the next event.
      std::jthread sender([&] {
        while (!delivered) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        pid_t logger_pid = 0;
        std::istringstream(read_file(pid_file)) >> logger_pid;
        if (send == Send::ToTheGroup) {
          ::kill(0, SIGTERM);
        } else {
          ::kill(logger_pid, SIGTERM);
          // The logger dies first and the daemon's own signal follows 50 ms later, within the same
          // 1000 ms slice. The end of output must not be reported as a failure in between.
          std::this_thread::sleep_for(50ms);
          ::kill(::getpid(), SIGTERM);
        }
      });
      auto sink = rec.sink();
      auto r = backend.observe(sink);
      bool quiet =
          r && rec.texts() == std::vector<std::string>{"observer_recovered", "exec:/bin/ls"};
      for (const auto& e : capture.sink().events()) {
        if (e.level != log::Level::Error) continue;
        quiet = false;
        // A failed expectation in the child would not reach the parent's test result, so details
        // go to standard error and the verdict travels in the exit status.
        std::fprintf(stderr, "logged: %s\n", e.message.c_str());
      }
      for (const auto& t : rec.texts()) std::fprintf(stderr, "handed over: %s\n", t.c_str());
      // Joined by hand because _Exit runs no destructors. For the same reason the child skips
      // TearDown and leaves the directory to the parent.
      sender.join();
      std::_Exit(quiet ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails here as well, since WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
}

TEST_F(LiveBackend, QueueOverflowIsCountedExactly) {
  constexpr int kSent = 300;
  std::string all;
  // The numbers run from 1 to 300 without a hole, so no loss may be put down to the kernel.
  for (int i = 1; i <= kSent; ++i) all += fx::exec_at(i) + "\n";
  auto msgs = file("msgs", all);
  auto o = options(logger("exec /bin/cat " + msgs.string()));
  o.queue_capacity = 8;
  EsloggerBackend backend(o);
  Recorder rec;
  bool slept = false;
  // The judging is slow at first, so the reader meets a full queue.
  rec.on_record = [&](const ObservedExec& e) {
    // Only the first exec is delayed. Meanwhile the reader can hold 8 records and has to drop the
    // rest.
    if (e.facts() && !slept) {
      slept = true;
      std::this_thread::sleep_for(300ms);
    }
  };
  rec.stop_when = [](const ObservedExec& e) { return is_notice(e, "observer_unavailable:"); };
  auto sink = rec.sink();
  ASSERT_TRUE(backend.observe(sink));
  uint64_t delivered = 0;
  std::optional<std::string> gap;
  for (const auto& e : rec.seen) {
    if (e.facts()) ++delivered;
    if (is_notice(e, "observer_gap:")) gap = e.notice()->text;
  }
  ASSERT_TRUE(gap);
  // Every event is either delivered or counted: if 20 arrived, the notice would have to say
  // queue_dropped=280.
  uint64_t dropped = kSent - delivered;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(*gap,
            fmt::format("observer_gap:kernel_dropped=0,queue_dropped={},malformed=0", dropped));
}

TEST_F(LiveBackend, GapReportsDuringTheRunCarryTheIncreases) {
  // Going from 1 to 5 leaves out 2, 3 and 4, a loss of 3; the later step from 5 to 8 leaves out 6
  // and 7, a loss of 2. The second notice must say 2, not the running total of 5.
  auto first = file("first", fx::exec_at(1) + "\n" + fx::exec_at(5) + "\n");
  auto second = file("second", fx::exec_at(8) + "\n");
  auto path = logger(fmt::format("/bin/cat {}\n/bin/sleep 0.5\n/bin/cat {}\n/bin/sleep 0.5",
                                 first.string(), second.string()));
  auto o = options(path);
  // Shorter than each 0.5 s pause, so a periodic report falls between the two batches and they are
  // not merged into one.
  o.timings.gap_interval = 150ms;
  EsloggerBackend backend(o);
  Recorder rec;
  rec.stop_when = [](const ObservedExec& e) { return is_notice(e, "observer_unavailable:"); };
  auto sink = rec.sink();
  ASSERT_TRUE(backend.observe(sink));
  // A drop is counted before the record that reveals it is queued, so a report may overtake
  // that record; the notices keep their order.
  std::vector<std::string> notices;
  size_t execs = 0;
  for (const auto& t : rec.texts()) {
    if (t.starts_with("exec:"))
      ++execs;
    else
      notices.push_back(t);
  }
  EXPECT_EQ(execs, 3u);
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "observer_recovered",
                         "observer_gap:kernel_dropped=3,queue_dropped=0,malformed=0",
                         "observer_gap:kernel_dropped=2,queue_dropped=0,malformed=0",
                         "observer_unavailable:exited",
                     }));
  auto warns = capture_.sink().with_message("execs not judged");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(*warns[0].field("kernel_dropped"), "3");
  EXPECT_EQ(*warns[1].field("kernel_dropped"), "2");
  EXPECT_EQ(warns[0].level, log::Level::Warn);
}

TEST_F(LiveBackend, NoLossesNoGapNotice) {
  auto msgs = file("msgs", fx::exec_at(1) + "\n" + fx::exec_at(2) + "\n");
  auto o = options(logger(fmt::format("/bin/cat {}\n/bin/sleep 0.2", msgs.string())));
  // Several report times pass during the 0.2 s pause, and none may produce a notice or a warning
  // while the counters are zero.
  o.timings.gap_interval = 50ms;
  EsloggerBackend backend(o);
  Recorder rec;
  rec.stop_when = [](const ObservedExec& e) { return is_notice(e, "observer_unavailable:"); };
  auto sink = rec.sink();
  ASSERT_TRUE(backend.observe(sink));
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"observer_recovered", "exec:/bin/ls",
                                                   "exec:/bin/ls", "observer_unavailable:exited"}));
  EXPECT_TRUE(capture_.sink().with_message("execs not judged").empty());
}

TEST_F(LiveBackend, SinkStoppingOnAGapNoticeEndsQuietly) {
  // During the run, and at its final report.
  for (bool during : {true, false}) {
    log::ScopedCapture capture;
    auto msgs = file("msgs", fx::exec_at(1) + "\n" + fx::exec_at(4) + "\n");
    auto o = options(logger(
        fmt::format("/bin/cat {}\n{}", msgs.string(), during ? "exec /bin/sleep 30" : "exit 0")));
    // In the first case the logger stays alive, so only a periodic report can deliver the gap. In
    // the second it exits long before 60 s, which leaves the final report.
    o.timings.gap_interval = during ? 50ms : 60s;
    EsloggerBackend backend(o);
    Recorder rec;
    rec.stop_when = [](const ObservedExec& e) { return is_notice(e, "observer_gap:"); };
    auto sink = rec.sink();
    ASSERT_TRUE(backend.observe(sink));
    // The gap must be the last record: once the sink has answered true, no observer_unavailable
    // may follow, even where the logger has already exited.
    EXPECT_EQ(rec.texts().back(), "observer_gap:kernel_dropped=2,queue_dropped=0,malformed=0");
    for (const auto& e : capture.sink().events()) EXPECT_NE(e.level, log::Level::Error) << during;
  }
}

TEST_F(LiveBackend, SpawnFailureIsAnExitedRun) {
  // Owned by root and closed to other writers, the file passes vetting, but without an execute bit
  // even root cannot run it, so the failure comes from the spawn.
  auto not_executable = file("eslogger", "#!/bin/sh\nexit 0\n", 0644);
  EsloggerBackend backend(options(not_executable.string()));
  Recorder rec;
  rec.stop_when = [](const ObservedExec&) { return true; };
  auto sink = rec.sink();
  ASSERT_TRUE(backend.observe(sink));
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"observer_unavailable:exited"});
  auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message, "eslogger: eslogger exited; restarting");
  // With no wait status to describe, the field holds the spawn error. The delay below is the first
  // back-off step, not the vet_retry of 0.05.
  EXPECT_EQ(*errs[0].field("exit"),
            "spawn " + not_executable.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(*errs[0].field("retry_in_s"), "0.01");
}

TEST(EsloggerStatusWords, ExitsAndSignals) {
  // These are raw wait statuses: the exit code sits in the second byte, the signal number in the
  // low seven bits and the core-dump mark in 0x80. So 3 << 8 reads as exit 3, and 11 | 0x80 as
  // signal 11 with a core dump.
  EXPECT_EQ(eslogger::status_words({0}), "exit status: 0");
  EXPECT_EQ(eslogger::status_words({3 << 8}), "exit status: 3");
  EXPECT_EQ(eslogger::status_words({SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(eslogger::status_words({SIGSEGV | 0x80}), "signal: 11 (SIGSEGV) (core dumped)");
  // Signals beyond the common table are named by the platform where it knows them.
#if defined(SIGPWR)
  EXPECT_EQ(eslogger::status_words({SIGPWR}), fmt::format("signal: {} (SIGPWR)", SIGPWR));
#endif
#if defined(SIGSTKFLT)
  EXPECT_EQ(eslogger::status_words({SIGSTKFLT}), fmt::format("signal: {} (SIGSTKFLT)", SIGSTKFLT));
#endif
#if defined(SIGINFO) && SIGINFO != SIGPWR
  // Skipped where SIGINFO is the same number as SIGPWR, since one number can yield only one name.
  EXPECT_EQ(eslogger::status_words({SIGINFO}), fmt::format("signal: {} (SIGINFO)", SIGINFO));
#endif
}

}  // namespace
}  // namespace ostrem_enforcer::backend
