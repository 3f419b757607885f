// Hashing a large file through identify against `openssl dgst -sha256` on the same file.
// The "ratio" counter of BM_IdentifyVsOpensslDgst is openssl's time over identify's time for
// the same 256 MiB (above 1: identify is faster).
//
// BM_IdentifyOneGiB hashes a 1 GiB program-sized file as the daemon's judging does, under its
// time limit; its "limit_ratio" counter is the limit over the slowest run (above 1: judged by
// hash). On a loaded two-core host:
//   taskset -c 0 sh -c 'while :; do :; done' & taskset -c 1 sh -c 'while :; do :; done' &
//   taskset -c 0,1 build/release/bench/bench_ident --benchmark_filter=OneGiB

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/random_file.hpp"
#include "enforcer/judge.hpp"
#include "ident/publisher.hpp"
#include "platform/file.hpp"
#include "platform/spawn.hpp"

namespace {

constexpr size_t kFileBytes = size_t{256} << 20;

// A 256 MiB file of pseudo-random bytes, made once.
const ostrem_bench::RandomFile& big_file() {
  static ostrem_bench::RandomFile f("big.bin", kFileBytes);
  return f;
}

double run_identify(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  auto id = ostrem_ident::identify(path);
  if (!id || id->size != kFileBytes) std::abort();
  benchmark::DoNotOptimize(id->sha256);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_openssl(const std::string& path) {
  ostrem_platform::SpawnOptions o;
  o.program = "/usr/bin/openssl";
  o.args = {"dgst", "-sha256", path};
  auto start = std::chrono::steady_clock::now();
  auto child = ostrem_platform::ChildProcess::spawn(o);
  if (!child) std::abort();
  auto st = child->wait();
  if (!st || !st->success()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Identify(benchmark::State& state) {
  const auto& path = big_file().path();
  run_identify(path);  // page cache warm
  for (auto _ : state) state.SetIterationTime(run_identify(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_OpensslDgst(benchmark::State& state) {
  const auto& path = big_file().path();
  run_openssl(path);
  for (auto _ : state) state.SetIterationTime(run_openssl(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_IdentifyVsOpensslDgst(benchmark::State& state) {
  const auto& path = big_file().path();
  run_identify(path);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    double a = run_identify(path);
    double b = run_openssl(path);
    ours += a;
    theirs += b;
    state.SetIterationTime(a + b);
  }
  state.counters["ratio"] = theirs / ours;
}

void BM_IdentifyOneGiB(benchmark::State& state) {
  constexpr uint64_t kBytes = uint64_t{1} << 30;
  static ostrem_bench::RandomFile file("program.bin", kBytes);
  ostrem_ident::publisher::Control control;
  control.time_limit = ostrem_enforcer::kHashTimeLimit;
  auto once = [&] {
    auto start = std::chrono::steady_clock::now();
    auto id = ostrem_ident::identify(
        file.path(), std::string(ostrem_ident::publisher::CODESIGN_PROGRAM), control);
    if (!id || id->size != kBytes) std::abort();
    benchmark::DoNotOptimize(id->sha256);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  once();  // page cache warm
  double slowest = 0;
  for (auto _ : state) {
    const double t = once();
    slowest = std::max(slowest, t);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["slowest_s"] = slowest;
  state.counters["limit_ratio"] =
      std::chrono::duration<double>(ostrem_enforcer::kHashTimeLimit).count() / slowest;
}

}  // namespace

BENCHMARK(BM_IdentifyOneGiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Identify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_OpensslDgst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_IdentifyVsOpensslDgst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

BENCHMARK_MAIN();
