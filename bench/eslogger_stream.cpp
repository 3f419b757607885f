// Throughput of the logger stream reader on realistic exec messages (about 3 KB each) coming
// through a pipe from `cat`, next to the floor: the same bytes read through a pipe from `cat`
// and thrown away. The ratio of the two (the reader's messages per second over cat's) is
// printed at the end. The reader takes the bytes out of the pipe on a read-ahead thread and
// parses them on its own, the pump takes the records on a third: give it cores for them (pinned
// to two, `taskset -c 2,3 ...`, the four threads of a pass share them with cat).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/reader.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "enforcer/backend/eslogger_fixture.hpp"
#include "enforcer/backend/eslogger_stream.hpp"
#include "platform/file.hpp"
#include "platform/spawn.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = ostrem_enforcer::backend::eslogger::fixture;
using namespace ostrem_enforcer::backend;

constexpr int kMessages = 20000;

// The stream file, written once: varied pids, paths, hashes and sequence numbers.
const fs::path& stream_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / fmt::format("ostrem-bench-eslogger-{}.jsonl", getpid());
    std::string all;
    for (int i = 0; i < kMessages; ++i) {
      fx::Exec x;
      x.seq = static_cast<uint64_t>(i + 1);
      x.pid = static_cast<uint32_t>(10000 + i);
      x.version = i % 2 ? 10 : 9;
      x.target.path = fmt::format("/Applications/Tool {}.app/Contents/MacOS/tool-{}", i % 97, i);
      x.cdhash = fmt::format("\"{:040X}\"", static_cast<uint64_t>(i) * 2654435761u);
      if (i % 5 == 0) x.script = fx::Executable{fmt::format("/Users/someone/bin/job-{}.sh", i)};
      all += fx::exec_message(x);
      all += '\n';
    }
    auto fd = ostrem_platform::open_fd(p.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd || !ostrem_platform::write_all(fd->get(), all)) std::abort();
    std::atexit([] { fs::remove(stream_file()); });
    return p;
  }();
  return path;
}

ostrem_platform::ChildProcess cat_stream() {
  ostrem_platform::SpawnOptions o;
  o.program = "/bin/cat";
  o.args = {stream_file().string()};
  o.stdout_mode = ostrem_platform::Stdio::Pipe;
  auto child = ostrem_platform::ChildProcess::spawn(o);
  if (!child) std::abort();
  return std::move(*child);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One pass of the reader over the stream, with the pump's side taking every record off the
// queue: wall seconds, and the reader thread's CPU seconds.
struct ReaderPass {
  double wall = 0, reader_cpu = 0;
  bool complete = false;
};

ReaderPass reader_pass() {
  ReaderPass pass;
  auto t0 = std::chrono::steady_clock::now();
  auto child = cat_stream();
  auto [tx, rx] = exec_queue(4096);
  auto counts = std::make_shared<eslogger::Counts>();
  eslogger::OwnExecs own;
  std::thread reader([&, fd = std::move(child.stdout_pipe()), tx = std::move(tx)]() mutable {
    double c0 = thread_cpu_seconds();
    eslogger::read_events(std::move(fd), std::move(tx), counts, own);
    pass.reader_cpu = thread_cpu_seconds() - c0;
  });
  uint64_t received = 0;
  for (;;) {
    auto got = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (got.status == ExecReceiver::Status::Disconnected) break;
    if (got.status == ExecReceiver::Status::Record) ++received;
  }
  reader.join();
  (void)child.wait();
  pass.wall = seconds_since(t0);
  pass.complete =
      counts->malformed == 0 && received + counts->queue_dropped == kMessages + kMessages / 5;
  return pass;
}

// One pass of cat through a pipe into a reader that throws the bytes away: wall seconds, or a
// negative value when bytes went missing.
double cat_pass() {
  static std::vector<char> buf(256 * 1024);
  auto t0 = std::chrono::steady_clock::now();
  auto child = cat_stream();
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(child.stdout_pipe().get(), buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  (void)child.wait();
  double wall = seconds_since(t0);
  return total == fs::file_size(stream_file()) ? wall : -1;
}

void BM_StreamReader(benchmark::State& state) {
  uint64_t bytes = fs::file_size(stream_file());
  double reader_cpu = 0;
  for (auto _ : state) {
    ReaderPass pass = reader_pass();
    reader_cpu += pass.reader_cpu;
    if (!pass.complete) state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  // Messages per second of the reader thread's own CPU time (the read-ahead thread's reads not
  // counted): the figure that a loaded machine distorts least.
  state.counters["msgs_per_reader_cpu_s"] =
      static_cast<double>(state.iterations() * kMessages) / reader_cpu;
}
BENCHMARK(BM_StreamReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatThroughPipe(benchmark::State& state) {
  uint64_t bytes = fs::file_size(stream_file());
  for (auto _ : state) {
    if (cat_pass() < 0) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CatThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// One message far over the reader's limit (an argument of the given MiB) between two ordinary
// ones, written through a pipe in pieces so that the writer holds little: the reader refuses it
// as it streams past. The process's peak resident memory after the pass is the figure (run this
// benchmark alone, `--benchmark_filter=OverLong`, for it to be the reader's own).
void BM_OverLongMessagePeakMemory(benchmark::State& state) {
  const size_t arg_bytes = static_cast<size_t>(state.range(0)) << 20;
  std::string good = fx::exec_at(1, 1) + "\n";
  std::string big = fx::exec_at(2, 2);
  const std::string head = R"({"big_arg":")";
  std::string rest = R"(",)" + big.substr(1) + "\n";
  uint64_t malformed = 0, received = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    ostrem_platform::UniqueFd read_end(fds[0]);
    std::thread writer([&, w = ostrem_platform::UniqueFd(fds[1])] {
      const std::string piece(64 * 1024, 'x');
      bool ok = ostrem_platform::write_all(w.get(), good + head).has_value();
      for (size_t n = 0; ok && n < arg_bytes; n += piece.size())
        ok = ostrem_platform::write_all(w.get(), piece).has_value();
      if (ok) (void)ostrem_platform::write_all(w.get(), rest + good);
    });
    auto [tx, rx] = exec_queue(4096);
    auto counts = std::make_shared<eslogger::Counts>();
    eslogger::OwnExecs own;
    eslogger::read_events(std::move(read_end), std::move(tx), counts, own);
    writer.join();
    while (rx.recv_until(std::chrono::steady_clock::now()).status ==
           ExecReceiver::Status::Record)
      ++received;
    malformed += counts->malformed;
  }
  auto passes = static_cast<uint64_t>(state.iterations());
  if (malformed != passes || received != 2 * passes)
    state.SkipWithError("the long message was not refused, or the others were lost");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_OverLongMessagePeakMemory)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

// The parsing library's own floor: its SAX reader with a handler that keeps nothing, over the
// same bytes already in memory.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
  bool Default() { return true; }
};

void BM_LibraryFloorInMemory(benchmark::State& state) {
  auto fd = ostrem_platform::open_fd(stream_file().string(), O_RDONLY);
  std::string all = ostrem_platform::read_all(fd->get(), 1ULL << 32).value();
  for (auto _ : state) {
    rapidjson::StringStream in(all.c_str());
    rapidjson::Reader reader;
    NullHandler handler;
    int n = 0;
    while (!reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(
                          in, handler)
                .IsError())
      ++n;
    if (n != kMessages) state.SkipWithError("parse");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_LibraryFloorInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryFloorRecursiveInMemory(benchmark::State& state) {
  auto fd = ostrem_platform::open_fd(stream_file().string(), O_RDONLY);
  std::string all = ostrem_platform::read_all(fd->get(), 1ULL << 32).value();
  for (auto _ : state) {
    rapidjson::StringStream in(all.c_str());
    rapidjson::Reader reader;
    NullHandler handler;
    int n = 0;
    while (!reader.Parse<rapidjson::kParseStopWhenDoneFlag>(in, handler).IsError()) ++n;
    if (n != kMessages) state.SkipWithError("parse");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_LibraryFloorRecursiveInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The ratio: passes of the reader and of cat taken in turns, so that both meet the same load
  // on a shared machine, and the median of each.
  constexpr int kRounds = 15;
  std::vector<double> reader, cat;
  for (int i = 0; i < kRounds; ++i) {
    for (int j = 0; j < 2; ++j) {
      if ((i + j) % 2 == 0) {
        ReaderPass pass = reader_pass();
        if (!pass.complete) return fmt::print(stderr, "records lost\n"), 1;
        reader.push_back(pass.wall);
      } else {
        double wall = cat_pass();
        if (wall < 0) return fmt::print(stderr, "short read\n"), 1;
        cat.push_back(wall);
      }
    }
  }
  auto median = [](std::vector<double>& v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  double r = median(reader), c = median(cat);
  fmt::print(
      "stream reader: {:.2f}x cat through a pipe (medians of {} passes each, in turns: {:.1f} ms "
      "against {:.1f} ms for {} messages)\n",
      c / r, kRounds, r * 1e3, c * 1e3, kMessages);
  benchmark::Shutdown();
  return 0;
}
