// Rate of writing change-feed pages into the local index, against raw prepared inserts of the
// same rows in one transaction.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "LocalIndex.h"
#include "Text.h"

namespace {

namespace fs = std::filesystem;
using tw::IndexItem;

constexpr int kPageSize = 500;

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

// One page of decrypted file items below one folder, as the feed writes them.
std::vector<IndexItem> pageOfItems(std::mt19937_64& random, std::int64_t firstSeq) {
  std::vector<IndexItem> page;
  const std::string folder = uuid(random);
  for (int i = 0; i < kPageSize; ++i) {
    IndexItem item;
    item.id = uuid(random);
    item.parentId = folder;
    item.name = "Holiday photo " + std::to_string(firstSeq + i) + ".jpeg";
    item.mime = "image/jpeg";
    item.size = 2'000'000 + i;
    item.sha256 = std::string(64, 'a');
    item.mtime = tw::Date{1.7e9 + i};
    item.blobId = std::string(64, 'b');
    item.encryptedSize = item.size + 16;
    item.chunkCount = 1;
    item.wrappedFileKey = tw::Bytes(61, 7);
    item.version = 1;
    item.metaEnc = tw::Bytes(180, 9);
    item.nameBlindIndex = std::string(64, 'c');
    item.createdAt = tw::Date{1.7e9};
    item.updatedAt = tw::Date{1.7e9};
    item.createdByDeviceId = uuid(random);
    item.seq = firstSeq + i;
    page.push_back(std::move(item));
  }
  return page;
}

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

  void insertPage(const std::vector<IndexItem>& page) {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& item : page) {
      const auto text = [&](int i, const std::string& value) {
        sqlite3_bind_text(insert_, i, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      };
      const auto blob = [&](int i, const tw::Bytes& value) {
        sqlite3_bind_blob(insert_, i, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      };
      text(1, item.id);
      sqlite3_bind_int(insert_, 2, 0);
      text(3, *item.parentId);
      text(4, item.name);
      const std::string lower = tw::Text::canonicalLower(item.name);
      text(5, lower);
      text(6, *item.mime);
      sqlite3_bind_int64(insert_, 7, item.size);
      text(8, *item.sha256);
      sqlite3_bind_double(insert_, 9, item.mtime->secondsSince1970);
      text(10, *item.blobId);
      sqlite3_bind_int64(insert_, 11, item.encryptedSize);
      sqlite3_bind_int64(insert_, 12, item.chunkCount);
      blob(13, *item.wrappedFileKey);
      sqlite3_bind_int64(insert_, 14, item.version);
      sqlite3_bind_int(insert_, 15, 0);
      blob(16, item.metaEnc);
      text(17, *item.nameBlindIndex);
      sqlite3_bind_double(insert_, 18, item.createdAt->secondsSince1970);
      sqlite3_bind_double(insert_, 19, item.updatedAt->secondsSince1970);
      sqlite3_bind_null(insert_, 20);
      text(21, *item.createdByDeviceId);
      sqlite3_bind_int64(insert_, 22, item.seq);
      sqlite3_step(insert_);
      sqlite3_reset(insert_);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

void BM_RawPreparedInsert(benchmark::State& state) {
  const auto path = freshPath("raw.sqlite");
  std::mt19937_64 random(1);
  std::int64_t seq = 1;
  {
    RawDatabase db(path);
    for (auto _ : state) {
      state.PauseTiming();
      const auto page = pageOfItems(random, seq);
      seq += kPageSize;
      state.ResumeTiming();
      db.insertPage(page);
    }
  }
  fs::remove_all(path.parent_path());
  state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_RawPreparedInsert)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Upsert(benchmark::State& state) {
  const auto path = freshPath("upsert.sqlite");
  std::mt19937_64 random(1);
  std::int64_t seq = 1;
  {
    tw::LocalIndex index(path);
    for (auto _ : state) {
      state.PauseTiming();
      const auto page = pageOfItems(random, seq);
      seq += kPageSize;
      state.ResumeTiming();
      for (const auto& item : page) index.upsert(item);
    }
  }
  fs::remove_all(path.parent_path());
  state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_Upsert)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_UpsertBatch(benchmark::State& state) {
  const auto path = freshPath("batch.sqlite");
  std::mt19937_64 random(1);
  std::int64_t seq = 1;
  {
    tw::LocalIndex index(path);
    for (auto _ : state) {
      state.PauseTiming();
      const auto page = pageOfItems(random, seq);
      seq += kPageSize;
      state.ResumeTiming();
      index.writeBatch([&](tw::LocalIndex::Batch& batch) {
        for (const auto& item : page) batch.upsert(item);
      });
    }
  }
  fs::remove_all(path.parent_path());
  state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_UpsertBatch)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's items per second for the ratio lines.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto rate = [&](const std::string& name) {
    const auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const double raw = rate("BM_RawPreparedInsert/min_time:1.000");
  for (const auto& [name, value] : reporter.rates) {
    std::printf("items_per_second %s %.0f\n", name.c_str(), value);
  }
  if (raw > 0) {
    std::printf("ratio local_index_upsert_vs_raw %.4f\n", rate("BM_Upsert/min_time:1.000") / raw);
  }
  benchmark::Shutdown();
  return 0;
}
