// Path matching and evaluation costs, run by hand:
//   cmake --preset release && cmake --build build/release && build/release/bench/bench_engine
//
// 1. glob_match against glibc fnmatch(3) (FNM_PATHNAME | FNM_NOESCAPE) on typical policy
//    patterns, and on an adversarial 1024-byte pattern of 16 wildcard runs as the path doubles.
// 2. evaluate over 100000 rules of each kind, per rule, next to the floor of a bare loop that
//    compares 100000 32-byte hashes.
// 3. The policy index: one evaluation over 100000 hash rules and over a 100000-rule mix
//    against one over 10 rules, on the same rotating subjects; and the time to build it.
// A summary with the ratios follows the usual benchmark table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fnmatch.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/engine.hpp"
#include "core/policy_path.hpp"

namespace {

using ostrem_core::engine::EvalSubject;
using ostrem_core::engine::evaluate;
using ostrem_core::engine::PolicyIndex;
using ostrem_core::policy::Decision;
using ostrem_core::policy::glob_match;
using ostrem_core::policy::Match;
using ostrem_core::policy::Mode;
using ostrem_core::policy::PolicyDoc;
using ostrem_core::policy::Rule;
using ostrem_core::policy::Surface;

constexpr int kFnmatchFlags = FNM_PATHNAME | FNM_NOESCAPE;
// Also the divisor that turns a whole pass into a per-rule time in summary(), and the bound for
// the rule picked in subjects().
constexpr size_t kRules = 100000;

struct Pair {
  std::string pattern;
  std::string path;
};

// Typical rules against realistic paths; every pair is one where both matchers agree.
const std::vector<Pair>& typical() {
  // A new pair must give the same answer under both matchers, or check_agreement() ends the
  // program before anything is timed. The count may change freely, since the users of this list
  // take typical().size().
  static const std::vector<Pair> pairs = {
      {"/usr/local/bin/*", "/usr/local/bin/python3"},
      {"/usr/local/bin/*", "/usr/local/sbin/nginx"},
      {"/usr/bin/?s", "/usr/bin/ls"},
      {"/Applications/*.app/Contents/MacOS/*", "/Applications/Safari.app/Contents/MacOS/Safari"},
      {"/Applications/*.app/Contents/MacOS/*", "/Applications/Utilities/Terminal.app/x"},
      {"/Users/*/Downloads/*", "/Users/alice/Downloads/installer.pkg"},
      {"/opt/homebrew/bin/*", "/opt/homebrew/Cellar/git/2.44.0/bin/git"},
      {"C:\\Program Files\\**\\*.exe", "C:\\Program Files\\Vendor\\App\\app.exe"},
      {"C:\\Program Files\\**\\*.exe", "C:\\Program Files\\Vendor\\App\\readme.txt"},
      {"C:\\Windows\\System32\\*.exe", "C:\\Windows\\System32\\notepad.exe"},
      {"C:\\Users\\*\\AppData\\Local\\Temp\\*", "C:\\Users\\bob\\AppData\\Local\\Temp\\x.exe"},
      {"/System/Library/**", "/usr/libexec/xpcproxy"},
  };
  return pairs;
}

// 16 wildcard runs around long segments of 'a' ending in 'b'; the last segment ends in 'c'
// and never occurs, so every start in the long run of 'a' is a partial match.
std::string adversarial_pattern() {
  // The lengths add up to 1024: 1 for this '*', 14 times 68 (66 'a', 'b', '*') makes 953, then 69
  // 'a' and "c*". The runs are 1 + 14 + 1 = 16.
  std::string p = "*";
  for (int i = 0; i < 14; ++i) p += std::string(66, 'a') + "b*";
  p += std::string(1024 - p.size() - 2, 'a') + "c*";
  return p;
}

std::string adversarial_path(size_t n) {
  std::string s;
  // These 14 segments take 14 * 67 = 938 bytes, so n must be at least that or the resize cuts into
  // them. At n = 1024 the tail is 86 'a'. The path has no '/', so a single wildcard may span any
  // stretch of it.
  for (int i = 0; i < 14; ++i) s += std::string(66, 'a') + "b";
  s.resize(n, 'a');
  return s;
}

void check_agreement() {
  auto agree = [](const std::string& pattern, const std::string& path) {
    const bool ours = glob_match(pattern, path);
    // fnmatch returns 0 for a match; a mismatch and an error both count as no match here.
    const bool theirs = fnmatch(pattern.c_str(), path.c_str(), kFnmatchFlags) == 0;
    if (ours != theirs) {
      fmt::print(stderr, "matchers disagree on {} vs {}\n", pattern, path);
      std::exit(1);
    }
  };
  for (const auto& p : typical()) agree(p.pattern, p.path);
  const std::string pattern = adversarial_pattern();
  // Guards the length arithmetic in adversarial_pattern(), as the summary prints 1024 as a fixed
  // figure.
  if (pattern.size() != 1024) std::abort();
  // The same six sizes that the adversarial benchmarks time and summary() looks up; change the
  // three places together.
  for (size_t n = 1024; n <= 32768; n *= 2) agree(pattern, adversarial_path(n));
}

void BM_TypicalGlobMatch(benchmark::State& state) {
  for (auto _ : state) {
    // One iteration covers the whole list, so the reported time is for all pairs, and summary()
    // divides it by their number.
    for (const auto& p : typical()) benchmark::DoNotOptimize(glob_match(p.pattern, p.path));
  }
  state.SetItemsProcessed(state.iterations() * typical().size());
}
BENCHMARK(BM_TypicalGlobMatch);

void BM_TypicalFnmatch(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : typical()) {
      benchmark::DoNotOptimize(fnmatch(p.pattern.c_str(), p.path.c_str(), kFnmatchFlags));
    }
  }
  state.SetItemsProcessed(state.iterations() * typical().size());
}
BENCHMARK(BM_TypicalFnmatch);

void BM_AdversarialGlobMatch(benchmark::State& state) {
  const std::string pattern = adversarial_pattern();
  const std::string path = adversarial_path(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(glob_match(pattern, path));
}
// Each size is reported under its own name, such as BM_AdversarialGlobMatch/2048, which is the key
// summary() builds for its growth table.
BENCHMARK(BM_AdversarialGlobMatch)->RangeMultiplier(2)->Range(1024, 32768);

void BM_AdversarialFnmatch(benchmark::State& state) {
  const std::string pattern = adversarial_pattern();
  const std::string path = adversarial_path(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(fnmatch(pattern.c_str(), path.c_str(), kFnmatchFlags));
  }
}
BENCHMARK(BM_AdversarialFnmatch)->RangeMultiplier(2)->Range(1024, 32768);

using Hash = std::array<uint8_t, 32>;

Hash random_hash(std::mt19937_64& rng) {
  Hash h;
  // Takes exactly four draws from rng. The seeds shared between benchmarks rely on this count to
  // reproduce the same digests. The step of 8 fits because 32 is a multiple of it.
  for (size_t i = 0; i < h.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(h.data() + i, &v, 8);
  }
  return h;
}

std::string random_publisher(std::mt19937_64& rng) {
  static const char* const kVendors[] = {"Apple",      "Microsoft Corporation", "Google LLC",
                                         "Adobe Inc.", "Mozilla Corporation",   "Zoom Video"};
  // One draw supplies all three parts. The mask keeps 40 bits, which is exactly the ten hex digits
  // of the format.
  const uint64_t v = rng();
  return fmt::format("Developer ID Application: {} {} ({:010X})", kVendors[v % 6], v % 997,
                     (v >> 20) & 0xFFFFFFFFFF);
}

std::string random_pattern(std::mt19937_64& rng) {
  // The low part of the draw gives the number and bits 32 and 33 the shape. subjects() numbers its
  // paths from the same range of 100000, which is what lets some of them meet a rule.
  const uint64_t v = rng(), n = v % 100000;
  switch ((v >> 32) % 4) {
    case 0:
      return fmt::format("/usr/local/bin/tool{}", n);
    case 1:
      return fmt::format("/Applications/App{}.app/Contents/MacOS/*", n);
    case 2:
      return fmt::format("C:\\Program Files\\Vendor{}\\**\\*.exe", n);
    default:
      return fmt::format("/opt/vendor{}/bin/*", n);
  }
}

// Realistic is only a request to policy_of(), which resolves it to one of the other three for each
// rule.
enum class Mix { Hash, Publisher, Path, Realistic };

// 100000 allow rules of one kind, or the realistic mix: 60% hash, 20% publisher, 20% path.
const PolicyDoc& policy_of(Mix mix) {
  // A map keeps its nodes in place, so references handed out earlier stay valid when another mix
  // is added. Each policy is built on first use, with no lock around the filling.
  static std::map<Mix, PolicyDoc> cache;
  auto [it, fresh] = cache.try_emplace(mix);
  if (!fresh) return it->second;
  PolicyDoc& doc = it->second;
  doc.policy_id = "bench";
  doc.mode = Mode::Enforce;
  doc.default_decision = Decision::Deny;
  // The fixed seed makes the policy the same in every run. BM_HashCompareFloor uses it too, to get
  // the same digests.
  std::mt19937_64 rng(42);
  doc.rules.reserve(kRules);
  for (size_t i = 0; i < kRules; ++i) {
    Mix kind = mix;
    if (mix == Mix::Realistic)
      kind = i % 5 < 3 ? Mix::Hash : i % 5 == 3 ? Mix::Publisher : Mix::Path;
    Rule r;
    r.id = fmt::format("rule-{:06}", i);
    // Rules 7, 57, 107 and so on deny, 2000 in all. In the realistic mix these are all hash rules,
    // because 7 % 5 is 2.
    r.action = i % 50 == 7 ? Decision::Deny : Decision::Allow;
    r.surface = Surface::Exec;
    r.match = kind == Mix::Hash        ? Match::of_hash(random_hash(rng))
              : kind == Mix::Publisher ? Match::of_publisher(random_publisher(rng))
                                       : Match::of_path(random_pattern(rng));
    doc.rules.push_back(std::move(r));
  }
  return doc;
}

// A subject that no rule matches, so every rule is tested in full.
void run_evaluate(benchmark::State& state, Mix mix) {
  const PolicyDoc& doc = policy_of(mix);
  // A seed other than the policy's 42 keeps this digest out of the rules. The path below misses as
  // well: the /Applications patterns want "App" and a number where it has "Safari".
  std::mt19937_64 rng(7);
  const Hash hash = random_hash(rng);
  const std::string publisher = "Developer ID Application: Mozilla Corporation 9 (00DEADBEEF)";
  EvalSubject subject;
  subject.path = "/Applications/Safari.app/Contents/MacOS/Safari";
  subject.sha256 = hash;
  subject.publisher = publisher;
  subject.publisher_verified = true;
  for (auto _ : state) benchmark::DoNotOptimize(evaluate(doc, subject));
  // Items are rules here, not evaluations, so the rate column reads as rules per second.
  state.SetItemsProcessed(state.iterations() * kRules);
}

// summary() finds these benchmarks by function name, so a renamed one would read as 0 there.
void BM_EvaluateHashRules(benchmark::State& state) { run_evaluate(state, Mix::Hash); }
void BM_EvaluatePublisherRules(benchmark::State& state) { run_evaluate(state, Mix::Publisher); }
void BM_EvaluatePathRules(benchmark::State& state) { run_evaluate(state, Mix::Path); }
void BM_EvaluateRealisticMix(benchmark::State& state) { run_evaluate(state, Mix::Realistic); }
BENCHMARK(BM_EvaluateHashRules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvaluatePublisherRules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvaluatePathRules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvaluateRealisticMix)->Unit(benchmark::kMicrosecond);

// The floor: a bare loop over 100000 contiguous 32-byte hashes.
void BM_HashCompareFloor(benchmark::State& state) {
  // Seed 42 yields the digests of policy_of(Mix::Hash) in the same order, and seed 7 the probe of
  // run_evaluate(). The hash benchmarks therefore differ in layout and logic, not in data.
  std::mt19937_64 rng(42);
  std::vector<Hash> hashes(kRules);
  for (auto& h : hashes) h = random_hash(rng);
  std::mt19937_64 other(7);
  const Hash probe = random_hash(other);
  for (auto _ : state) {
    size_t hits = 0;
    // Adds 0 or 1 without leaving the loop early, so every pass reads the full 3.2 MB of hashes.
    for (const auto& h : hashes) hits += std::memcmp(h.data(), probe.data(), 32) == 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_HashCompareFloor)->Unit(benchmark::kMicrosecond);

// The same bare loop over the hashes inside the 100000 rules of a policy: the floor that the
// rule layout itself sets.
void BM_RuleHashLoopFloor(benchmark::State& state) {
  const PolicyDoc& doc = policy_of(Mix::Hash);
  std::mt19937_64 other(7);
  const Hash probe = random_hash(other);
  for (auto _ : state) {
    size_t hits = 0;
    // Same digests and probe as in BM_HashCompareFloor, but the loop steps by sizeof(Rule) instead
    // of 32 bytes; summary() prints the quotient of the two as the cost of the layout.
    for (const auto& r : doc.rules) hits += std::memcmp(r.match.hash.data(), probe.data(), 32) == 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_RuleHashLoopFloor)->Unit(benchmark::kMicrosecond);

// The first 10 rules of the realistic mix: 6 hash, 2 publisher, 2 path.
const PolicyDoc& ten_rules() {
  static const PolicyDoc doc = [] {
    // Copies the whole mix and then cuts it, once. Rule 7 is among those kept, so the ten include
    // one deny rule.
    PolicyDoc d = policy_of(Mix::Realistic);
    d.rules.resize(10);
    return d;
  }();
  return doc;
}

// 4096 subjects of realistic shape: half of them with the digest of a rule of the mix, paths
// of the shapes the path rules cover (a few of them matching), verified publishers.
struct Subjects {
  // The vectors run in parallel: all[i] is built from hashes[i], paths[i] and publishers[i].
  std::vector<Hash> hashes;
  std::vector<std::string> paths;
  std::vector<std::string> publishers;
  std::vector<EvalSubject> all;
};

const Subjects& subjects() {
  static const Subjects s = [] {
    constexpr size_t kCount = 4096;
    const PolicyDoc& mix = policy_of(Mix::Realistic);
    std::mt19937_64 rng(11);
    Subjects out;
    out.hashes.reserve(kCount);
    out.paths.reserve(kCount);
    out.publishers.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      const uint64_t v = rng(), n = v % 100000;
      // An even draw picks a rule of the mix, but only 3 rules in 5 carry a hash; the rest fall
      // back to a random digest. About 30% of the subjects therefore end up with a digest from the
      // mix.
      if (v % 2 == 0) {
        const Rule& r = mix.rules[(v >> 8) % kRules];
        out.hashes.push_back(r.match.kind == Match::Kind::Hash ? r.match.hash : random_hash(rng));
      } else {
        out.hashes.push_back(random_hash(rng));
      }
      // Four cases in five follow a shape of random_pattern(). The mix has about 5000 path rules
      // of each shape over 100000 numbers, so about one such subject in 20 shares its number with
      // a rule.
      switch ((v >> 40) % 5) {
        case 0:
          out.paths.push_back(fmt::format("/usr/local/bin/tool{}", n));
          break;
        case 1:
          out.paths.push_back(fmt::format("/Applications/App{}.app/Contents/MacOS/App{}", n, n));
          break;
        case 2:
          out.paths.push_back(fmt::format("C:\\Program Files\\Vendor{}\\bin\\app.exe", n));
          break;
        case 3:
          out.paths.push_back(fmt::format("/opt/vendor{}/bin/tool", n));
          break;
        default:
          out.paths.push_back("/Applications/Safari.app/Contents/MacOS/Safari");
          break;
      }
      out.publishers.push_back(random_publisher(rng));
    }
    // Runs once the three vectors are full, so no later push_back can move an element that a
    // subject was built from. Returning out keeps the vectors' elements where they are.
    for (size_t i = 0; i < kCount; ++i) {
      EvalSubject subject;
      subject.path = out.paths[i];
      subject.sha256 = out.hashes[i];
      subject.publisher = out.publishers[i];
      subject.publisher_verified = true;
      out.all.push_back(subject);
    }
    return out;
  }();
  return s;
}

// One evaluation per iteration through the index, the subject rotating.
void run_indexed(benchmark::State& state, const PolicyDoc& doc) {
  // Built before the loop, so its cost stays out of the time per evaluation;
  // BM_IndexBuildRealisticMix measures it.
  const PolicyIndex index(doc);
  const std::vector<EvalSubject>& all = subjects().all;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.evaluate(all[i]));
    // Moving on each time keeps one subject's cached data and branch history from deciding the
    // result.
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IndexedTenRules(benchmark::State& state) { run_indexed(state, ten_rules()); }
// Some subjects hit a digest here too. Both policies start from seed 42, and ten rules of the mix
// use 6 * 4 + 4 = 28 draws, so its rule 10 gets the digest of hash rule 7. Half of the mix's
// digests recur this way.
void BM_IndexedHashRules(benchmark::State& state) { run_indexed(state, policy_of(Mix::Hash)); }
void BM_IndexedPublisherRules(benchmark::State& state) {
  run_indexed(state, policy_of(Mix::Publisher));
}
void BM_IndexedPathRules(benchmark::State& state) { run_indexed(state, policy_of(Mix::Path)); }
void BM_IndexedRealisticMix(benchmark::State& state) {
  run_indexed(state, policy_of(Mix::Realistic));
}
BENCHMARK(BM_IndexedTenRules);
BENCHMARK(BM_IndexedHashRules);
BENCHMARK(BM_IndexedPublisherRules);
BENCHMARK(BM_IndexedPathRules);
BENCHMARK(BM_IndexedRealisticMix);

// The linear pass over the same 10 rules and subjects, for scale.
void BM_LinearTenRules(benchmark::State& state) {
  const PolicyDoc& doc = ten_rules();
  const std::vector<EvalSubject>& all = subjects().all;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluate(doc, all[i]));
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinearTenRules);

void BM_IndexBuildRealisticMix(benchmark::State& state) {
  const PolicyDoc& doc = policy_of(Mix::Realistic);
  for (auto _ : state) {
    // The index is destroyed at the end of each iteration, so the time covers teardown as well as
    // the build.
    const PolicyIndex index(doc);
    benchmark::DoNotOptimize(&index);
  }
}
BENCHMARK(BM_IndexBuildRealisticMix)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration in nanoseconds for the summary: the lowest of its
// repetitions (--benchmark_repetitions), the least disturbed by other load on the machine.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions the library also reports mean, median and the like as runs; those must
      // not enter the minimum.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // Joins function name and arguments only, as in BM_AdversarialFnmatch/2048, so that options
      // which extend the printed name don't change the key.
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      // The adjusted time is per iteration in the benchmark's own unit. A run of 250 us gives 250
      // / 1e6 * 1e9 = 250000 ns.
      const double ns =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
      auto [it, fresh] = ns_.try_emplace(name, ns);
      if (!fresh) it->second = std::min(it->second, ns);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    // A benchmark that did not run, for instance because of --benchmark_filter, yields 0; a ratio
    // over it then prints as inf or nan.
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

void summary(const Collector& c) {
  const double pairs = static_cast<double>(typical().size());
  const double g = c.ns("BM_TypicalGlobMatch") / pairs, f = c.ns("BM_TypicalFnmatch") / pairs;
  fmt::print(
      "\ntypical inputs ({} pairs): glob_match {:.1f} ns, fnmatch {:.1f} ns per pair; "
      "fnmatch/glob_match = {:.2f}\n",
      typical().size(), g, f, f / g);
  fmt::print("adversarial (1024-byte pattern, 16 wildcard runs), time per call and growth:\n");
  fmt::print("  {:>6}  {:>12} {:>7}  {:>12} {:>7}\n", "path", "glob_match", "x", "fnmatch", "x");
  // Zero marks that there is no previous size, which leaves the growth column blank in the first
  // row. As the path doubles, linear cost shows as about 2 and quadratic cost as about 4.
  double pg = 0, pf = 0;
  for (size_t n = 1024; n <= 32768; n *= 2) {
    const double tg = c.ns(fmt::format("BM_AdversarialGlobMatch/{}", n));
    const double tf = c.ns(fmt::format("BM_AdversarialFnmatch/{}", n));
    fmt::print("  {:>6}  {:>9.0f} ns {:>7}  {:>9.0f} ns {:>7}\n", n, tg,
               pg > 0 ? fmt::format("{:.2f}", tg / pg) : "", tf,
               pf > 0 ? fmt::format("{:.2f}", tf / pf) : "");
    pg = tg;
    pf = tf;
  }
  const double floor = c.ns("BM_HashCompareFloor") / kRules;
  const double layout = c.ns("BM_RuleHashLoopFloor") / kRules;
  fmt::print(
      "evaluate over {} rules, per rule (floor: bare loop over 32-byte hashes {:.2f} ns; "
      "the same loop over the hashes inside the rules {:.2f} ns = {:.2f}x; a rule is {} "
      "bytes):\n",
      kRules, floor, layout, layout / floor, sizeof(Rule));
  for (const char* kind : {"Hash", "Publisher", "Path", "RealisticMix"}) {
    // The mix benchmark has no "Rules" suffix, unlike the other three. One iteration passes over
    // the whole policy, hence the division by kRules.
    const double t = c.ns(fmt::format("BM_Evaluate{}{}", kind,
                                      std::string(kind) == "RealisticMix" ? "" : "Rules")) /
                     kRules;
    fmt::print("  {:<13} {:8.2f} ns  {:6.2f}x floor\n", kind, t, t / floor);
  }
  const double ten = c.ns("BM_IndexedTenRules");
  fmt::print(
      "through the index, per evaluation on rotating subjects (10 rules: {:.1f} ns; the linear "
      "pass over them: {:.1f} ns):\n",
      ten, c.ns("BM_LinearTenRules"));
  for (const char* kind : {"HashRules", "PublisherRules", "PathRules", "RealisticMix"}) {
    // Already the time of one evaluation, so unlike the linear figures it is not divided by the
    // rule count.
    const double t = c.ns(fmt::format("BM_Indexed{}", kind));
    fmt::print("  {} {:<14} {:8.1f} ns  {:5.2f}x 10 rules\n", kRules, kind, t, t / ten);
  }
  fmt::print("index build for the {}-rule mix: {:.1f} ms\n", kRules,
             c.ns("BM_IndexBuildRealisticMix") / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, because timings of two matchers that give different answers could not be
  // compared.
  check_agreement();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so a mistyped one is still there and ends the
  // program before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // Needs the times that the collector gathered during the run above.
  summary(collector);
  benchmark::Shutdown();
  return 0;
}
