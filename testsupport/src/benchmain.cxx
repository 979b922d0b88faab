// The main of the project's Google Benchmark programs. It prints the plain
// table (counters as columns, no colour codes) that tools/bench.sh collects,
// and exits non-zero when a case reported an error, so that the failure shows
// in the list of ./run bench rather than only as a row of the table.
#include <benchmark/benchmark.h>

#include <vector>

namespace {

class ErrorNotingReporter : public benchmark::ConsoleReporter {
 public:
  ErrorNotingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) failed_ = failed_ || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  ErrorNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
