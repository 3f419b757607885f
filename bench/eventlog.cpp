// Event-log costs next to their floors:
//  1. verifying a 64 MiB log of realistic records (about 300 bytes each, a few archives) next
//     to `openssl dgst -sha256` over the same files (target: at most 3x the bare hash);
//  2. `EventLog::append` next to a minimal loop that writes lines of the same size with
//     write + fsync into the same directory (target: a throughput ratio of 0.8 or better).
//
//   cmake --preset release && cmake --build build/release && build/release/bench/bench_eventlog
// OSTREM_BENCH_DIR chooses where the files go (default: the system's temporary directory).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"

#include "log/record.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"
#include "proto/records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrem_log;

fs::path bench_root() {
  const char* dir = std::getenv("OSTREM_BENCH_DIR");
  fs::path root = dir != nullptr ? fs::path(dir) : fs::temp_directory_path();
  root /= "ostrem-bench-eventlog-" + std::to_string(::getpid());
  fs::create_directories(root);
  return root;
}

const fs::path& root() {
  static const fs::path r = bench_root();
  return r;
}

// Verdicts like the daemon writes for process starts: mostly routine allows of a short path
// without evidence, every eighth one identified with its hash and modification time, every
// 24th one with a publisher too. The lines average about 340 bytes.
ostrem_proto::EnforcementEvent realistic_event(uint64_t i) {
  static const char* const kDirs[] = {"/usr/bin/", "/usr/local/bin/", "/bin/", "/usr/libexec/"};
  ostrem_proto::EnforcementEvent e;
  e.ts = 1700000000 + static_cast<int64_t>(i / 10);
  e.surface = ostrem_proto::Surface::Exec;
  e.subject.path = std::string(kDirs[i % 4]) + "tool-" + std::to_string(i % 1000);
  if (i % 8 == 0) {
    e.subject.sha256_hex = hex_lower(chain(GENESIS, i, "x").value());
    e.image = ostrem_proto::ImageEvidence{};
    e.image->mtime_ns = 1699999999123456789;
  }
  if (i % 24 == 0) e.subject.publisher = "Developer ID Application: Example Corp (AB12CD34EF)";
  e.decision = i % 7 == 0 ? ostrem_proto::Decision::Deny : ostrem_proto::Decision::Allow;
  e.reason = i % 7 == 0 ? ostrem_proto::Reason::DenyRule : ostrem_proto::Reason::DefaultAllow;
  if (i % 7 == 0) e.rule_id = "rule-" + std::to_string(i % 50);
  e.mode = ostrem_proto::Mode::Audit;
  e.policy_version = 42;
  return e;
}

constexpr uint64_t kLogBytes = 64ull << 20;
constexpr uint64_t kSegmentBytes = 16ull << 20;

struct BigLog {
  fs::path active;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  uint64_t records = 0;
  double mean_line = 0;
};

// Writes the 64 MiB log directly (no flush per record): three archives and the active file.
const BigLog& big_log() {
  static const BigLog log = [] {
    BigLog l;
    fs::path dir = root() / "verify";
    fs::create_directories(dir);
    l.active = dir / "events.log";
    Hash32 head = GENESIS;
    uint64_t seq = 0;
    std::string segment;
    auto flush = [&](const fs::path& p) {
      std::ofstream(p, std::ios::binary)
          .write(segment.data(), static_cast<std::streamsize>(segment.size()));
      l.files.push_back(p.string());
      segment.clear();
    };
    while (l.bytes < kLogBytes) {
      const std::string event = ostrem_proto::to_compact_json(realistic_event(seq));
      const Hash32 h = chain(head, seq, event).value();
      std::string line = record_line(seq, head, h, event);
      head = h;
      ++seq;
      if (segment.size() + line.size() > kSegmentBytes && l.bytes + line.size() < kLogBytes)
        flush(*archive_path(l.active, seq - 1));
      segment += line;
      l.bytes += line.size();
    }
    flush(l.active);
    l.records = seq;
    l.mean_line = static_cast<double>(l.bytes) / static_cast<double>(seq);
    return l;
  }();
  return log;
}

void BM_VerifyLog(benchmark::State& state) {
  const BigLog& log = big_log();
  for (auto _ : state) {
    auto walk = verify_log(log.active);
    if (!walk || walk->end.seq != log.records) state.SkipWithError("log does not verify");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
  state.counters["records"] = static_cast<double>(log.records);
  state.counters["mean_line"] = log.mean_line;
  state.counters["segments"] = static_cast<double>(log.files.size());
}
BENCHMARK(BM_VerifyLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_OpensslDgst(benchmark::State& state) {
  const BigLog& log = big_log();
  std::string cmd = "openssl dgst -sha256";
  for (const auto& f : log.files) cmd += " '" + f + "'";
  cmd += " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// ---- append

size_t append_line_length() {
  return record_line(1000, GENESIS, GENESIS, ostrem_proto::to_compact_json(realistic_event(1000)))
      .size();
}

void BM_Append(benchmark::State& state) {
  fs::path dir = root() / "append";
  fs::remove_all(dir);
  fs::create_directories(dir);
  EventLog log(dir / "events.log", GENESIS, 0, 8388608, std::nullopt, std::nullopt);
  uint64_t i = 0;
  for (auto _ : state) {
    if (!log.append(realistic_event(i++))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["line"] = static_cast<double>(append_line_length());
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

void BM_WriteFsyncFloor(benchmark::State& state) {
  fs::path dir = root() / "append";
  fs::create_directories(dir);
  const fs::path file = dir / "floor.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string line(append_line_length() - 1, 'x');
  line += '\n';
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0)
      state.SkipWithError("write failed");
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteFsyncFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ostrem_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const std::string& prefix) { return reporter.seconds(prefix); };
  const double verify = find("BM_VerifyLog"), dgst = find("BM_OpensslDgst");
  const double append = find("BM_Append"), floor = find("BM_WriteFsyncFloor");
  if (verify > 0 && dgst > 0)
    std::printf("verify / openssl dgst -sha256: %.2fx (target at most 3x)\n", verify / dgst);
  if (append > 0 && floor > 0)
    std::printf("append throughput / write+fsync floor: %.2f (target 0.8 or better)\n",
                floor / append);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
