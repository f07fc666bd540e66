#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tw::bench {

// The console table, keeping the items per second of every run by its full name
// ("BM_Name/arg/min_time:…") for the ratio lines a program prints after it.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }

  // The rate of the run named `name`, or whose name goes on after it with "/"; 0 when none ran.
  double rate(const std::string& name) const {
    for (const auto& [full, value] : rates) {
      if (full == name || full.starts_with(name + "/")) return value;
    }
    return 0;
  }

  std::map<std::string, double> rates;
};

}  // namespace tw::bench
