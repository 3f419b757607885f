// The administrator's tool over large logs, each next to its floor:
//  1. learning (`from_log`: verification, then one parse per line into at most 100000 subject
//     aggregates) over 1 million events of 100000 distinct subjects, next to the verification
//     alone of the same log (target: at most 2x);
//  2. the compliance evidence of a 100 MiB log next to its verification alone (target: at most
//     2x: the tally is one more parse per line);
//  3. a search for a rare token on logs of 4, 16 and 64 archives of 8 MiB: the time stays flat
//     as the log grows (only the newest 8 MiB are read);
//  4. `learn --data` over 100000 subjects whose images were gone before they could be hashed
//     (each becomes a path rule with a risk note), next to the same log with --skip-risky,
//     which drafts nothing from them (target: at most 2x; the risky listing is linear).
//
//   cmake --preset release && cmake --build build/release && build/release/bench/bench_ctl_learn
// OSTREM_BENCH_DIR chooses where the logs go (default: the system's temporary directory).
// The same logs serve the programs too: `bench_ctl_learn --keep` leaves them and prints their
// paths, for `/usr/bin/time -v ostrem-ctl learn --data DIR` next to `ostrem-ctl verify-log`.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "ctl/baseline.hpp"
#include "ctl/compliance.hpp"
#include "ctl/learn.hpp"
#include "ctl/search.hpp"
#include "ctl/status.hpp"
#include "ctl/verify.hpp"
#include "log/record.hpp"
#include "proto/records.hpp"

namespace {

namespace fs = std::filesystem;
bool keep = false;

fs::path bench_root() {
  const char* dir = std::getenv("OSTREM_BENCH_DIR");
  fs::path root = dir != nullptr ? fs::path(dir) : fs::temp_directory_path();
  root /= "ostrem-bench-ctl-" + std::to_string(::getpid());
  fs::create_directories(root);
  return root;
}

const fs::path& root() {
  static const fs::path r = bench_root();
  return r;
}

// A verdict on one of `subjects` executables, denied by default in audit mode.
ostrem_proto::EnforcementEvent event(uint64_t i, uint64_t subjects) {
  ostrem_proto::EnforcementEvent e;
  const uint64_t s = (i * 2654435761u) % subjects;
  e.ts = 1700000000 + static_cast<int64_t>(i / 10);
  e.subject.path = "/opt/vendor/app" + std::to_string(s % 97) + "/bin/tool-" + std::to_string(s);
  char hex[65];
  std::snprintf(hex, sizeof hex, "%016llx%048d", static_cast<unsigned long long>(s), 0);
  e.subject.sha256_hex = std::string(hex, 64);
  e.decision = ostrem_proto::Decision::Deny;
  e.reason = ostrem_proto::Reason::DefaultDeny;
  e.mode = ostrem_proto::Mode::Audit;
  e.policy_version = 4;
  return e;
}

// A start of the `i`th of `subjects` short-lived executables, each gone before the daemon could
// hash it, denied by default in audit mode.
ostrem_proto::EnforcementEvent gone_event(uint64_t i, uint64_t subjects) {
  ostrem_proto::EnforcementEvent e;
  const uint64_t s = i % subjects;
  e.ts = 1700000000 + static_cast<int64_t>(i / 10);
  e.subject.path = "/opt/build/job-" + std::to_string(s % 997) + "/out/step-" + std::to_string(s);
  e.image = ostrem_proto::ImageEvidence{};
  e.image->gone = true;
  e.decision = ostrem_proto::Decision::Deny;
  e.reason = ostrem_proto::Reason::DefaultDeny;
  e.mode = ostrem_proto::Mode::Audit;
  e.policy_version = 4;
  return e;
}

using EventMaker = ostrem_proto::EnforcementEvent (*)(uint64_t i, uint64_t subjects);

// A data directory whose log holds `n` records, sealed into archives of about `archive_bytes`.
fs::path make_log(const std::string& name, uint64_t n, uint64_t subjects, uint64_t archive_bytes,
                  const std::string& rare_at_end = {}, EventMaker make = event) {
  const fs::path dir = root() / name;
  if (fs::exists(dir / "events.log")) return dir;
  fs::create_directories(dir);
  const fs::path active = dir / "events.log";
  ostrem_log::ChainState st{ostrem_log::GENESIS, 0};
  std::string buf;
  uint64_t in_segment = 0;
  auto seal = [&](bool last) {
    const fs::path p = last ? active : *ostrem_log::archive_path(active, st.seq);
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
    in_segment = 0;
  };
  for (uint64_t i = 0; i < n; ++i) {
    auto e = make(i, subjects);
    if (i + 1 == n && !rare_at_end.empty()) e.subject.path = rare_at_end;
    const std::string ev = ostrem_proto::to_compact_json(e);
    const auto h = ostrem_log::chain(st.head, st.seq, ev).value();
    const std::string line = ostrem_log::record_line(st.seq, st.head, h, ev);
    st = {h, st.seq + 1};
    if (in_segment + line.size() > archive_bytes) seal(false);
    buf += line;
    in_segment += line.size();
  }
  seal(true);
  if (keep)
    std::fprintf(stderr, "log %s: %llu records\n", dir.c_str(), static_cast<unsigned long long>(n));
  return dir;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

constexpr uint64_t kArchive = 8ull << 20;

void BM_LearnFromLog(benchmark::State& state) {
  const fs::path dir = make_log("learn-1m", 1000000, 100000, kArchive);
  for (auto _ : state) {
    auto f = ostrem_ctl::baseline::from_log(dir);
    if (!f) state.SkipWithError(f.error().one_line().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024;
}

void BM_VerifyOnly_1M(benchmark::State& state) {
  const fs::path dir = make_log("learn-1m", 1000000, 100000, kArchive);
  for (auto _ : state) benchmark::DoNotOptimize(ostrem_ctl::verify::verify_log(dir));
}

void BM_Evidence100MiB(benchmark::State& state) {
  const fs::path dir = make_log("report-100m", 330000, 5000, kArchive);
  for (auto _ : state) {
    ostrem_ctl::verify::testing::reset();
    uint64_t budget = UINT64_MAX;
    auto e = ostrem_ctl::compliance::evidence(dir, ostrem_ctl::status::Trust::host(),
                                              ostrem_ctl::verify::Options{&budget});
    if (!e) state.SkipWithError(e.error().one_line().c_str());
    benchmark::DoNotOptimize(e);
  }
}

void BM_VerifyOnly_100MiB(benchmark::State& state) {
  const fs::path dir = make_log("report-100m", 330000, 5000, kArchive);
  for (auto _ : state) benchmark::DoNotOptimize(ostrem_ctl::verify::verify_log(dir));
}

void BM_RareTokenSearch(benchmark::State& state) {
  const uint64_t archives = static_cast<uint64_t>(state.range(0));
  // About 24000 records of ~350 bytes fill one 8 MiB archive.
  const fs::path dir = make_log("search-" + std::to_string(archives), (archives + 1) * 24000, 1000,
                                kArchive, "/opt/rare/needle-xyzzy");
  ostrem_ctl::search::Filter f;
  f.text = "xyzzy";
  for (auto _ : state) {
    auto s = ostrem_ctl::search::search_events(dir, f, 100);
    if (s.events.size() != 1) state.SkipWithError("the rare token was not found");
    benchmark::DoNotOptimize(s);
  }
  state.counters["log_MiB"] = static_cast<double>((archives + 1) * kArchive) / (1 << 20);
}

// `learn --data` as the command runs it (printing aside), over 100000 vanished images.
void learn_gone(benchmark::State& state, bool skip_risky) {
  const fs::path dir = make_log("learn-gone-100k", 100000, 100000, kArchive, {}, gone_event);
  size_t printed = 0;
  for (auto _ : state) {
    auto p = ostrem_ctl::learn::from_data(dir, std::nullopt, skip_risky);
    if (!p) state.SkipWithError(p.error().one_line().c_str());
    printed = p ? p->out.size() : 0;
    benchmark::DoNotOptimize(p);
  }
  state.counters["printed_MiB"] = static_cast<double>(printed) / (1 << 20);
}

void BM_LearnGoneRisky(benchmark::State& state) { learn_gone(state, false); }
void BM_LearnGoneSkipRisky(benchmark::State& state) { learn_gone(state, true); }

BENCHMARK(BM_LearnFromLog)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifyOnly_1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Evidence100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifyOnly_100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RareTokenSearch)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LearnGoneRisky)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LearnGoneSkipRisky)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  ostrem_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    const double x = reporter.seconds(a), y = reporter.seconds(b);
    if (x > 0 && y > 0) std::printf("%s: %.2f\n", what, x / y);
  };
  ratio("learn / verify-log (1M events)", "BM_LearnFromLog", "BM_VerifyOnly_1M");
  ratio("report / verify-log (100 MiB)", "BM_Evidence100MiB", "BM_VerifyOnly_100MiB");
  ratio("learn, 100000 risky / --skip-risky", "BM_LearnGoneRisky", "BM_LearnGoneSkipRisky");
  benchmark::Shutdown();
  if (!keep) {
    std::error_code ec;
    fs::remove_all(root(), ec);
  }
  return 0;
}
