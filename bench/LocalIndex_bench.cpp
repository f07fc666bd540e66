// Rate at which pages of the change feed's file records (500 per page, real sealed metadata) go
// into the local index, against raw prepared inserts of the same rows in one transaction; and
// the time of one File Provider change batch (1000 changed items over a full journal) read from
// the index, against the same two reads as plain prepared SQL.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/RateReporter.h"
#include "core/fileprovider/FileProviderSupport.h"
#include "core/foundation/Text.h"
#include "core/index/LocalIndex.h"
#include "crypto/MasterKey.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPageSize = 500;

const tw::MasterKey& masterKey() {
  static const tw::MasterKey key = tw::MasterKey::generate();
  return key;
}

fs::path freshPath(const std::string& name) {
  const auto dir = fs::temp_directory_path() / ("tw-bench-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir / name;
}

std::string uuid(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(kHex[random() % 16]);
  }
  return out;
}

// One page of new files in one folder, with their plaintext metadata.
struct Page {
  std::vector<tw::RemoteFile> files;
  std::vector<tw::FileMeta> metas;
};

Page makePage(std::mt19937_64& random, std::int64_t firstSeq) {
  Page page;
  const std::string folder = uuid(random);
  for (int i = 0; i < kPageSize; ++i) {
    const std::int64_t seq = firstSeq + i;
    tw::FileMeta meta("Holiday photo " + std::to_string(seq) + ".jpeg", "image/jpeg", 2'000'000 + i,
                      std::string(64, 'a'), "2024-03-01T10:20:30.250Z");
    tw::RemoteFile file;
    file.id = uuid(random);
    file.folderId = folder;
    file.metaEnc = masterKey().sealMeta(meta);
    file.nameBlindIndex = masterKey().nameBlindIndex(meta.name);
    file.blobId = std::string(64, 'b');
    file.encryptedSize = meta.size + 16;
    file.chunkCount = 1;
    file.wrappedFileKey = tw::Bytes(61, 7);
    file.version = 1;
    file.createdAt = tw::Date{1.7e9};
    file.updatedAt = tw::Date{1.7e9};
    file.createdByDeviceId = uuid(random);
    file.seq = seq;
    page.files.push_back(std::move(file));
    page.metas.push_back(std::move(meta));
  }
  return page;
}

// The baseline: one prepared statement, reused for every row of a page in one transaction,
// binding values that are ready (names already folded, metadata already opened).
class RawDatabase {
 public:
  explicit RawDatabase(const fs::path& path) {
    tw::LocalIndex schema(path);  // the same schema and pragmas
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO items(id,is_folder,parent_id,name,name_lower,mime,size,sha256,"
                       "mtime,blob_id,encrypted_size,chunk_count,wrapped_file_key,version,"
                       "has_thumbnail,meta_enc,name_blind_index,created_at,updated_at,deleted_at,"
                       "created_by_device,seq) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &insert_, nullptr);
  }
  ~RawDatabase() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // One transaction for the page, or (`perRow`) every row committing by itself.
  void insertPage(const Page& page, const std::vector<std::string>& folded, bool perRow = false) {
    if (!perRow) sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < page.files.size(); ++i) {
      const auto& file = page.files[i];
      const auto& meta = page.metas[i];
      const auto text = [&](int column, const std::string& value) {
        sqlite3_bind_text(insert_, column, value.data(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
      };
      const auto blob = [&](int column, const tw::Bytes& value) {
        sqlite3_bind_blob(insert_, column, value.data(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
      };
      text(1, file.id);
      sqlite3_bind_int(insert_, 2, 0);
      text(3, file.folderId);
      text(4, meta.name);
      text(5, folded[i]);
      text(6, meta.mime);
      sqlite3_bind_int64(insert_, 7, meta.size);
      text(8, meta.sha256);
      sqlite3_bind_double(insert_, 9, 1709288430.25);
      text(10, file.blobId);
      sqlite3_bind_int64(insert_, 11, file.encryptedSize);
      sqlite3_bind_int64(insert_, 12, file.chunkCount);
      blob(13, file.wrappedFileKey);
      sqlite3_bind_int64(insert_, 14, file.version);
      sqlite3_bind_int(insert_, 15, 0);
      blob(16, file.metaEnc);
      text(17, *file.nameBlindIndex);
      sqlite3_bind_double(insert_, 18, file.createdAt->secondsSince1970);
      sqlite3_bind_double(insert_, 19, file.updatedAt->secondsSince1970);
      sqlite3_bind_null(insert_, 20);
      text(21, *file.createdByDeviceId);
      sqlite3_bind_int64(insert_, 22, *file.seq);
      if (sqlite3_step(insert_) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert_);
    }
    if (!perRow && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// Runs `writePage` once per iteration on a fresh page; the page is made outside the timing.
template <class Setup, class Write>
void runPages(benchmark::State& state, const char* file, Setup setup, Write writePage) {
  const auto path = freshPath(file);
  std::mt19937_64 random(1);
  std::int64_t seq = 1;
  {
    auto target = setup(path);
    for (auto _ : state) {
      state.PauseTiming();
      const Page page = makePage(random, seq);
      seq += kPageSize;
      state.ResumeTiming();
      writePage(*target, page);
    }
  }
  fs::remove_all(path.parent_path());
  state.SetItemsProcessed(state.iterations() * kPageSize);
}

std::unique_ptr<tw::LocalIndex> openIndex(const fs::path& path) {
  return std::make_unique<tw::LocalIndex>(path);
}

void BM_RawPreparedInsert(benchmark::State& state) {
  runPages(
      state, "raw.sqlite", [](const fs::path& path) { return std::make_unique<RawDatabase>(path); },
      [&](RawDatabase& db, const Page& page) {
        state.PauseTiming();
        std::vector<std::string> folded;
        for (const auto& meta : page.metas) folded.push_back(tw::Text::canonicalLower(meta.name));
        state.ResumeTiming();
        db.insertPage(page, folded);
      });
}

// The same with every row committing by itself: the bound for any writer that commits per item,
// however it prepares its statements.
void BM_RawPreparedInsertPerRowCommit(benchmark::State& state) {
  runPages(
      state, "rawrow.sqlite",
      [](const fs::path& path) { return std::make_unique<RawDatabase>(path); },
      [&](RawDatabase& db, const Page& page) {
        state.PauseTiming();
        std::vector<std::string> folded;
        for (const auto& meta : page.metas) folded.push_back(tw::Text::canonicalLower(meta.name));
        state.ResumeTiming();
        db.insertPage(page, folded, /*perRow=*/true);
      });
}

// What opening the sealed metadata alone costs per item.
void BM_OpenMetaOnly(benchmark::State& state) {
  runPages(
      state, "open.sqlite", [](const fs::path&) { return std::make_unique<int>(0); },
      [](int&, const Page& page) {
        for (const auto& file : page.files) {
          benchmark::DoNotOptimize(masterKey().openMeta(tw::ByteView(file.metaEnc)));
        }
      });
}

void BM_ApplyFile(benchmark::State& state) {
  runPages(state, "apply.sqlite", openIndex, [](tw::LocalIndex& index, const Page& page) {
    for (const auto& file : page.files) index.apply(file, masterKey());
  });
}

void BM_ApplyFileBatch(benchmark::State& state) {
  runPages(state, "batch.sqlite", openIndex, [](tw::LocalIndex& index, const Page& page) {
    index.writeBatch([&](tw::LocalIndex::Batch& batch) {
      for (const auto& file : page.files) batch.apply(file, masterKey());
    });
  });
}

// An index of 21,000 files in two folders (seq 1 to 21,000) whose journal holds its full 20,000
// rows of moves between the folders (seq 1,001 to 21,000); a batch reads the 1000 items after
// seq 10,000 and the journal rows up to the last of them.
constexpr std::int64_t kBatchItems = 21'000;
constexpr std::int64_t kBatchSince = 10'000;
constexpr std::int64_t kChangeLimit = 1000;

std::optional<fs::path>& changeBatchPath() {
  static std::optional<fs::path> path;
  return path;
}

// Made once, at the first benchmark that needs it.
fs::path changeBatchIndex() {
  auto& path = changeBatchPath();
  if (!path) {
    const auto file = freshPath("changes.sqlite");
    tw::LocalIndex index(file);
    std::mt19937_64 random(2);
    index.writeBatch([&](tw::LocalIndex::Batch& batch) {
      std::vector<tw::IndexItem> items;
      for (std::int64_t seq = 1; seq <= kBatchItems; ++seq) {
        tw::IndexItem item;
        item.id = uuid(random);
        item.parentId = seq % 2 ? "folder-a" : "folder-b";
        item.name = "Report " + std::to_string(seq) + ".pdf";
        item.seq = seq;
        item.metaEnc = tw::Bytes(120, 3);
        item.wrappedFileKey = tw::Bytes(61, 7);
        item.blobId = std::string(64, 'b');
        items.push_back(item);
      }
      for (const auto& item : items) batch.upsert(item);
      // The moves: the later items leave their folder for the other one, one journal row each.
      for (std::size_t i = kBatchItems - 20'000; i < items.size(); ++i) {
        auto moved = items[i];
        moved.parentId = *moved.parentId == "folder-a" ? "folder-b" : "folder-a";
        batch.upsert(moved);
      }
    });
    path = file;
  }
  return *path;
}

// What a change enumeration reads for one folder, through the index and the batch helper.
void BM_FileProviderChangeBatch(benchmark::State& state) {
  tw::LocalIndex index(changeBatchIndex());
  const std::optional<std::string> folder = "folder-a";
  for (auto _ : state) {
    const auto batch =
        tw::FileProviderSupport::readChangeSet(index, kBatchSince, "root", folder, kChangeLimit);
    if (!batch.moreComing) std::abort();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kChangeLimit);
}

// The same two reads as plain prepared statements, every column of every row read.
void BM_RawChangeQueries(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(changeBatchIndex().c_str(), &db);
  sqlite3_stmt* items = nullptr;
  sqlite3_stmt* journal = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM items WHERE seq > ? ORDER BY seq LIMIT ?", -1, &items,
                     nullptr);
  sqlite3_prepare_v2(db, "SELECT * FROM item_journal WHERE seq > ? AND seq <= ? ORDER BY seq, id",
                     -1, &journal, nullptr);
  // Steps through every row reading every column; gives the last row's `seqColumn`.
  const auto readAll = [](sqlite3_stmt* statement, int seqColumn) {
    std::int64_t lastSeq = 0;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        benchmark::DoNotOptimize(sqlite3_column_blob(statement, c));
        benchmark::DoNotOptimize(sqlite3_column_bytes(statement, c));
      }
      lastSeq = sqlite3_column_int64(statement, seqColumn);
    }
    sqlite3_reset(statement);
    return lastSeq;
  };
  for (auto _ : state) {
    sqlite3_bind_int64(items, 1, kBatchSince);
    sqlite3_bind_int64(items, 2, kChangeLimit);
    const std::int64_t bound = readAll(items, /*items.seq*/ 21);
    sqlite3_bind_int64(journal, 1, kBatchSince);
    sqlite3_bind_int64(journal, 2, bound);
    benchmark::DoNotOptimize(readAll(journal, /*item_journal.seq*/ 1));
  }
  sqlite3_finalize(items);
  sqlite3_finalize(journal);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kChangeLimit);
}

BENCHMARK(BM_RawPreparedInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawPreparedInsertPerRowCommit)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_OpenMetaOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ApplyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ApplyFileBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FileProviderChangeBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawChangeQueries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tw::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto rate = [&](const char* name) { return reporter.rate(name); };
  std::printf("\n");
  for (const auto& [name, value] : reporter.rates) {
    std::printf("items_per_second %s %.0f\n", name.substr(0, name.find('/')).c_str(), value);
  }
  const auto ratio = [](const char* name, double a, double b) {
    if (a > 0 && b > 0) std::printf("ratio %s %.4f\n", name, a / b);
  };
  const double raw = rate("BM_RawPreparedInsert");
  ratio("local_index_apply_vs_raw_insert", rate("BM_ApplyFile"), raw);
  ratio("local_index_batch_apply_vs_raw_insert", rate("BM_ApplyFileBatch"), raw);
  ratio("local_index_batch_apply_vs_apply", rate("BM_ApplyFileBatch"), rate("BM_ApplyFile"));
  ratio("local_index_apply_vs_raw_insert_per_row_commit", rate("BM_ApplyFile"),
        rate("BM_RawPreparedInsertPerRowCommit"));
  ratio("fp_change_batch_vs_raw_queries", rate("BM_FileProviderChangeBatch"),
        rate("BM_RawChangeQueries"));
  // Milliseconds per change batch of 1000 items (the goal: under 50).
  if (const double batches = rate("BM_FileProviderChangeBatch"); batches > 0) {
    std::printf("fp_change_batch_ms %.3f\n", 1000.0 * kChangeLimit / batches);
  }
  if (const auto& path = changeBatchPath()) fs::remove_all(path->parent_path());
  benchmark::Shutdown();
  return 0;
}
