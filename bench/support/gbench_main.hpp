// The main of the Google Benchmark programs: the usual table, then every comparison counter
// (names starting "vs_", "x_", "speedup_", "time_ratio_" or "efficiency") as one "ratio" line
// per run, last of all. A run that reported an error fails the program (exit 1), except one
// whose message starts with "needs " — a benchmark that lacks an input file says what it needs
// and how to get it, and is skipped. The table is whatever --benchmark_format asks for; the
// summary lines follow only the console table, so JSON and CSV stay machine-readable.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quarvel::bench {

class RatioReporter final : public benchmark::BenchmarkReporter {
 public:
  explicit RatioReporter(benchmark::BenchmarkReporter& display)
      : display_(display), console_(dynamic_cast<benchmark::ConsoleReporter*>(&display) != nullptr) {}

  bool ReportContext(const Context& context) override { return display_.ReportContext(context); }
  void Finalize() override { display_.Finalize(); }

  void ReportRuns(const std::vector<Run>& runs) override {
    display_.ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        (run.error_message.rfind("needs ", 0) == 0 ? skipped_ : failed_)
            .push_back(run.benchmark_name() + ": " + run.error_message);
        continue;
      }
      for (const auto& [name, counter] : run.counters) {
        if (is_ratio(name)) ratios_.push_back({run.benchmark_name() + " " + name, counter.value});
      }
    }
  }

  int finish() const {
    std::FILE* const out = console_ ? stdout : stderr;
    for (const auto& s : skipped_) std::fprintf(out, "skipped %s\n", s.c_str());
    for (const auto& f : failed_) std::fprintf(out, "FAILED %s\n", f.c_str());
    if (console_) {
      for (const auto& [name, value] : ratios_) std::printf("ratio %-70s %10.4f\n", name.c_str(), value);
    }
    std::fflush(out);
    return failed_.empty() ? 0 : 1;
  }

 private:
  static bool is_ratio(const std::string& name) {
    for (const char* prefix : {"vs_", "x_", "speedup_", "time_ratio_", "efficiency"}) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  benchmark::BenchmarkReporter& display_;
  bool console_;
  std::vector<std::pair<std::string, double>> ratios_;
  std::vector<std::string> failed_, skipped_;
};

// `register_benchmarks` is for programs whose benchmarks depend on run-time values (shapes,
// codecs) and are registered by hand after the flags are read.
inline int run_google_benchmarks(int argc, char** argv, void (*register_benchmarks)() = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (register_benchmarks != nullptr) register_benchmarks();
  RatioReporter reporter(*benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.finish();
}

}  // namespace quarvel::bench

#define QUARVEL_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return quarvel::bench::run_google_benchmarks(argc, argv); }
