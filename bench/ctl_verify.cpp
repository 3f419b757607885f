// The control tool's log verification next to its floors:
//  1. a full verification of a 100 MiB log (ten sealed archives and the active file), as
//     `ostrem-ctl verify-log` runs it, next to `openssl dgst -sha256` over the same files;
//  2. a cache hit (the log unchanged since its last walk): a handful of lstat calls;
//  3. after one record is appended, the incremental walk, which reads the active file only.
//
//   cmake --preset release && cmake --build build/release --target bench_ctl_verify &&
//   build/release/bench/bench_ctl_verify
// OSTREM_BENCH_DIR chooses where the files go (default: the system's temporary directory).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"

#include "ctl/verify.hpp"
#include "log/record.hpp"
#include "proto/records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrem_log;
namespace verify = ostrem_ctl::verify;

constexpr uint64_t kLogBytes = 100ull << 20;
constexpr uint64_t kArchives = 10;
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

fs::path root() {
  static const fs::path r = [] {
    const char* dir = std::getenv("OSTREM_BENCH_DIR");
    fs::path p = dir != nullptr ? fs::path(dir) : fs::temp_directory_path();
    p /= "ostrem-bench-ctl-verify-" + std::to_string(::getpid());
    fs::create_directories(p);
    return p;
  }();
  return r;
}

ostrem_proto::EnforcementEvent event(uint64_t i) {
  ostrem_proto::EnforcementEvent e;
  e.ts = 1700000000 + static_cast<int64_t>(i / 10);
  e.surface = ostrem_proto::Surface::Exec;
  e.subject.path = "/usr/bin/tool-" + std::to_string(i % 1000);
  if (i % 8 == 0) e.subject.sha256_hex = hex_lower(chain(GENESIS, i, "x").value());
  e.decision = ostrem_proto::Decision::Allow;
  e.reason = ostrem_proto::Reason::DefaultAllow;
  e.mode = ostrem_proto::Mode::Audit;
  e.policy_version = 42;
  return e;
}

struct BigLog {
  fs::path data;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  uint64_t records = 0;
  Hash32 head = GENESIS;
};

// Ten archives of a tenth of the log each, then the active file.
BigLog& big_log() {
  static BigLog log = [] {
    BigLog l;
    l.data = root() / "data";
    fs::create_directories(l.data);
    const fs::path active = l.data / "events.log";
    std::string segment;
    const uint64_t per = kLogBytes / (kArchives + 1);
    auto flush = [&](const fs::path& p) {
      std::ofstream(p, std::ios::binary)
          .write(segment.data(), static_cast<std::streamsize>(segment.size()));
      l.files.push_back(p.string());
      segment.clear();
    };
    while (l.bytes < kLogBytes) {
      const std::string ev = ostrem_proto::to_compact_json(event(l.records));
      const Hash32 h = chain(l.head, l.records, ev).value();
      std::string line = record_line(l.records, l.head, h, ev);
      l.head = h;
      ++l.records;
      if (segment.size() + line.size() > per && l.files.size() < kArchives)
        flush(*archive_path(active, l.records - 1));
      segment += line;
      l.bytes += line.size();
    }
    flush(active);
    return l;
  }();
  return log;
}

void BM_CtlVerifyFull(benchmark::State& state) {
  const BigLog& log = big_log();
  for (auto _ : state) {
    auto out = verify::inspect_log(log.data, log.records);
    if (out.integrity != "ok" || out.records != log.records) state.SkipWithError("not intact");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
  state.counters["records"] = static_cast<double>(log.records);
}
BENCHMARK(BM_CtlVerifyFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_OpensslDgst(benchmark::State& state) {
  const BigLog& log = big_log();
  std::string cmd = "openssl dgst -sha256";
  for (const auto& f : log.files) cmd += " '" + f + "'";
  cmd += " >/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CacheHit(benchmark::State& state) {
  const BigLog& log = big_log();
  uint64_t budget = kUnlimited;
  (void)verify::verify_log(log.data, verify::Options{&budget});
  for (auto _ : state) {
    budget = 0;  // a hit walks nothing, so it needs no budget
    auto v = verify::verify_log(log.data, verify::Options{&budget});
    if (v.chain != verify::Chain::intact(log.records)) state.SkipWithError("not a hit");
  }
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One record appended per iteration; the walk must read the active file only.
void BM_AppendThenVerify(benchmark::State& state) {
  BigLog& log = big_log();
  const fs::path active = log.data / "events.log";
  uint64_t budget = kUnlimited;
  (void)verify::verify_log(log.data, verify::Options{&budget});
  uint64_t walked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string ev = ostrem_proto::to_compact_json(event(log.records));
    const Hash32 h = chain(log.head, log.records, ev).value();
    std::ofstream(active, std::ios::binary | std::ios::app)
        << record_line(log.records, log.head, h, ev);
    log.head = h;
    ++log.records;
    state.ResumeTiming();
    budget = kUnlimited;
    auto v = verify::verify_log(log.data, verify::Options{&budget});
    walked = kUnlimited - budget;
    if (v.chain != verify::Chain::intact(log.records)) state.SkipWithError("not intact");
  }
  state.counters["bytes_walked"] = static_cast<double>(walked);
  state.counters["active_bytes"] = static_cast<double>(fs::file_size(active));
}
BENCHMARK(BM_AppendThenVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ostrem_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const std::string& prefix) { return reporter.seconds(prefix); };
  const double full = find("BM_CtlVerifyFull"), dgst = find("BM_OpensslDgst");
  const double hit = find("BM_CacheHit"), inc = find("BM_AppendThenVerify");
  if (full > 0 && dgst > 0) std::printf("full verify / openssl dgst: %.2f\n", full / dgst);
  if (full > 0 && hit > 0) std::printf("full verify / cache hit: %.0f\n", full / hit);
  if (full > 0 && inc > 0) std::printf("full verify / append then verify: %.1f\n", full / inc);
  // The walk's speed beside that of a resume's digest of the active file (the append then
  // verify reads the active file again to digest it, then walks one record).
  if (full > 0 && inc > 0) {
    const double walk = static_cast<double>(big_log().bytes) / full / 1e6;
    const double digest =
        static_cast<double>(fs::file_size(big_log().data / "events.log")) / inc / 1e6;
    std::printf("walk %.0f MB/s, resume digest %.0f MB/s: %.1f times as fast\n", walk, digest,
                digest / walk);
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
