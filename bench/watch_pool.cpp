// The judging of a live `watch` beside slow, huge and hung images, run by hand on two busy cores:
//   cmake --preset release && cmake --build build/release
//   taskset -c 2,3 build/release/bench/bench_watch_pool
// (as root: the live backend runs a fake logger, a Python script writing logger messages at set
// times, which must belong to root; the FUSE scenario needs /dev/fuse, fuse3 and python3-fusepy).
//
// In process, with the live backend and its queue of 4096, as `watch` runs it:
// - BM_OneHugeImageThenAFlood: one exec of a sparse 1 TiB copy of a program, 4,200 starts of an
//   allowed program within the next second, then one start the policy denies: every start gets
//   its verdict, the denied one included, and none is dropped.
// - BM_HugeImagesBesideOrdinaryStarts: 10 distinct sparse 1 TiB images within a second, then one
//   every 5 s, beside 200 ordinary starts a second (50 programs) for OSTREM_BENCH_SECONDS
//   (default 60): no ordinary start dropped, every image "hash_timeout" or "hash_saturated".
// - BM_RepeatedPrograms/1 and /0: 50 ordinary programs started over and over (live starts handed
//   to the sink as fast as it takes them), with the run's memory of identities and without it:
//   the judging rate of each, and their ratio.
// - BM_HungFuseImage: a start whose image lies on a FUSE file system whose reads never return,
//   then 200 ordinary starts in a second, `watch` in a child process: how long after its
//   emission each start was judged, how long SIGTERM takes to the summary line, that the
//   process stays until the kernel lets the read return, and whether it keeps the data
//   directory's lock meanwhile (it gives it back as `watch` ends).
// Figures are printed at the end; latencies are from a message's write by the fake logger to the
// flush that logged its verdict.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/watch_host.hpp"
#include "enforcer/anchors.hpp"
#include "enforcer/backend/eslogger_fixture.hpp"
#include "enforcer/watch.hpp"
#include "log/record.hpp"
#include "proto/records.hpp"

namespace {

namespace fs = std::filesystem;
namespace policy = ostrem_core::policy;
namespace backend = ostrem_enforcer::backend;
namespace watch = ostrem_enforcer::watch;
using Clock = std::chrono::steady_clock;
using ostrem_bench::Scratch;
using ostrem_bench::write;

double bench_seconds() {
  const char* v = std::getenv("OSTREM_BENCH_SECONDS");
  return v != nullptr ? std::strtod(v, nullptr) : 60.0;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Up to `n` regular, readable files of /usr/bin.
std::vector<std::string> programs(size_t n) {
  std::vector<std::string> out;
  std::vector<fs::path> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/bin", ec)) all.push_back(e.path());
  std::sort(all.begin(), all.end());
  for (const auto& p : all) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::access(p.c_str(), R_OK) == 0)
      out.push_back(p.string());
    if (out.size() == n) break;
  }
  return out;
}

// A copy of /usr/bin/true made sparse to 1 TiB: some KiB on disk, minutes of reading.
std::string huge_copy(const fs::path& path) {
  write(path, read_all("/usr/bin/true"));
  ::chmod(path.c_str(), 0755);
  if (::truncate(path.c_str(), off_t{1} << 40) != 0) std::abort();
  return path.string();
}

policy::PolicyDoc bench_policy(const std::string& denied) {
  policy::PolicyDoc p;
  p.policy_id = "bench";
  p.version = 1;
  p.issued_at = 1700000000;
  p.mode = policy::Mode::Enforce;
  p.default_decision = policy::Decision::Allow;
  if (!denied.empty())
    p.rules.push_back(policy::Rule{"denied", policy::Decision::Deny, policy::Match::of_path(denied),
                                   policy::Surface::Exec, 0});
  return p;
}

// One message of the fake logger: seconds after its start, and the start it reports.
struct Timed {
  double at = 0;
  std::string path;
};

// The fake logger: writes each message of `schedule` at its time (its start on the monotonic
// clock into `started`), then waits to be stopped.
void write_logger(const fs::path& script, const fs::path& schedule_file, const fs::path& started,
                  const std::vector<Timed>& schedule) {
  std::string lines;
  uint64_t seq = 0;
  for (const auto& t : schedule) {
    ++seq;
    std::string message = backend::eslogger::fixture::exec_for(seq, 1000 + seq, t.path);
    if (message.empty()) std::abort();
    lines += fmt::format("{} {}\n", static_cast<int64_t>(t.at * 1e6), message);
  }
  write(schedule_file, lines);
  write(script, fmt::format(R"(#!/usr/bin/python3
import sys, time
out = sys.stdout.buffer
lines = open("{}", "rb").read().split(b"\n")
t0 = time.monotonic()
open("{}", "w").write(repr(t0))
for line in lines:
    if not line:
        continue
    at, message = line.split(b" ", 1)
    delay = t0 + int(at) / 1e6 - time.monotonic()
    if delay > 0:
        out.flush()
        time.sleep(delay)
    out.write(message + b"\n")
out.flush()
time.sleep(3600)
)",
                            schedule_file.string(), started.string()));
  ::chmod(script.c_str(), 0755);
}

Clock::time_point started_at(const fs::path& started) {
  const double t0 = std::strtod(read_all(started).c_str(), nullptr);
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t0)));
}

std::vector<ostrem_proto::EnforcementEvent> events_of(const fs::path& data) {
  std::vector<ostrem_proto::EnforcementEvent> out;
  std::ifstream in(data / "events.log");
  for (std::string line; std::getline(in, line);) {
    auto record = ostrem_log::parse_record(line);
    if (!record) continue;
    auto event = ostrem_proto::parse_event(record->event);
    if (event) out.push_back(std::move(*event));
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A live `watch` in this process over a fake logger writing `schedule`, stopped `stop_after`
// seconds after the logger started.
struct LiveRun {
  Scratch s;
  fs::path data = s.dir / "data", inbox = s.dir / "inbox";
  std::vector<std::pair<uint64_t, Clock::time_point>> acks;
  Clock::time_point t0;
  std::vector<ostrem_proto::EnforcementEvent> events;

  explicit LiveRun(const policy::PolicyDoc& p) { ostrem_bench::provision(data, inbox, p); }

  bool run(const std::vector<Timed>& schedule, double stop_after) {
    const fs::path logger = s.dir / "eslogger", started = s.dir / "started";
    write_logger(logger, s.dir / "schedule", started, schedule);
    ::chmod(s.dir.c_str(), 0755);
    ostrem_enforcer::Common common;
    common.data = data;
    common.inbox = inbox;
    auto ctx = ostrem_enforcer::bootstrap(common);
    if (!ctx) return false;
    std::atomic<bool> stop{false};
    watch::Seams seams;
    seams.live.logger_path = logger.string();
    seams.live.effective_uid = [] { return uid_t{0}; };
    seams.live.catch_signals = [] {};
    seams.live.stop = &stop;
    seams.live.timings.gap_interval = std::chrono::milliseconds(1000);
    seams.stop = &stop;
    seams.acknowledged = [this](uint64_t count) { acks.emplace_back(count, Clock::now()); };
    std::thread stopper([&] {
      while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto until = started_at(started) + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(stop_after));
      std::this_thread::sleep_until(until);
      stop = true;
    });
    std::FILE* out = std::tmpfile();
    auto r = watch::watch(*ctx, {common, std::nullopt, std::nullopt}, seams, out);
    std::fclose(out);
    stopper.join();
    t0 = started_at(started);
    events = events_of(data);
    return r.has_value();
  }

  // Seconds from the message of the k-th start (0-based, in the schedule) to its verdict's flush;
  // the log holds the logger's "observer_recovered" notice first.
  double latency(const std::vector<Timed>& schedule, size_t k) const {
    const uint64_t count = k + 2;
    for (const auto& [acked, when] : acks)
      if (acked >= count) return std::chrono::duration<double>(when - t0).count() - schedule[k].at;
    return -1;
  }

  size_t gaps() const {
    size_t n = 0;
    for (const auto& e : events)
      if (e.image && e.image->unidentified && e.image->unidentified->starts_with("observer_gap"))
        ++n;
    return n;
  }
};

std::map<std::string, std::vector<std::string>> g_figures;
void figure(const std::string& name, const std::string& text) { g_figures[name].push_back(text); }

void BM_OneHugeImageThenAFlood(benchmark::State& state) {
  for (auto _ : state) {
    Scratch files;
    const std::string big = huge_copy(files.dir / "big");
    const std::string allowed = (files.dir / "allowed").string();
    const std::string denied = (files.dir / "denied").string();
    write(allowed, read_all("/usr/bin/env"));
    write(denied, read_all("/usr/bin/env") + "x");
    std::vector<Timed> schedule{{0.05, big}};
    constexpr int kFlood = 4200;
    for (int i = 0; i < kFlood; ++i) schedule.push_back({0.06 + i / double(kFlood), allowed});
    schedule.push_back({1.07, denied});
    LiveRun run(bench_policy(denied));
    const auto start = Clock::now();
    if (!run.run(schedule, 4.0)) state.SkipWithError("watch failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const size_t starts = run.events.size() - 1 - run.gaps();
    const auto& last = run.events.back();
    std::vector<double> lat;
    for (size_t k = 0; k < schedule.size(); ++k) lat.push_back(run.latency(schedule, k));
    const bool denied_judged =
        last.subject.path == denied && last.decision == policy::Decision::Deny;
    const std::string cause =
        run.events.size() > 1 && run.events[1].image && run.events[1].image->unidentified
            ? *run.events[1].image->unidentified
            : "-";
    state.counters["starts"] = double(schedule.size());
    state.counters["judged"] = double(starts);
    state.counters["gap_notices"] = double(run.gaps());
    figure("finding 1",
           fmt::format("{} starts sent, {} judged, gap notices {}, denied start judged deny: {}, "
                       "huge image: {}, latency median {:.1f} ms, max {:.1f} ms, denied {:.1f} ms",
                       schedule.size(), starts, run.gaps(), denied_judged ? "yes" : "NO", cause,
                       1e3 * percentile(lat, 0.5), 1e3 * percentile(lat, 1.0), 1e3 * lat.back()));
  }
}

void BM_HugeImagesBesideOrdinaryStarts(benchmark::State& state) {
  const double seconds = bench_seconds();
  for (auto _ : state) {
    Scratch files;
    const auto ordinary = programs(50);
    std::vector<Timed> schedule;
    std::vector<std::string> images;
    auto image_at = [&](double at) {
      images.push_back(huge_copy(files.dir / fmt::format("huge-{}", images.size())));
      schedule.push_back({at, images.back()});
    };
    for (int i = 0; i < 10; ++i) image_at(0.05 + 0.1 * i);
    for (double at = 5; at < seconds; at += 5) image_at(at);
    const int kOrdinary = static_cast<int>(200 * seconds);
    for (int i = 0; i < kOrdinary; ++i)
      schedule.push_back({0.05 + i / 200.0, ordinary[static_cast<size_t>(i) % ordinary.size()]});
    std::stable_sort(schedule.begin(), schedule.end(),
                     [](const Timed& a, const Timed& b) { return a.at < b.at; });
    LiveRun run(bench_policy(""));
    const auto start = Clock::now();
    if (!run.run(schedule, seconds + 3)) state.SkipWithError("watch failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    size_t judged_ordinary = 0, hashed = 0, ordinary_saturated = 0, ordinary_timeout = 0;
    std::map<std::string, size_t> image_causes;
    for (const auto& e : run.events) {
      const bool is_image = std::find(images.begin(), images.end(), e.subject.path) != images.end();
      const std::string cause = e.image && e.image->unidentified ? *e.image->unidentified : "";
      if (cause == "observer_recovered" || cause.starts_with("observer_")) continue;
      if (is_image) {
        ++image_causes[cause.empty() ? "identified" : cause];
        continue;
      }
      ++judged_ordinary;
      if (e.subject.sha256_hex) ++hashed;
      if (cause == "hash_saturated") ++ordinary_saturated;
      if (cause == "hash_timeout") ++ordinary_timeout;
    }
    std::vector<double> lat;
    for (size_t k = 0; k < schedule.size(); ++k) lat.push_back(run.latency(schedule, k));
    std::string causes;
    for (const auto& [c, n] : image_causes) causes += fmt::format(" {}={}", c, n);
    state.counters["ordinary_dropped"] = double(kOrdinary) - double(judged_ordinary);
    figure("huge images beside 200 starts/s",
           fmt::format("{} s: ordinary sent {}, judged {} (dropped {}), hashed {}, saturated {}, "
                       "timed out {}; images {}:{}; gap notices {}; latency median {:.1f} ms, "
                       "p99 {:.1f} ms, max {:.1f} ms",
                       seconds, kOrdinary, judged_ordinary, kOrdinary - int(judged_ordinary),
                       hashed, ordinary_saturated, ordinary_timeout, images.size(), causes,
                       run.gaps(), 1e3 * percentile(lat, 0.5), 1e3 * percentile(lat, 0.99),
                       1e3 * percentile(lat, 1.0)));
  }
}

// Live starts handed over as fast as the sink takes them.
class Repeated : public backend::EnforcementBackend {
 public:
  explicit Repeated(std::vector<backend::ObservedExec> starts) : starts_(std::move(starts)) {}
  std::string_view name() const override { return "repeated"; }
  backend::Result<void> observe(backend::ExecSink& sink) override {
    for (auto& obs : starts_)
      if (sink(obs)) break;
    return {};
  }

 private:
  std::vector<backend::ObservedExec> starts_;
};

double g_remembered = 0, g_unremembered = 0;

void BM_RepeatedPrograms(benchmark::State& state) {
  const bool remember = state.range(0) != 0;
  const auto ordinary = programs(50);
  constexpr size_t kStarts = 20000;
  std::vector<backend::ObservedExec> starts;
  for (size_t i = 0; i < kStarts; ++i) {
    const std::string& path = ordinary[i % ordinary.size()];
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) std::abort();
    backend::ObservedExec obs;
    obs.pid = static_cast<uint32_t>(1000 + i);
    obs.image_path = path;
    obs.ts = 1700000000;
    backend::Facts facts;
    facts.stat = backend::FileStat{
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev))), st.st_ino,
        static_cast<uint64_t>(st.st_size),
        backend::ParsedTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec, 1}};
    obs.detail = facts;
    starts.push_back(std::move(obs));
  }
  for (auto _ : state) {
    LiveRun host(bench_policy(""));
    ostrem_enforcer::Common common;
    common.data = host.data;
    common.inbox = host.inbox;
    auto ctx = ostrem_enforcer::bootstrap(common);
    if (!ctx) state.SkipWithError("start-up failed");
    watch::Seams seams;
    seams.backend = [&] { return std::make_unique<Repeated>(starts); };
    if (!remember) seams.remembered = 0;
    std::FILE* out = std::tmpfile();
    const auto start = Clock::now();
    auto r = watch::watch(*ctx, {common, std::nullopt, std::nullopt}, seams, out);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::fclose(out);
    if (!r) state.SkipWithError(r.error().one_line().c_str());
    state.SetIterationTime(took);
    (remember ? g_remembered : g_unremembered) = took;
    state.counters["starts_per_s"] = double(kStarts) / took;
  }
}

void BM_HungFuseImage(benchmark::State& state) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
      ::access("/usr/lib/python3/dist-packages/fusepy.py", R_OK) != 0) {
    state.SkipWithError("needs /dev/fuse and python3-fusepy");
    return;
  }
  const fs::path server = fs::path(OSTREM_SOURCE_DIR) / "bench" / "hung_fuse.py";
  for (auto _ : state) {
    Scratch s;
    const fs::path mnt = s.dir / "mnt";
    fs::create_directories(mnt);
    const pid_t fuse = ::fork();
    if (fuse == 0) {
      ::execl("/usr/bin/python3", "python3", server.c_str(), mnt.c_str(), nullptr);
      ::_exit(127);
    }
    const std::string hung = (mnt / "hung").string();
    for (int i = 0; i < 500 && !fs::exists(hung); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(hung)) {
      ::kill(fuse, SIGKILL);
      ::waitpid(fuse, nullptr, 0);
      state.SkipWithError("the FUSE file system did not come up");
      return;
    }
    const auto ordinary = programs(50);
    std::vector<Timed> schedule{{0.05, hung}};
    for (int i = 0; i < 200; ++i)
      schedule.push_back({0.1 + i / 200.0, ordinary[static_cast<size_t>(i) % ordinary.size()]});
    const fs::path data = s.dir / "data", inbox = s.dir / "inbox";
    ostrem_bench::provision(data, inbox, bench_policy(""));
    const fs::path logger = s.dir / "eslogger", started = s.dir / "started";
    write_logger(logger, s.dir / "schedule", started, schedule);
    ::chmod(s.dir.c_str(), 0755);
    const fs::path out_path = s.dir / "out.txt";
    std::fflush(stdout);
    const auto begun = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 1);
      ostrem_enforcer::Common common;
      common.data = data;
      common.inbox = inbox;
      bool ok = false;
      {
        // As the daemon's own start-up holds it: the lock goes with the state when watch ends.
        auto ctx = ostrem_enforcer::bootstrap(common);
        if (!ctx) ::_exit(3);
        watch::Seams seams;
        seams.live.logger_path = logger.string();
        seams.live.effective_uid = [] { return uid_t{0}; };
        ok = watch::watch(*ctx, {common, std::nullopt, std::nullopt}, seams, stdout).has_value();
      }
      std::fflush(stdout);
      std::exit(ok ? 0 : 1);
    }
    // The log's record count as it grows, polled.
    std::vector<std::pair<size_t, Clock::time_point>> seen;
    auto lines = [&] {
      const std::string text = read_all(data / "events.log");
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    const size_t want = 1 + schedule.size();
    while (Clock::now() - begun < std::chrono::seconds(20)) {
      const size_t n = lines();
      if (seen.empty() || seen.back().first != n) seen.emplace_back(n, Clock::now());
      if (n >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto t0 = started_at(started);
    auto judged_after = [&](size_t k) {  // seconds from the k-th message to its verdict
      for (const auto& [n, when] : seen)
        if (n >= k + 2) return std::chrono::duration<double>(when - t0).count() - schedule[k].at;
      return -1.0;
    };
    std::vector<double> after;
    for (size_t k = 1; k < schedule.size(); ++k) after.push_back(judged_after(k));
    const auto term = Clock::now();
    ::kill(child, SIGTERM);
    double summary = -1;
    while (Clock::now() - term < std::chrono::seconds(20)) {
      if (read_all(out_path).find("would block under enforce") != std::string::npos) {
        summary = std::chrono::duration<double>(Clock::now() - term).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    const bool still_there = ::waitpid(child, &status, WNOHANG) == 0;
    bool lock_busy = false;
    if (int fd = ::open((data / "state" / "lock").c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
      lock_busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
    }
    // The read returns once the file system's server is gone.
    const auto release = Clock::now();
    ::kill(fuse, SIGKILL);
    ::waitpid(fuse, nullptr, 0);
    if (still_there) ::waitpid(child, &status, 0);
    const double exit_after = std::chrono::duration<double>(Clock::now() - release).count();
    std::system(fmt::format("fusermount3 -u {} 2>/dev/null", mnt.string()).c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    const auto events = events_of(data);
    const std::string cause = events.size() > 1 && events[1].image && events[1].image->unidentified
                                  ? *events[1].image->unidentified
                                  : "-";
    figure("hung FUSE image",
           fmt::format("{} of {} records; hung image: {}; the 200 starts after it judged "
                       "{:.1f} ms (first) / {:.1f} ms (median) / {:.1f} ms (max) after their "
                       "message; SIGTERM to summary {:.0f} ms; process still there 0.5 s later: "
                       "{}, lock busy: {}; exit {} ({:.0f} ms after the read was let go)",
                       events.size(), want, cause, 1e3 * after.front(),
                       1e3 * percentile(after, 0.5), 1e3 * percentile(after, 1.0), 1e3 * summary,
                       still_there ? "yes" : "no", lock_busy ? "yes" : "no",
                       WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1e3 * exit_after));
  }
}

BENCHMARK(BM_HungFuseImage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OneHugeImageThenAFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HugeImagesBesideOrdinaryStarts)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RepeatedPrograms)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  for (const auto& [name, lines] : g_figures)
    for (const auto& line : lines) std::printf("%s: %s\n", name.c_str(), line.c_str());
  if (g_remembered > 0 && g_unremembered > 0)
    std::printf("repeated programs: %.0f starts/s remembered, %.0f forgotten; ratio %.1fx\n",
                20000 / g_remembered, 20000 / g_unremembered, g_unremembered / g_remembered);
  return 0;
}
