// Replay throughput of the daemon's watch pipeline, run by hand:
//   cmake --preset release && cmake --build build/release && build/release/bench/bench_watch_replay
//
// `watch --replay` over OSTREM_BENCH_OBSERVATIONS (default 100000) observations of up to 512 real
// executables of this machine (each start's image status taken on an identification worker, the
// image hashed there the first time the run meets it and remembered after, judged, and appended
// with grouped flushes to stable storage; again with one flush per record; and again with the
// memory off, every start's image hashed whole), next to two floors in the same directory: the
// event log's own append of the same number of records, and a bare write + fsync loop of lines of
// the record size. The identification of every start's file alone (hashed whole) is measured too.
// The summary gives observations per second and the ratios; the pipeline should cost little
// beyond the flushes, and with the memory off little beyond the hashing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/watch_host.hpp"
#include "enforcer/anchors.hpp"
#include "enforcer/watch.hpp"
#include "ident/publisher.hpp"
#include "log/writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t observations() {
  const char* v = std::getenv("OSTREM_BENCH_OBSERVATIONS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 100000;
}

// Regular, readable files of /usr/bin and /bin, up to 512 of them.
std::vector<std::string> real_executables() {
  std::vector<std::string> out;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(e.path().c_str(), R_OK) == 0) {
        out.push_back(e.path().string());
      }
      if (out.size() == 512) return out;
    }
  }
  return out;
}

using ostrem_bench::Scratch;
using ostrem_bench::write;

// A data directory with one anchor and an inbox offering an observe-mode policy that allows
// /usr/bin/* and denies the rest.
void provision(const fs::path& data, const fs::path& inbox) {
  namespace policy = ostrem_core::policy;
  policy::PolicyDoc p;
  p.policy_id = "bench";
  p.version = 1;
  p.issued_at = 1700000000;
  p.mode = policy::Mode::Observe;
  p.default_decision = policy::Decision::Deny;
  p.rules.push_back(policy::Rule{"usr-bin", policy::Decision::Allow,
                                 policy::Match::of_path("/usr/bin/*"), policy::Surface::Exec, 0});
  ostrem_bench::provision(data, inbox, p);
}

double g_pipeline = 0, g_single = 0, g_unremembered = 0, g_append = 0, g_floor = 0,
       g_identify = 0;
double g_per_flush = 0;
size_t g_record_bytes = 300;

// state.range(0): the most records per flush (1: one flush per record, as before grouping);
// state.range(1): 1 to remember identities within the run, 0 to hash every start's image.
void BM_WatchReplay(benchmark::State& state) {
  const size_t n = observations();
  const auto max_batch = static_cast<size_t>(state.range(0));
  const bool remember = state.range(1) != 0;
  uint64_t flushes = 0;
  auto files = real_executables();
  for (auto _ : state) {
    Scratch s;
    const fs::path data = s.dir / "data", inbox = s.dir / "inbox";
    provision(data, inbox);
    std::string replay;
    for (size_t i = 0; i < n; ++i) {
      replay += fmt::format("{{\"pid\":{},\"image_path\":\"{}\",\"ppid\":1,\"ts\":1700000000}}\n",
                            1000 + i, files[i % files.size()]);
    }
    write(s.dir / "replay.jsonl", replay);
    ostrem_enforcer::Common common;
    common.data = data;
    common.inbox = inbox;
    auto ctx = ostrem_enforcer::bootstrap(common);
    if (!ctx) state.SkipWithError(ctx.error().one_line().c_str());
    ostrem_enforcer::cli::Watch args{common, s.dir / "replay.jsonl", std::nullopt};
    std::FILE* out = std::tmpfile();
    ostrem_enforcer::watch::Seams seams;
    seams.max_batch = max_batch;
    if (!remember) seams.remembered = 0;
    flushes = 0;
    seams.acknowledged = [&](uint64_t) { ++flushes; };
    auto start = Clock::now();
    auto r = ostrem_enforcer::watch::watch(*ctx, args, seams, out);
    double& took = !remember ? g_unremembered : max_batch == 1 ? g_single : g_pipeline;
    took = std::chrono::duration<double>(Clock::now() - start).count();
    std::fclose(out);
    if (!r) state.SkipWithError(r.error().one_line().c_str());
    g_record_bytes = fs::file_size(data / "events.log") / n;
    state.SetIterationTime(took);
  }
  const double took = !remember ? g_unremembered : max_batch == 1 ? g_single : g_pipeline;
  state.counters["obs_per_s"] = static_cast<double>(n) / took;
  state.counters["records_per_flush"] = static_cast<double>(n) / static_cast<double>(flushes);
  if (max_batch != 1 && remember)
    g_per_flush = static_cast<double>(n) / static_cast<double>(flushes);
}

void BM_EventLogAppend(benchmark::State& state) {
  const size_t n = observations();
  for (auto _ : state) {
    Scratch s;
    ostrem_log::EventLog log(s.dir / "events.log", ostrem_log::GENESIS, 0, 8388608, std::nullopt,
                             std::nullopt);
    ostrem_proto::EnforcementEvent e;
    e.ts = 1700000000;
    e.subject.path = "/usr/bin/env";
    e.subject.sha256_hex = std::string(64, 'a');
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      if (!log.append(e)) state.SkipWithError("append failed");
    }
    g_append = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(g_append);
  }
  state.counters["appends_per_s"] = static_cast<double>(n) / g_append;
}

// Identification alone (open, read, SHA-256) of the same files in the same order.
void BM_IdentifyFloor(benchmark::State& state) {
  const size_t n = observations();
  auto files = real_executables();
  for (auto _ : state) {
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      auto id = ostrem_ident::publisher::identify(files[i % files.size()]);
      benchmark::DoNotOptimize(id);
    }
    g_identify = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(g_identify);
  }
  state.counters["files_per_s"] = static_cast<double>(n) / g_identify;
}

void BM_WriteFsyncFloor(benchmark::State& state) {
  const size_t n = observations();
  for (auto _ : state) {
    Scratch s;
    int fd = ::open((s.dir / "floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string line(g_record_bytes > 1 ? g_record_bytes - 1 : 1, 'x');
    line.push_back('\n');
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      if (::write(fd, line.data(), line.size()) < 0 || ::fsync(fd) != 0)
        state.SkipWithError("write failed");
    }
    g_floor = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    state.SetIterationTime(g_floor);
  }
  state.counters["lines_per_s"] = static_cast<double>(n) / g_floor;
}

BENCHMARK(BM_WatchReplay)
    ->Args({ostrem_enforcer::watch::kMaxBatch, 1})
    ->Args({1, 1})
    ->Args({ostrem_enforcer::watch::kMaxBatch, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_EventLogAppend)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdentifyFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WriteFsyncFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double n = static_cast<double>(observations());
  if (g_pipeline > 0 && g_append > 0 && g_floor > 0) {
    std::printf(
        "\nwatch --replay: %.0f observations/s; event-log append: %.0f/s; write+fsync floor: "
        "%.0f/s\n",
        n / g_pipeline, n / g_append, n / g_floor);
    std::printf("pipeline / append time: %.2f; pipeline / floor time: %.2f\n",
                g_pipeline / g_append, g_pipeline / g_floor);
    if (g_single > 0)
      std::printf(
          "grouped flushes: %.0f observations/s, %.1f records per flush; one flush per record: "
          "%.0f observations/s; grouped / single: %.2fx\n",
          n / g_pipeline, g_per_flush, n / g_single, g_single / g_pipeline);
    std::printf(
        "identification alone: %.0f files/s; memory off: %.0f observations/s, pipeline with "
        "memory / without: %.2fx; memory off / (identify + append) time: %.2f\n",
        n / g_identify, n / g_unremembered, g_unremembered / g_pipeline,
        g_unremembered / (g_identify + g_append));
  }
  return 0;
}
