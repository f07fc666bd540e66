// The reconcile pass of the folder sync engine on large roots, against bounds measured in the
// same run. The service is signed in on the local test server; the engine is never started, so
// nothing but the measured pass touches the roots, and the transfer queue only stores rows.
//
// - Steady state: a root of 100,000 files in 10,000 folders in full agreement (index items
//   written in one batch, sync bases and files made here). One pass against a raw walk of the
//   same tree (goal: ratio at least 0.25, a pass costing at most four walks), with its time
//   split into the scan, the reads of the index and the queue, the status writes (each timed
//   on its own, the same work the pass does) and the decisions (what is left), and the peak
//   resident memory during a pass (goal: under 150 MiB).
// - First pass: an empty local folder whose cloud folder holds 100,000 files in 10,000 folders.
//   Downloads enqueued per second against prepared inserts of the same rows in one transaction
//   of a fresh index; the next pass, with every row pending, must enqueue nothing.
// - Growth: the local deletion of a folder of N subfolders (one trash call, nothing below it
//   visited) and the local rename of a folder of N files (one server call, one base move), at
//   N = 1,000 and 10,000. Linear growth gives a ratio t(10,000) / (10 · t(1,000)) of 1.
//
// Prints the Google Benchmark table, then "ratio <name> <value>" lines and the figures behind
// them. Built and run only by scripts/bench.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "bench/RateReporter.h"
#include "bench/RawWalk.h"
#include "core/api/testing/DevServerControl.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/UUID.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/TarnwellService.h"
#include "core/sync/LocalScan.h"
#include "core/sync/ReconcilePass.h"
#include "core/sync/SyncEngine.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferQueue.h"
#include "devserver/testing/DevServerProcess.h"
#include "platform/defaults/Defaults.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;

constexpr int kFolders = 10000;
constexpr int kFilesPerFolder = 10;
constexpr int kTreeFiles = kFolders * kFilesPerFolder;
constexpr double kTreeItems = kFolders + kTreeFiles;
constexpr int kGrowthSizes[] = {1000, 10000};

struct Setup {
  fs::path dir;
  std::unique_ptr<tw::testing::DevServerProcess> server;
  std::shared_ptr<TarnwellService> service;
  std::shared_ptr<StatusDatabase> status;
  std::shared_ptr<SyncEngine> engine;
  SyncRoot steady;
  SyncRoot first;
  std::map<int, SyncRoot> growth;  // by N
};

Setup& setup() {
  static Setup s;
  return s;
}

int serverRequests() {
  return tw::testing::DevServerControl(setup().server->baseUrl()).countRequests("/v1");
}

double seconds(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string numbered(const char* prefix, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%05d", prefix, n);
  return text;
}

IndexItem folderItem(const std::string& name, const std::string& parentId) {
  IndexItem item;
  item.id = randomUUIDString();
  item.isFolder = true;
  item.parentId = parentId;
  item.name = name;
  item.version = 1;
  item.metaEnc = Bytes(64, 1);
  return item;
}

IndexItem fileItem(const std::string& name, const std::string& parentId) {
  IndexItem item = folderItem(name, parentId);
  item.isFolder = false;
  item.size = 1;
  item.sha256 = std::string(64, 'a');
  return item;
}

// An item of a made tree with its path below the root (names are lower case, so the path is
// its own key).
struct TreeEntry {
  std::string rel;
  IndexItem item;
};

// Writes `entries`' items into the index in one batch.
void writeItems(const std::vector<TreeEntry>& entries) {
  setup().service->index()->writeBatch([&](LocalIndex::Batch& batch) {
    for (const auto& entry : entries) batch.upsert(entry.item);
  });
}

// The cloud side of the big tree: `kFolders` folders of `kFilesPerFolder` files below
// `parentId`, in the index only.
std::vector<TreeEntry> bigTree(const std::string& parentId) {
  std::vector<TreeEntry> entries;
  entries.reserve(static_cast<std::size_t>(kTreeItems));
  for (int f = 0; f < kFolders; ++f) {
    const std::string folderName = numbered("folder ", f);
    entries.push_back({folderName, folderItem(folderName, parentId)});
    const std::string folderId = entries.back().item.id;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string name = numbered("file ", i) + ".txt";
      entries.push_back({folderName + "/" + name, fileItem(name, folderId)});
    }
  }
  return entries;
}

// Makes each entry on disk below `root` (files of one byte) and binds it with a sync base,
// as a pass would have left them.
void makeLocalAndBases(const SyncRoot& root, const std::vector<TreeEntry>& entries) {
  LocalIndex& index = *setup().service->index();
  for (const auto& entry : entries) {
    const fs::path path = fs::path(root.localPath) / entry.rel;
    if (entry.item.isFolder) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "x";
    }
    const auto stat = LocalStat::of(path.string());
    if (!stat) throw std::runtime_error("cannot stat " + path.string());
    index.setBase(root.id, {.relPath = entry.rel,
                            .itemId = entry.item.id,
                            .isFolder = entry.item.isFolder,
                            .version = entry.item.version,
                            .localSize = entry.item.isFolder ? 0 : stat->size,
                            .localMtime = entry.item.isFolder ? 0 : stat->mtime,
                            .inode = stat->inode,
                            .sha256 = entry.item.sha256});
  }
}

SyncRoot addRoot(const std::string& name) {
  const fs::path folder = setup().dir / "roots" / name;
  fs::create_directories(folder);
  return setup().engine->addRoot(folder);
}

bool pass(const SyncRoot& root) { return reconcile(*setup().engine, root, std::stop_token()); }

std::size_t syncRows(const SyncRoot& root) {
  return setup().service->queue()->syncTransferStates(root.id).size();
}

void prepare() {
  Setup& s = setup();
  s.dir = fs::temp_directory_path() / ("tw-bench-reconcile-" + std::to_string(::getpid()));
  fs::remove_all(s.dir);
  fs::create_directories(s.dir);
  // Whatever a pass would send to the user's Trash stays in the bench's folder.
  ::setenv("XDG_DATA_HOME", (s.dir / "data").c_str(), 1);
  SharedContainer::setOverrideURL(s.dir / "container");
  s.server = std::make_unique<tw::testing::DevServerProcess>(tw::testing::DevServerProcess::Options{
      {"--data", (s.dir / "server").string()}, std::chrono::milliseconds(30000)});

  TarnwellService::Options options;
  options.client.lockDirectory = s.dir / "locks";
  s.service = TarnwellService::create(
      TWConfiguration(*URL::parse(s.server->baseUrl()), std::nullopt, std::nullopt, "group.bench"),
      nullptr, s.dir / "index.sqlite", KeychainStore::inMemory(), nullptr, std::move(options));
  s.service->signUp("bench+" + randomUUIDString() + "@example.com", "correct horse battery staple",
                    std::nullopt, "Bench");
  s.status = std::make_shared<StatusDatabase>(s.dir / "status.sqlite");

  SyncEngine::Options engineOptions;
  const auto dispatcher = std::make_shared<InotifyDispatcher>();
  engineOptions.dispatcher = dispatcher;
  engineOptions.notifications =
      std::make_shared<DistributedNotificationCenter>(dispatcher, s.dir / "notify");
  engineOptions.defaults = SharedDefaultsStore{std::make_shared<platform::MemoryDefaults>(), ""};
  // No settle time: every file made by the bench is taken at once.
  s.engine = SyncEngine::create(s.service, s.status, 0, std::move(engineOptions));

  std::fprintf(stderr, "making the trees…\n");
  s.steady = addRoot("steady");
  {
    const auto tree = bigTree(s.steady.remoteFolderId);
    writeItems(tree);
    makeLocalAndBases(s.steady, tree);
  }
  s.first = addRoot("first");
  writeItems(bigTree(s.first.remoteFolderId));
  for (const int n : kGrowthSizes) s.growth[n] = addRoot("growth " + std::to_string(n));
}

// --- Steady state ---------------------------------------------------------------------------

void BM_RawWalk(benchmark::State& state) {
  const fs::path root = setup().steady.localPath;
  for (auto _ : state) {
    if (bench::rawWalk(root) != static_cast<std::size_t>(kTreeItems)) {
      state.SkipWithError("the walk missed items");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTreeItems));
}

// The resident set's high-water mark, in MiB; with `reset`, brought down to the current size
// first (Linux's clear_refs).
double peakResidentMiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double passPeakMiB = 0;
double residentBeforePassMiB = 0;

void BM_SteadyPass(benchmark::State& state) {
  const SyncRoot& root = setup().steady;
  ::malloc_trim(0);  // what the setup freed leaves the resident set before it is measured
  residentBeforePassMiB = peakResidentMiB(true);
  for (auto _ : state) {
    if (pass(root) || syncRows(root) != 0) {
      state.SkipWithError("the steady tree is not in agreement");
      break;
    }
    passPeakMiB = std::max(passPeakMiB, peakResidentMiB(false));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTreeItems));
}

void BM_SteadyScan(benchmark::State& state) {
  ScanOptions options;
  options.now = setup().engine->clock()->now().secondsSince1970;
  for (auto _ : state) benchmark::DoNotOptimize(scanLocal(setup().steady, options));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTreeItems));
}

// What a pass reads of the queue and the index before it decides.
void BM_SteadyIndexReads(benchmark::State& state) {
  const SyncRoot& root = setup().steady;
  const auto& service = setup().service;
  for (auto _ : state) {
    benchmark::DoNotOptimize(service->queue()->syncTransferStates(root.id));
    benchmark::DoNotOptimize(service->index()->checkedBaseEntries(root.id));
    benchmark::DoNotOptimize(service->index()->checkedDescendants(root.remoteFolderId));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTreeItems));
}

// The status rows a steady pass writes: one per item, in one transaction.
void BM_SteadyStatusWrites(benchmark::State& state) {
  const SyncRoot& root = setup().steady;
  std::vector<StatusDatabase::Entry> rows;
  for (auto& entry : setup().service->index()->checkedDescendants(root.remoteFolderId)) {
    rows.push_back(
        {root.localPath + "/" + entry.relativePath, PathStatus::synced, std::move(entry.item.id)});
  }
  for (auto _ : state) {
    setup().status->set(PathStatus::synced, root.localPath, root.remoteFolderId);
    setup().status->setMany(rows);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTreeItems));
}

// --- First pass -------------------------------------------------------------------------------

double secondPassSeconds = 0;
std::int64_t secondPassNewRows = -1;

void BM_FirstPass(benchmark::State& state) {
  const SyncRoot& root = setup().first;
  for (auto _ : state) {
    pass(root);
    state.PauseTiming();
    const std::size_t queued = syncRows(root);
    if (queued != static_cast<std::size_t>(kTreeFiles)) {
      state.SkipWithError(
          ("the first pass queued " + std::to_string(queued) + " downloads").c_str());
    }
    secondPassSeconds = seconds([&] { pass(root); });
    secondPassNewRows =
        static_cast<std::int64_t>(syncRows(root)) - static_cast<std::int64_t>(queued);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTreeFiles);
}

struct SQLiteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, SQLiteCloser>;

Database openDatabase(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw std::runtime_error("cannot open " + path.string());
  }
  return Database(db);
}

void execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

// The transfer rows the first pass stored, inserted again with one prepared statement in one
// transaction into a fresh index of the same schema.
void BM_RawTransferInserts(benchmark::State& state) {
  constexpr const char* kColumns =
      "id,kind,state,payload,attempts,next_attempt,last_error,progress,total,created_at,title,"
      "dedupe_key";
  const Database source = openDatabase(setup().service->index()->url());
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(source.get(), (std::string("SELECT ") + kColumns + " FROM transfers").c_str(),
                     -1, &select, nullptr);
  std::vector<std::vector<sqlite3_value*>> rows;
  while (sqlite3_step(select) == SQLITE_ROW) {
    std::vector<sqlite3_value*> row;
    for (int column = 0; column < 12; ++column) {
      row.push_back(sqlite3_value_dup(sqlite3_column_value(select, column)));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(select);

  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = setup().dir / ("raw-" + std::to_string(run++) + ".sqlite");
    { LocalIndex fresh(path); }  // the schema
    const Database db = openDatabase(path);
    execute(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
    state.ResumeTiming();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db.get(),
        (std::string("INSERT INTO transfers(") + kColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?)")
            .c_str(),
        -1, &insert, nullptr);
    execute(db.get(), "BEGIN IMMEDIATE");
    for (const auto& row : rows) {
      for (int column = 0; column < 12; ++column)
        sqlite3_bind_value(insert, column + 1, row[column]);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db.get()));
      sqlite3_reset(insert);
    }
    execute(db.get(), "COMMIT");
    sqlite3_finalize(insert);
  }
  for (auto& row : rows) {
    for (sqlite3_value* value : row) sqlite3_value_free(value);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}

// --- Growth -----------------------------------------------------------------------------------

// The base of a folder that is gone from disk.
LocalIndex::BaseEntry folderBase(const std::string& rel, const std::string& itemId) {
  return {.relPath = rel,
          .itemId = itemId,
          .isFolder = true,
          .version = 0,
          .localSize = 0,
          .localMtime = 0,
          .inode = 0,
          .sha256 = std::nullopt};
}

std::map<int, int> deleteCalls;  // server requests of the last deletion pass, by N
std::map<int, int> renameCalls;

// Each run: a cloud folder of N subfolders (the folder on the server, the subfolders in the
// index), bound by bases and gone from disk; the pass trashes the folder alone.
void BM_DeleteFolder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const SyncRoot& root = setup().growth.at(n);
  const auto& service = setup().service;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "deleted " + std::to_string(run++);
    const IndexItem folder = service->createFolder(name, root.remoteFolderId, randomUUIDString());
    std::vector<TreeEntry> below;
    for (int i = 0; i < n; ++i) {
      const std::string child = numbered("sub ", i);
      below.push_back({name + "/" + child, folderItem(child, folder.id)});
    }
    writeItems(below);
    LocalIndex& index = *service->index();
    index.setBase(root.id, folderBase(name, folder.id));
    for (const auto& entry : below) index.setBase(root.id, folderBase(entry.rel, entry.item.id));
    const int before = serverRequests();
    state.ResumeTiming();
    pass(root);
    state.PauseTiming();
    deleteCalls[n] = serverRequests() - before;
    if (index.baseEntries(root.id).size() > 1) state.SkipWithError("bases left after the deletion");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A folder of N files on disk, in the index and in the bases, its folder on the server; each
// run renames it on disk and the pass renames it in the cloud.
void BM_RenameFolder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const SyncRoot& root = setup().growth.at(n);
  const auto& service = setup().service;
  const std::string names[2] = {"renamed a", "renamed b"};
  const IndexItem folder = service->createFolder(names[0], root.remoteFolderId, randomUUIDString());
  std::vector<TreeEntry> tree{{names[0], folder}};
  for (int i = 0; i < n; ++i) {
    const std::string name = numbered("file ", i) + ".txt";
    tree.push_back({names[0] + "/" + name, fileItem(name, folder.id)});
  }
  writeItems({tree.begin() + 1, tree.end()});
  makeLocalAndBases(root, tree);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& from = names[run % 2];
    const std::string& to = names[++run % 2];
    fs::rename(fs::path(root.localPath) / from, fs::path(root.localPath) / to);
    const int before = serverRequests();
    state.ResumeTiming();
    pass(root);
    state.PauseTiming();
    renameCalls[n] = serverRequests() - before;
    const auto bases = service->index()->baseEntries(root.id);
    if (!bases.contains(to) || bases.contains(from)) state.SkipWithError("the rename was not sent");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_RawWalk)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyPass)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyScan)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyIndexReads)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyStatusWrites)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPass)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTransferInserts)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteFolder)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameFolder)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  prepare();
  tw::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Milliseconds per pass (or per run) from the items-per-second rates.
  const auto millis = [&](const std::string& name, double items) {
    const double rate = reporter.rate(name);
    return rate > 0 ? 1000.0 * items / rate : 0.0;
  };
  const double walk = millis("BM_RawWalk", kTreeItems);
  const double steady = millis("BM_SteadyPass", kTreeItems);
  if (walk > 0 && steady > 0) {
    std::printf("ratio reconcile_steady_pass_vs_raw_walk %.3f\n", walk / steady);
    const double scan = millis("BM_SteadyScan", kTreeItems);
    const double reads = millis("BM_SteadyIndexReads", kTreeItems);
    const double writes = millis("BM_SteadyStatusWrites", kTreeItems);
    const double decisions = steady - scan - reads - writes;
    std::printf(
        "steady pass %.0f ms (raw walk %.0f ms): scan %.0f ms (%.0f%%), index reads %.0f ms "
        "(%.0f%%), decisions %.0f ms (%.0f%%), status writes %.0f ms (%.0f%%)\n",
        steady, walk, scan, 100 * scan / steady, reads, 100 * reads / steady, decisions,
        100 * decisions / steady, writes, 100 * writes / steady);
    std::printf("steady pass peak RSS %.1f MiB (%.1f MiB resident before it)\n", passPeakMiB,
                residentBeforePassMiB);
  }
  const double enqueue = reporter.rate("BM_FirstPass");
  const double inserts = reporter.rate("BM_RawTransferInserts");
  if (enqueue > 0 && inserts > 0) {
    std::printf("ratio reconcile_first_pass_enqueue_vs_raw_inserts %.3f\n", enqueue / inserts);
    std::printf("first pass %.0f downloads/s enqueued (raw inserts %.0f rows/s)\n", enqueue,
                inserts);
    std::printf("second pass %.0f ms, %lld new transfer rows\n", 1000 * secondPassSeconds,
                static_cast<long long>(secondPassNewRows));
  }
  for (const char* name : {"DeleteFolder", "RenameFolder"}) {
    const std::string prefix = std::string("BM_") + name + "/";
    const double small = millis(prefix + "1000", 1000);
    const double large = millis(prefix + "10000", 10000);
    if (small > 0 && large > 0) {
      std::printf("ratio reconcile_%s_10k_vs_1k %.3f\n",
                  std::string(name) == "DeleteFolder" ? "delete_folder" : "rename_folder",
                  large / (10 * small));
      const auto& calls = std::string(name) == "DeleteFolder" ? deleteCalls : renameCalls;
      std::printf("%s: %.1f ms at 1,000, %.1f ms at 10,000; server requests per pass %d and %d\n",
                  name, small, large, calls.count(1000) ? calls.at(1000) : -1,
                  calls.count(10000) ? calls.at(10000) : -1);
    }
  }

  setup().engine.reset();
  setup().service.reset();
  setup().server.reset();
  std::error_code ignored;
  fs::remove_all(setup().dir, ignored);
  benchmark::Shutdown();
  return 0;
}
