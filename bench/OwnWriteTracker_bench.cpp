// The own-write tracker under a steady load: every operation registers one write or removal
// and looks one path up, while the clock moves so that one record expires per registration and
// the number of live records stays at 1,000 or 10,000. The time per operation should not depend
// on that number; the ratio line compares the two rates (1.0: flat).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/RateReporter.h"
#include "core/sync/OwnWriteTracker.h"

namespace {

void BM_TrackerRegisterAndLookUp(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  auto clock = std::make_shared<tw::ManualClock>();
  tw::OwnWriteTracker tracker(clock);
  const double step = tracker.window() / static_cast<double>(live);
  // Paths in a folder that does not exist: lookups of removals read the disk and find nothing.
  const std::string folder = "/tmp/tw-bench-tracker-" + std::to_string(::getpid()) + "/Photos/";
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < 4 * live; ++i) {
    paths.push_back(folder + "IMG_" + std::to_string(i) + ".jpeg");
  }
  const tw::LocalStat stat{.size = 2'000'000, .mtime = 1.7e9, .inode = 42, .isDirectory = false};
  const auto record = [&](std::size_t i) {
    clock->advance(step);
    if (i % 2 == 0) {
      tracker.registerWrite(paths[i % paths.size()], stat);
    } else {
      tracker.registerRemoval(paths[i % paths.size()]);
    }
  };
  std::size_t i = 0;
  for (; i < live; ++i) record(i);
  for (auto _ : state) {
    record(i);
    // A path recorded half a window ago.
    benchmark::DoNotOptimize(tracker.isOwnWrite(paths[(i - live / 2) % paths.size()]));
    ++i;
  }
  state.counters["live_records"] = static_cast<double>(tracker.recordCount());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_TrackerRegisterAndLookUp)->Arg(1000)->Arg(10000)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tw::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double small = reporter.rate("BM_TrackerRegisterAndLookUp/1000");
  const double large = reporter.rate("BM_TrackerRegisterAndLookUp/10000");
  if (small > 0 && large > 0) {
    std::printf("ratio tracker_ops_10000_vs_1000_live_records %.3f\n", large / small);
  }
  benchmark::Shutdown();
  return 0;
}
