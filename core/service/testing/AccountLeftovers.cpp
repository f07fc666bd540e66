/*
 * Plants recognisable leftovers of an account in the local index, the status database and the
 * container's working directories, then reports what is present in each. The reporting functions
 * return plain maps and sets, so a caller can compare the state before and after a cleanup. Index
 * and directory checks follow the fixed name lists in the header, while the status database is
 * asked for its own tables.
 */
#include "core/service/testing/AccountLeftovers.h"

#include <filesystem>
#include <fstream>

#include "core/foundation/SQLiteDatabase.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/index/StatusDatabase.h"

namespace tw::testing_support {

namespace fs = std::filesystem;

namespace {

fs::path workingDirectory(std::string_view name) {
  return SharedContainer::location(TWIdentifiers::appGroup) / name;
}

}  // namespace

void leaveAccountData(LocalIndex& index) {
  // Supplies the kv row; the inserts below cover the other eight index tables.
  index.setLastSeq(kLeftLastSeq);
  index.withDatabaseForTesting([](SQLiteDatabase& db) {
    const Bytes blob = bytesOf("left");
    db.run("INSERT INTO items(id, is_folder, name, name_lower, meta_enc) VALUES(?, 0, ?, ?, ?)",
           "left-item", "Left.txt", "left.txt", blob);
    db.run(
        "INSERT INTO transfers(id, kind, state, payload, next_attempt, created_at) "
        "VALUES(?, 0, 3, ?, 0, 0)",
        "left-transfer", blob);
    db.run("INSERT INTO sync_base(root_id, rel_path, item_id, is_folder) VALUES(?, ?, ?, 0)",
           "left-root", "Left.txt", "left-item");
    db.run("INSERT INTO pinned(item_id) VALUES(?)", "left-item");
    db.run("INSERT INTO camera_assets(local_id, uploaded_at) VALUES(?, 0)", "left-asset");
    db.run("INSERT INTO share_keys(share_id, entity_id, sealed) VALUES(?, ?, ?)", "left-share",
           "left-item", blob);
    db.run("INSERT INTO activity(at, kind, title) VALUES(0, ?, ?)", "upload", "Left.txt");
    // Uses the same sequence number as the stored lastSeq, 7, so journal and position agree.
    db.run("INSERT INTO item_journal(seq, item_id, kind) VALUES(?, ?, 0)", kLeftLastSeq,
           "left-item");
  });

  StatusDatabase status(SharedContainer::statusDatabaseURL());
  status.set(PathStatus::synced, "/Left/Left.txt", "left-item");
  status.setRoots({{"/Left", "left-root"}});

  for (const std::string_view name : kWorkingDirectories) {
    // The extra "left" level makes the leftovers nested, so removing only the files directly
    // inside a working directory does not clear them.
    const fs::path directory = workingDirectory(name) / "left";
    fs::create_directories(directory);
    // The temporary stream closes at the end of this statement, so the file is written before the
    // next directory is handled.
    std::ofstream(directory / "left.bin") << "left behind";
  }
}

std::map<std::string, std::int64_t> indexRowCounts(LocalIndex& index) {
  return index.withDatabaseForTesting([](SQLiteDatabase& db) {
    std::map<std::string, std::int64_t> counts;
    // An empty table still gets an entry with count 0, so the map has nine keys whatever was
    // deleted. COUNT yields one row even then, which makes at(0) valid.
    for (const std::string_view table : kIndexTables) {
      // A table name cannot be bound; these are the constants above.
      counts[std::string(table)] =
          *db.query("SELECT COUNT(*) AS n FROM " + std::string(table), std::vector<SQLValue>{})
               .at(0)
               .integer("n");
    }
    return counts;
  });
}

std::set<std::string> presentWorkingDirectories() {
  std::set<std::string> present;
  for (const std::string_view name : kWorkingDirectories) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present. With the
    // error_code overload, a missing path is simply left out instead of throwing.
    if (fs::exists(fs::symlink_status(workingDirectory(name), error))) present.emplace(name);
  }
  return present;
}

std::map<std::string, std::int64_t> statusDatabaseRowCounts() {
  const fs::path file = SharedContainer::statusDatabaseURL();
  std::map<std::string, std::int64_t> counts;
  // Checked before opening, so a missing database gives an empty map, distinct from existing
  // tables with zero rows.
  if (!fs::exists(file)) return counts;
  SQLiteDatabase db(file, true);
  for (const auto& row :
       db.query("SELECT name FROM sqlite_master WHERE type = 'table'", std::vector<SQLValue>{})) {
    // Names come from the schema, so they are quoted as identifiers in the count query.
    const std::string table = *row.string("name");
    counts[table] =
        *db.query("SELECT COUNT(*) AS n FROM \"" + table + "\"", std::vector<SQLValue>{})
             .at(0)
             .integer("n");
  }
  return counts;
}

}  // namespace tw::testing_support
