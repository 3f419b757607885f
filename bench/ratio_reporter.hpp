#pragma once
// A console reporter that keeps each benchmark's mean real time, so that a program can print
// the ratios to its floors at the end.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace ostrem_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  // Mean seconds per iteration of the first benchmark whose name starts with `prefix`; 0 when
  // none ran.
  double seconds(const std::string& prefix) const {
    for (const auto& [name, s] : seconds_)
      if (name.starts_with(prefix)) return s;
    return 0;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace ostrem_bench
