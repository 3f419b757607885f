// Authenticode digests against their bounds.
//
// BM_Digests1GiB: the digests of a 1 GiB PE-shaped file (certificate table at the end) in one
// pass. The "bound_ratio" counter is the hashing-only bound over our time: the time that two
// SHA-256 passes and one SHA-1 pass take at the rates `openssl speed -evp` measures for 64 KiB
// blocks (1.0 would mean reading costs nothing). `openssl speed` counts user CPU time, so
// "cpu_bound_ratio" sets the bound against our process CPU time, which a loaded machine does
// not inflate as it does the wall-clock time.
//
// BM_WalkUsr: the search over /usr with one hash that nothing resolves, so every regular file
// is read, against `find /usr -type f -print0 | xargs -0 cat > /dev/null` (page cache warm for
// both). The "ratio" counter is cat's time over ours (above 1: we are faster, which cannot
// be expected, since we also hash everything).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/random_file.hpp"
#include "ident/authenticode.hpp"
#include "platform/file.hpp"
#include "platform/spawn.hpp"

namespace {

namespace ac = ostrem_ident::authenticode;
using namespace std::chrono_literals;

constexpr uint64_t kFileBytes = uint64_t{1} << 30;
constexpr uint64_t kTableBytes = 16384;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 1 GiB file with a PE32+ header, pseudo-random contents and a certificate table in its last
// 16 KiB, made once.
const ostrem_bench::RandomFile& big_pe() {
  static ostrem_bench::RandomFile f(
      "big.exe", kFileBytes, [](std::vector<uint8_t>& chunk, uint64_t offset) {
        if (offset != 0) return;
        const size_t e = 0x80;
        chunk[0] = 'M';
        chunk[1] = 'Z';
        put32(chunk, 0x3C, e);
        put32(chunk, e, 0x4550);
        chunk[e + 24] = 0x0B;
        chunk[e + 25] = 0x02;
        put32(chunk, e + 84, 0x400);  // SizeOfHeaders
        put32(chunk, e + 132, 16);    // data directories
        put32(chunk, e + 136 + 32, static_cast<uint32_t>(kFileBytes - kTableBytes));
        put32(chunk, e + 136 + 36, static_cast<uint32_t>(kTableBytes));
      });
  return f;
}

std::string run(const std::string& command) {
  ostrem_platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", command};
  o.stdout_mode = ostrem_platform::Stdio::Pipe;
  auto child = ostrem_platform::ChildProcess::spawn(o);
  if (!child) std::abort();
  auto out = ostrem_platform::read_to_end_until(
      child->stdout_pipe().get(), ostrem_platform::MonotonicClock::now() + 600s, 1 << 20);
  auto st = child->wait();
  if (!st || !st->success() || !out) std::abort();
  return *out;
}

// Bytes per second of `openssl speed -evp <md>` on 64 KiB blocks (its "+F:" line).
double openssl_rate(const std::string& md) {
  const std::string out =
      run("openssl speed -mr -evp " + md + " -bytes 65536 -seconds 2 2>/dev/null");
  const size_t at = out.rfind(':');
  if (at == std::string::npos) std::abort();
  return std::stod(out.substr(at + 1));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double time_digests(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  auto fd = ostrem_platform::open_fd(path, O_RDONLY);
  if (!fd) std::abort();
  auto d = ac::digests(fd->get());
  if (!d || !d->authenticode) std::abort();
  benchmark::DoNotOptimize(d->authenticode->sha256);
  return seconds_since(start);
}

void BM_Digests1GiB(benchmark::State& state) {
  const auto& path = big_pe().path();
  const double r256 = openssl_rate("sha256");
  const double r1 = openssl_rate("sha1");
  const double bound = static_cast<double>(kFileBytes) * (2 / r256 + 1 / r1);
  time_digests(path);  // page cache warm
  double total = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds();
    const double t = time_digests(path);
    cpu += cpu_seconds() - cpu_start;
    total += t;
    state.SetIterationTime(t);
  }
  state.counters["cpu_bound_ratio"] = bound / (cpu / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["bound_s"] = bound;
  state.counters["bound_ratio"] = bound / (total / static_cast<double>(state.iterations()));
}

double time_walk() {
  ac::Digest32 nothing{};
  nothing.fill(0xA5);
  auto start = std::chrono::steady_clock::now();
  auto map = ac::resolve({"/usr"}, {nothing});
  if (!map.empty()) std::abort();
  return seconds_since(start);
}

double time_cat() {
  auto start = std::chrono::steady_clock::now();
  run("find /usr -type f -print0 | head -z -n 200000 | xargs -0 cat > /dev/null 2>&1; true");
  return seconds_since(start);
}

void BM_WalkUsr(benchmark::State& state) {
  time_walk();
  time_cat();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double a = time_walk();
    const double b = time_cat();
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  state.counters["cat_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = theirs / ours;
}

}  // namespace

BENCHMARK(BM_Digests1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkUsr)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
