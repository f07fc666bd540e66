// The local scan of a sync root with 100,000 files in 1,000 folders (warm cache), against a raw
// walk of the same tree (openat, fdopendir, readdir, fstatat and nothing else) in the same run:
// the ratio line tells what the scan's own work (byte-order sort, path keys, the maps) costs on
// top of the system calls it cannot avoid (1.0: nothing). A second tree with non-ASCII names in
// mixed case, half of them decomposed, shows the cost of the NFC and lower-case work.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/RateReporter.h"
#include "bench/RawWalk.h"
#include "core/sync/LocalScan.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr double kItems = kFolders + kFolders * kFilesPerFolder;

fs::path benchRoot() {
  return fs::temp_directory_path() / ("tw-bench-scan-" + std::to_string(::getpid()));
}

fs::path treePath(bool nonASCII) { return benchRoot() / (nonASCII ? "nonascii" : "ascii"); }

// Made once per tree; both walks of a tree read the same one.
const fs::path& tree(bool nonASCII) {
  static const auto make = [](bool wide) {
    const fs::path root = treePath(wide);
    fs::create_directories(root);
    for (int folder = 0; folder < kFolders; ++folder) {
      const std::string name = (wide ? "Ünïcödé Fötös " : "Photos ") + std::to_string(folder);
      const fs::path directory = root / name;
      fs::create_directory(directory);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        // "é" composed, or decomposed in every other name.
        const std::string accent = file % 2 ? "e\u0301" : "\u00E9";
        const std::string fileName =
            wide ? "R" + accent + "sum" + accent + " Δ " + std::to_string(file) + ".TXT"
                 : "IMG_" + std::to_string(file) + ".JPG";
        std::ofstream(directory / fileName) << "x";
      }
    }
    return root;
  };
  if (nonASCII) {
    static const fs::path wide = make(true);
    return wide;
  }
  static const fs::path ascii = make(false);
  return ascii;
}

void BM_RawWalk(benchmark::State& state) {
  const fs::path& root = tree(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(tw::bench::rawWalk(root));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}

void BM_ScanLocal(benchmark::State& state) {
  tw::SyncRoot root;
  root.localPath = tree(state.range(0) != 0).string();
  tw::ScanOptions options;
  options.settleInterval = 3;
  options.now = 0;  // every file settled
  for (auto _ : state) {
    const tw::LocalScan scan = tw::scanLocal(root, options);
    if (scan.entries.size() != static_cast<std::size_t>(kItems) || scan.incomplete) {
      state.SkipWithError("the scan missed items");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}

// Each pair back to back, the raw walk first so that both see a warm cache.
BENCHMARK(BM_RawWalk)->Arg(0)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLocal)->Arg(0)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWalk)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLocal)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tw::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* names[] = {"scan_vs_raw_walk", "scan_vs_raw_walk_nonascii"};
  for (int wide = 0; wide < 2; ++wide) {
    const std::string arg = "/" + std::to_string(wide);
    const double raw = reporter.rate("BM_RawWalk" + arg);
    const double scan = reporter.rate("BM_ScanLocal" + arg);
    if (raw > 0 && scan > 0) {
      std::printf("ratio %s %.3f\n", names[wide], scan / raw);
      std::printf("entries/s scanLocal%s %.0f (raw walk %.0f)\n", wide ? " non-ASCII" : "", scan,
                  raw);
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak-rss %.1f MiB (two trees of %.0f entries, one scan result alive at a time)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0, kItems);
  std::error_code ignored;
  fs::remove_all(benchRoot(), ignored);
  benchmark::Shutdown();
  return 0;
}
