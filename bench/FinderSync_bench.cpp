// The Finder Sync extension's status reads: a folder's aggregate over a status table of 100,000
// rows, through the status database's key range against the former substr() prefix test as
// plain prepared SQL over the same file; and one re-badge of 5,000 observed paths on disk (a
// state lookup, a stat and, for the folders, an aggregate query each).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/RateReporter.h"
#include "core/foundation/SharedDefaults.h"
#include "core/index/StatusDatabase.h"
#include "findersync-extension/FinderSync.h"
#include "platform/defaults/Defaults.h"

namespace {

namespace fs = std::filesystem;

// Every folder index stays below 1,000 and every file index below 10,000, so the zero-padded names
// built from them keep one width and no folder name is a prefix of another.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;  // 100,000 rows in all
// The observed tree is a subset of the table's paths: 50 of 100 folders and 99 of 1,000 files in
// each. Raising these above the table's counts would leave observed paths without a row.
constexpr int kObservedFolders = 50;
constexpr int kObservedFilesPerFolder = 99;  // 50 folders + 4,950 files = 5,000 paths

// The directory is created on the first call and shared by all later ones; the process id plus a
// random number keeps concurrent runs apart.
fs::path scratch() {
  static const fs::path dir = [] {
    const auto path =
        fs::temp_directory_path() / ("tw-bench-findersync-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(std::random_device{}()));
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

std::string folderPath(int folder) {
  char name[32];
  std::snprintf(name, sizeof name, "/d%03d", folder);
  return (scratch() / "tree").string() + name;
}

std::string filePath(int folder, int file) {
  char name[32];
  std::snprintf(name, sizeof name, "/f%04d.txt", file);
  return folderPath(folder) + name;
}

// The status file with its 100,000 rows (and the folders' own), made once.
const fs::path& statusFile() {
  // The static initialiser fills the table on the first call. Callers fetch the path before their
  // timed loop, so the fill is never measured.
  static const fs::path path = [] {
    const auto file = scratch() / "status.sqlite";
    tw::StatusDatabase db(file);
    constexpr std::array<tw::PathStatus, 4> states = {
        tw::PathStatus::synced, tw::PathStatus::synced, tw::PathStatus::queued,
        tw::PathStatus::syncing};
    for (int folder = 0; folder < kFolders; ++folder) {
      std::vector<tw::StatusDatabase::Entry> entries;
      entries.push_back({folderPath(folder), tw::PathStatus::synced, std::nullopt});
      for (int i = 0; i < kFilesPerFolder; ++i) {
        // The shift by folder varies the order, not the mix: folder 1 starts synced, queued,
        // syncing, synced, and every folder ends with 500 synced, 250 queued and 250 syncing
        // files.
        entries.push_back({filePath(folder, i), states[(folder + i) % states.size()], "id"});
      }
      db.setMany(entries);
    }
    return file;
  }();
  return path;
}

void BM_AggregateStatusKeyRange(benchmark::State& state) {
  tw::StatusDatabase db(statusFile());
  int folder = 0;
  for (auto _ : state) {
    // Cycling through the folders spreads the reads over the whole table. Building the path is
    // timed here and in the substr() benchmark alike.
    benchmark::DoNotOptimize(db.aggregateStatus(folderPath(folder++ % kFolders)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AggregateStatusKeyRange);

// The same question as a prefix test of substr(), which SQLite can only answer by reading every
// row; the precedence pick over the distinct states is left out (it favours this side).
void BM_AggregateStatusSubstr(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(statusFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT DISTINCT state FROM status WHERE path=? OR substr(path,1,?)=?", -1,
                     &query, nullptr);
  int folder = 0;
  for (auto _ : state) {
    const std::string path = folderPath(folder++ % kFolders);
    // The trailing slash limits the match to what lies below the folder; the folder's own row is
    // found by the equality test instead.
    const std::string prefix = path + "/";
    sqlite3_bind_text(query, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    // SQLite's substr() counts characters of text while size() counts bytes, so the prefix test
    // holds only while the two agree.
    sqlite3_bind_int64(query, 2, static_cast<sqlite3_int64>(prefix.size()));  // ASCII paths
    sqlite3_bind_text(query, 3, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
    int states = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++states;
    benchmark::DoNotOptimize(states);
    // A stepped statement refuses new bindings until it is reset, so the next folder depends on
    // this call.
    sqlite3_reset(query);
  }
  // The statement goes first, since sqlite3_close() refuses to close a connection that still has
  // one.
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AggregateStatusSubstr);

// Finder, counting the badges it is given.
class CountingController final : public tw::platform::FinderSyncController {
 public:
  void setDirectoryURLs(const std::set<std::string>&) override {}
  void setBadgeImage(const tw::platform::SymbolImage&, const std::string&,
                     const std::string&) override {}
  void setBadgeIdentifier(const std::string& identifier, const std::string&) override {
    // An empty identifier clears a badge and is not counted. Relaxed order is enough for a plain
    // total.
    if (!identifier.empty()) badges.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<std::vector<std::string>> selectedItemURLs() override { return std::nullopt; }
  std::optional<std::string> targetedURL() override { return std::nullopt; }
  bool hasSymbol(std::string_view) override { return true; }

  std::atomic<std::int64_t> badges = 0;
};

class NoOpener final : public tw::platform::UrlOpener {
 public:
  void open(const std::string&) override {}
};

void BM_RebadgeObservedPaths(benchmark::State& state) {
  // The status table holds only path strings, so the files must be created here for the stat calls
  // to find them.
  for (int folder = 0; folder < kObservedFolders; ++folder) {
    fs::create_directories(folderPath(folder));
    for (int i = 0; i < kObservedFilesPerFolder; ++i) std::ofstream(filePath(folder, i)) << "x";
  }
  auto controller = std::make_shared<CountingController>();
  tw::FinderSync extension(tw::FinderSync::Environment{
      controller, std::make_shared<NoOpener>(),
      std::make_shared<tw::DistributedNotificationCenter>(std::make_shared<tw::InotifyDispatcher>(),
                                                          scratch() / "notify"),
      tw::SharedDefaultsStore{std::make_shared<tw::platform::MemoryDefaults>(), ""}, statusFile()});
  // This round registers the paths that rebadge() later revisits, and its badges land in the same
  // counter.
  for (int folder = 0; folder < kObservedFolders; ++folder) {
    extension.beginObservingDirectory(folderPath(folder));
    for (int i = 0; i < kObservedFilesPerFolder; ++i) {
      extension.requestBadgeIdentifier(filePath(folder, i));
    }
  }
  for (auto _ : state) extension.rebadge();
  state.SetItemsProcessed(state.iterations());
  // With 9 iterations and 5,000 badges a round, the counter holds 50,000, and dividing by 10 gives
  // 5,000.
  state.counters["badges_per_rebadge"] =
      static_cast<double>(controller->badges.load()) /
      static_cast<double>(state.iterations() + 1);  // the requests' round counts as one
}
BENCHMARK(BM_RebadgeObservedPaths)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tw::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double range = reporter.rate("BM_AggregateStatusKeyRange");
  const double substr = reporter.rate("BM_AggregateStatusSubstr");
  std::printf("\n");
  // A benchmark left out by a command-line filter has rate 0; its line is skipped, which also
  // avoids dividing by zero.
  if (range > 0 && substr > 0) {
    std::printf("ratio aggregate_status_key_range_vs_substr_100000_rows %.1f\n", range / substr);
  }
  const double rebadges = reporter.rate("BM_RebadgeObservedPaths");
  // One item is one whole rebadge, so a rate of 8 per second prints as 125.00 ms.
  if (rebadges > 0) std::printf("ms rebadge_5000_observed_paths %.2f\n", 1000.0 / rebadges);
  benchmark::Shutdown();
  std::error_code ignored;
  // The error code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(scratch(), ignored);
  return 0;
}
