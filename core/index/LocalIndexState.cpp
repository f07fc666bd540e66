// The local index's operations on the state tables of other components: transfers, sync bases,
// pins, camera uploads, share keys and the activity log.

#include <bit>

#include "core/foundation/BestEffort.h"
#include "core/index/IndexSupport.h"
#include "core/index/LocalIndex.h"

namespace tw {

using namespace index_detail;

namespace {

// All records of one result get the same instant, so rows read together are not judged by slightly
// different clocks.
std::vector<TransferRecord> transfersOf(const std::vector<SQLRow>& rows, Date now) {
  std::vector<TransferRecord> records;
  records.reserve(rows.size());
  for (const auto& row : rows) records.push_back(TransferRecord::fromRow(row, now));
  return records;
}

// The rows a new job of a dedupe key replaces: pending, failed and paused ones. Each lookup by key
// must be served by an index, or enqueueing many jobs gets slower with every row: SQLite takes the
// partial index `transfers_dedupe` only for a query that repeats its condition word for word
// ("state IN (0,1,4)"; "dedupe_key=?" stands for its "IS NOT NULL"), and finds the failed rows,
// which that index leaves out, through `transfers_state`. Both statements carry that condition.
constexpr std::string_view kSelectReplaced =
    "SELECT * FROM transfers WHERE dedupe_key=? AND ((state IN (0,1,4) AND state<>1) OR state=2)";
// Has to select exactly the rows of `kSelectReplaced`: `insertTransfer` reports what that query
// found and then deletes with this one, so a difference would remove jobs the caller never hears
// about.
constexpr std::string_view kDeleteReplaced =
    "DELETE FROM transfers WHERE dedupe_key=? AND ((state IN (0,1,4) AND state<>1) OR state=2)";

// The enum values are what the table stores, and the SQL in this file spells them as digits: 0
// pending, 1 running, 2 failed, 3 done, 4 paused. Renumbering the enum would change the meaning of
// both the stored rows and those statements.
std::int64_t raw(TransferRecord::State state) { return static_cast<std::int64_t>(state); }
std::int64_t raw(TransferRecord::Kind kind) { return static_cast<std::int64_t>(kind); }

}  // namespace

// Transfers.

std::vector<TransferRecord> LocalIndex::insertTransfer(
    const TransferRecord& record, const std::optional<std::string>& dedupeKey) {
  // Returns the jobs that the new one displaced, so that the caller can deal with them. If key K
  // has a paused and a running row, the paused one is deleted and returned, the running one stays,
  // and the new row goes in with a null key. Without a key nothing is looked up and the result is
  // empty.
  MutexLock lock(mutex_);
  std::vector<TransferRecord> superseded;
  db_.transaction([&] {
    mutex_.assertHeld();
    // Starting from an empty list keeps the result right even if the body were run more than once.
    superseded.clear();
    std::optional<std::string> key = dedupeKey;
    if (key) {
      const Date at = now();
      for (const auto& row : db_.query(kSelectReplaced, *key)) {
        superseded.push_back(TransferRecord::fromRow(row, at));
      }
      // Deleting comes before the check below, so that the only row that can still hold the key in
      // one of the states 0, 1 and 4 is a running one.
      db_.run(kDeleteReplaced, *key);
      // A running twin keeps the key; the new job waits behind it without one.
      if (!db_.query("SELECT id FROM transfers WHERE dedupe_key=? AND state IN (0,1,4) AND state=1",
                     *key)
               .empty()) {
        key.reset();
      }
    }
    db_.run(
        "INSERT OR REPLACE INTO transfers(id,kind,state,payload,attempts,next_attempt,last_error,"
        "progress,total,created_at,title,dedupe_key) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
        record.id, raw(record.kind), raw(record.state), record.payload, record.attempts,
        record.nextAttempt, record.lastError, record.progress, record.total, record.createdAt,
        record.title, key);
  });
  return superseded;
}

// Kind, creation time and dedupe key are not written, so a job keeps its place in the queue and
// its key through every update. An id that is no longer in the table changes nothing; a deleted
// job does not come back.
void LocalIndex::updateTransfer(const TransferRecord& record) {
  MutexLock lock(mutex_);
  db_.run(
      "UPDATE transfers SET state=?,payload=?,attempts=?,next_attempt=?,last_error=?,progress=?,"
      "total=?,title=? WHERE id=?",
      raw(record.state), record.payload, record.attempts, record.nextAttempt, record.lastError,
      record.progress, record.total, record.title, record.id);
}

// Touches the two counters alone, so a progress report cannot overwrite a state or an error
// written since the caller last read the record.
void LocalIndex::setTransferProgress(std::string_view id, std::int64_t progress,
                                     std::int64_t total) {
  MutexLock lock(mutex_);
  db_.run("UPDATE transfers SET progress=?, total=? WHERE id=?", progress, total, id);
}

std::optional<TransferRecord> LocalIndex::transfer(std::string_view id) {
  MutexLock lock(mutex_);
  return readOr(std::optional<TransferRecord>(), [&]() -> std::optional<TransferRecord> {
    mutex_.assertHeld();
    const auto rows = db_.query("SELECT * FROM transfers WHERE id=?", id);
    if (rows.empty()) return std::nullopt;
    return TransferRecord::fromRow(rows.front(), now());
  });
}

// Takes no lock itself, because `transferRows` does.
std::vector<TransferRecord> LocalIndex::transfers(
    const std::optional<std::vector<TransferRecord::State>>& states, std::int64_t limit) {
  return readOr(std::vector<TransferRecord>(), [&] { return transferRows(states, limit); });
}

// Goes without the `readOr` wrapper, so an exception from the query reaches the caller instead of
// being mistaken for an empty queue.
std::vector<TransferRecord> LocalIndex::checkedTransfers(
    const std::optional<std::vector<TransferRecord::State>>& states) {
  return transferRows(states, std::nullopt);
}

// No list and an empty list both mean no filter, so an empty list returns every transfer, not
// none. For pending and paused with a limit of 50 the text becomes "SELECT * FROM transfers WHERE
// state IN (0,4) ORDER BY created_at LIMIT 50".
std::vector<TransferRecord> LocalIndex::transferRows(
    const std::optional<std::vector<TransferRecord::State>>& states,
    std::optional<std::int64_t> limit) {
  // Only decimal numbers are written into the text.
  std::string sql = "SELECT * FROM transfers";
  if (states && !states->empty()) {
    sql += " WHERE state IN (";
    for (std::size_t i = 0; i < states->size(); ++i) {
      if (i > 0) sql += ",";
      sql += std::to_string(raw((*states)[i]));
    }
    sql += ")";
  }
  sql += " ORDER BY created_at";
  if (limit) sql += " LIMIT " + std::to_string(*limit);
  MutexLock lock(mutex_);
  return transfersOf(db_.query(sql), now());
}

// The parameter `now` decides which jobs are due, and one due at exactly that moment counts. It
// hides the member function of the same name, hence `this->now()` for the clock the records are
// built with. Among due jobs the oldest created comes first, not the one that has been due
// longest.
std::vector<TransferRecord> LocalIndex::runnableTransfers(std::int64_t limit, Date now) {
  MutexLock lock(mutex_);
  return readOr(std::vector<TransferRecord>(), [&] {
    mutex_.assertHeld();
    return transfersOf(
        db_.query("SELECT * FROM transfers WHERE state=0 AND next_attempt<=? ORDER BY created_at "
                  "LIMIT ?",
                  now, limit),
        this->now());
  });
}

// Looks at pending jobs only, since paused, failed and running ones do not start by waiting. The
// date may lie in the past when a job is already due.
std::optional<Date> LocalIndex::nextTransferWakeup() {
  MutexLock lock(mutex_);
  return readOr(std::optional<Date>(), [&]() -> std::optional<Date> {
    mutex_.assertHeld();
    // `MIN` over no rows still yields one row, holding NULL, so an empty queue is seen in the
    // column and not by the check for empty rows.
    const auto rows = db_.query("SELECT MIN(next_attempt) AS n FROM transfers WHERE state=0");
    if (rows.empty()) return std::nullopt;
    return rows.front().date("n");
  });
}

void LocalIndex::deleteTransfer(std::string_view id) {
  MutexLock lock(mutex_);
  db_.run("DELETE FROM transfers WHERE id=?", id);
}

// Age counts from creation, not completion: with 86400 seconds, a done job created 90000 seconds
// ago is deleted even if it finished a minute ago.
void LocalIndex::pruneDoneTransfers(double olderThanSeconds) {
  MutexLock lock(mutex_);
  db_.run("DELETE FROM transfers WHERE state=3 AND created_at<?",
          Date{now().secondsSince1970 - olderThanSeconds});
}

// Call this only while no worker holds a job: a row reset to pending is offered by
// `runnableTransfers` again, and a job still being worked on would run twice. `next_attempt` is
// left as it was.
void LocalIndex::resetRunningTransfers() {
  MutexLock lock(mutex_);
  db_.run("UPDATE transfers SET state=0 WHERE state=1");
}

// Moves rows between pending and paused only, so running jobs carry on and failed ones stay
// failed. `next_attempt` is kept, so a job that was waiting for a retry still waits for it after
// resuming.
void LocalIndex::setTransfersPaused(bool paused) {
  MutexLock lock(mutex_);
  db_.run(paused ? "UPDATE transfers SET state=4 WHERE state=0"
                 : "UPDATE transfers SET state=0 WHERE state=4");
}

// Makes failed jobs pending again, at most one for each dedupe key, and returns the ones given up.
// If K has failed rows created at 10 and 20, the first is dropped and the second retried; if a
// paused row also holds K, both are dropped. Equal creation times are decided by the higher rowid.
// Failed jobs without a key are all retried.
std::vector<TransferRecord> LocalIndex::retryFailedTransfers() {
  MutexLock lock(mutex_);
  const Date retryAt = now();
  // Failed rows whose dedupe key a row that is not failed holds, or a newer failed row.
  constexpr const char* kDropped =
      "transfers WHERE state=2 AND dedupe_key IS NOT NULL AND (dedupe_key IN\n"
      "  (SELECT dedupe_key FROM transfers WHERE state IN (0,1,4) AND dedupe_key IS NOT NULL)\n"
      "  OR EXISTS (SELECT 1 FROM transfers AS newer WHERE newer.state=2 AND "
      "newer.dedupe_key=transfers.dedupe_key\n"
      "     AND (newer.created_at > transfers.created_at\n"
      "          OR (newer.created_at = transfers.created_at AND newer.rowid > "
      "transfers.rowid))))";
  std::vector<TransferRecord> dropped;
  db_.transaction([&] {
    mutex_.assertHeld();
    // Query and deletion share one condition inside one transaction, so the returned list matches
    // what is removed. Both must precede the update: once the rows are pending, `state=2` no
    // longer finds the duplicates.
    dropped = transfersOf(db_.query(std::string("SELECT * FROM ") + kDropped), retryAt);
    db_.run(std::string("DELETE FROM ") + kDropped);
    // The retry starts with a clean count and is due at once.
    db_.run(
        "UPDATE transfers SET state=0, attempts=0, next_attempt=?, last_error=NULL WHERE state=2",
        retryAt);
  });
  return dropped;
}

// The limit picks the oldest pending jobs, including those already due, so fewer rows may change:
// with a limit of 3 and two of the three oldest due already, one is moved. The order is that of
// `runnableTransfers`, so the jobs brought forward are the ones next in line.
void LocalIndex::makePendingTransfersDue(Date now, std::int64_t limit) {
  MutexLock lock(mutex_);
  db_.run(
      "UPDATE transfers SET next_attempt=? WHERE state=0 AND next_attempt>? AND id IN "
      "(SELECT id FROM transfers WHERE state=0 ORDER BY created_at LIMIT ?)",
      now, now, limit);
}

// Sync bases.

std::map<std::string, LocalIndex::BaseEntry> LocalIndex::baseEntries(std::string_view rootId) {
  // The lock is taken inside `checkedBaseEntries`.
  return readOr(std::map<std::string, BaseEntry>(), [&] { return checkedBaseEntries(rootId); });
}

// Lets a failed read surface as an exception; an empty map would look just like a root that has no
// bases yet.
std::map<std::string, LocalIndex::BaseEntry> LocalIndex::checkedBaseEntries(
    std::string_view rootId) {
  MutexLock lock(mutex_);
  std::map<std::string, BaseEntry> entries;
  // In the map's own order (both compare bytes), so that each entry goes in at the end.
  static constexpr std::string_view kBases =
      "SELECT * FROM sync_base WHERE root_id=? ORDER BY rel_path";
  db_.forEachRow(
      kBases,
      [&](const SQLRow& row) {
        BaseEntry entry;
        entry.relPath = row.string("rel_path").value_or("");
        entry.itemId = row.string("item_id").value_or("");
        entry.isFolder = row.boolean("is_folder");
        entry.version = row.integer("version").value_or(0);
        entry.localSize = row.integer("local_size").value_or(0);
        entry.localMtime = row.real("local_mtime").value_or(0);
        // SQLite integers are signed, so the 64 bits are reinterpreted and not converted by value:
        // an inode of 2^63 is stored as the most negative integer and comes back unchanged.
        // `setBase` does the reverse.
        entry.inode = std::bit_cast<std::uint64_t>(row.integer("inode").value_or(0));
        entry.sha256 = row.string("sha256");
        // The key is a copy because `entry` keeps its own path and is itself moved in the next
        // call.
        std::string relPath = entry.relPath;
        entries.emplace_hint(entries.end(), std::move(relPath), std::move(entry));
      },
      rootId);
  return entries;
}

// An existing row for the same root and path takes over every value of the entry; nothing is
// merged, so an entry without a digest also clears the stored one.
void LocalIndex::setBase(std::string_view rootId, const BaseEntry& entry) {
  MutexLock lock(mutex_);
  db_.run(
      "INSERT INTO sync_base(root_id,rel_path,item_id,is_folder,version,local_size,local_mtime,"
      "inode,sha256) VALUES(?,?,?,?,?,?,?,?,?)\n"
      "ON CONFLICT(root_id,rel_path) DO UPDATE SET item_id=excluded.item_id,"
      "is_folder=excluded.is_folder,version=excluded.version,\n"
      "  local_size=excluded.local_size,local_mtime=excluded.local_mtime,inode=excluded.inode,"
      "sha256=excluded.sha256",
      rootId, entry.relPath, entry.itemId, entry.isFolder, entry.version, entry.localSize,
      entry.localMtime, std::bit_cast<std::int64_t>(entry.inode), entry.sha256);
}

// The path's own row is matched by equality and the rows below it by a half-open range. Comparing
// with bounds instead of `LIKE` means that "%" and "_" in a file name are ordinary characters.
void LocalIndex::removeBase(std::string_view rootId, std::string_view relPath, bool recursive) {
  MutexLock lock(mutex_);
  db_.run("DELETE FROM sync_base WHERE root_id=? AND rel_path=?", rootId, relPath);
  if (!recursive) return;
  const auto below = rangeBelow(relPath);
  db_.run("DELETE FROM sync_base WHERE root_id=? AND rel_path>=? AND rel_path<?", rootId,
          below.lower, below.upper);
}

// Renames the row of `from` and the rows below it in one transaction, so a failure cannot leave a
// folder half moved. Moving "a" to "b/c" turns "a/x.txt" into "b/c/x.txt".
void LocalIndex::moveBase(std::string_view rootId, std::string_view from, std::string_view to) {
  const auto below = rangeBelow(from);
  MutexLock lock(mutex_);
  db_.transaction([&] {
    mutex_.assertHeld();
    // The paths are collected before the first change, so rows already renamed are not picked up
    // again by the same search.
    const auto rows = db_.query(
        "SELECT rel_path FROM sync_base WHERE root_id=? AND (rel_path=? OR "
        "(rel_path>=? AND rel_path<?))",
        rootId, from, below.lower, below.upper);
    for (const auto& row : rows) {
      const auto oldPath = row.string("rel_path");
      if (!oldPath) continue;
      // Every selected path begins with the bytes of `from` (it equals it or matched the
      // prefix), so dropping those bytes drops exactly its leading characters.
      const std::string newPath = std::string(to) + oldPath->substr(from.size());
      // Root and path together identify a row, so a base already stored at the new path has to
      // make way before the update can take its place.
      db_.run("DELETE FROM sync_base WHERE root_id=? AND rel_path=?", rootId, newPath);
      db_.run("UPDATE sync_base SET rel_path=? WHERE root_id=? AND rel_path=?", newPath, rootId,
              *oldPath);
    }
  });
}

void LocalIndex::clearBase(std::string_view rootId) {
  MutexLock lock(mutex_);
  db_.run("DELETE FROM sync_base WHERE root_id=?", rootId);
}

// Pins.

std::map<std::string, std::int64_t> LocalIndex::pinnedIds() {
  MutexLock lock(mutex_);
  return readOr(std::map<std::string, std::int64_t>(), [&] {
    mutex_.assertHeld();
    std::map<std::string, std::int64_t> pins;
    for (const auto& row : db_.query("SELECT item_id, local_version FROM pinned")) {
      auto id = row.string("item_id");
      // A row without an id cannot be keyed and is skipped; a missing version reads as 0, the
      // value a fresh pin starts with.
      if (!id) continue;
      pins.insert_or_assign(std::move(*id), row.integer("local_version").value_or(0));
    }
    return pins;
  });
}

// Pinning an item again is ignored, which keeps the version and path already recorded. Unpinning
// deletes the row and both with it.
void LocalIndex::setPinned(std::string_view itemId, bool pinned) {
  MutexLock lock(mutex_);
  if (pinned) {
    db_.run("INSERT OR IGNORE INTO pinned(item_id, local_version) VALUES(?, 0)", itemId);
  } else {
    db_.run("DELETE FROM pinned WHERE item_id=?", itemId);
  }
}

// Only updates, so a version reported after the item was unpinned does not pin it again. Passing
// no path clears the stored one.
void LocalIndex::setPinnedVersion(std::string_view itemId, std::int64_t version,
                                  const std::optional<std::string>& path) {
  MutexLock lock(mutex_);
  db_.run("UPDATE pinned SET local_version=?, local_path=? WHERE item_id=?", version, path, itemId);
}

// Camera uploads.

std::set<std::string> LocalIndex::uploadedAssetIds() {
  MutexLock lock(mutex_);
  return readOr(std::set<std::string>(), [&] {
    mutex_.assertHeld();
    std::set<std::string> ids;
    for (const auto& row : db_.query("SELECT local_id FROM camera_assets")) {
      if (auto id = row.string("local_id")) ids.insert(std::move(*id));
    }
    return ids;
  });
}

// Marking an asset again overwrites its file id and upload time with the new ones.
void LocalIndex::markAssetUploaded(std::string_view localId,
                                   const std::optional<std::string>& fileId) {
  MutexLock lock(mutex_);
  db_.run("INSERT OR REPLACE INTO camera_assets(local_id, file_id, uploaded_at) VALUES(?,?,?)",
          localId, fileId, now());
}

std::int64_t LocalIndex::uploadedAssetCount() {
  MutexLock lock(mutex_);
  return readOr(std::int64_t{0}, [&] {
    mutex_.assertHeld();
    const auto rows = db_.query("SELECT COUNT(*) AS n FROM camera_assets");
    // `COUNT` yields a row even for an empty table; the check only keeps `front()` from being
    // called on an empty result.
    return rows.empty() ? 0 : rows.front().integer("n").value_or(0);
  });
}

// Share keys.

void LocalIndex::saveShareKey(std::string_view shareId, std::string_view entityId,
                              const Bytes& sealed) {
  // The key is stored just as it is handed over: sealing happens before this call and opening
  // after `shareKeys`.
  MutexLock lock(mutex_);
  db_.run("INSERT OR REPLACE INTO share_keys(share_id, entity_id, sealed) VALUES(?,?,?)", shareId,
          entityId, sealed);
}

std::vector<LocalIndex::ShareKey> LocalIndex::shareKeys() {
  MutexLock lock(mutex_);
  return readOr(std::vector<ShareKey>(), [&] {
    mutex_.assertHeld();
    std::vector<ShareKey> keys;
    for (const auto& row : db_.query("SELECT * FROM share_keys")) {
      auto shareId = row.string("share_id");
      auto entityId = row.string("entity_id");
      auto sealed = row.data("sealed");
      // An incomplete row is left out, so each returned key has all three parts and one bad row
      // does not hide the others.
      if (!shareId || !entityId || !sealed) continue;
      keys.push_back({std::move(*shareId), std::move(*entityId), std::move(*sealed)});
    }
    return keys;
  });
}

void LocalIndex::removeShareKey(std::string_view shareId) {
  MutexLock lock(mutex_);
  db_.run("DELETE FROM share_keys WHERE share_id=?", shareId);
}

// Activity.

void LocalIndex::log(std::string_view kind, std::string_view title,
                     const std::optional<std::string>& detail, bool isError) {
  MutexLock lock(mutex_);
  // The log is best effort; the trim below still runs.
  const Logger logger("LocalIndex");
  bestEffort(logger, "adding an activity row", [&] {
    mutex_.assertHeld();
    db_.run("INSERT INTO activity(at,kind,title,detail,is_error) VALUES(?,?,?,?,?)", now(), kind,
            title, detail, isError);
  });
  bestEffort(logger, "trimming the activity log", [&] {
    mutex_.assertHeld();
    // Trims by id, not by time: if the highest id is 5000, rows below 4000 go and at most 1001
    // remain. On an empty table `MAX` is NULL, the comparison matches nothing and nothing is
    // deleted.
    db_.run("DELETE FROM activity WHERE id < (SELECT MAX(id) - 1000 FROM activity)");
  });
}

std::vector<LocalIndex::Activity> LocalIndex::recentActivity(std::int64_t limit) {
  MutexLock lock(mutex_);
  return readOr(std::vector<Activity>(), [&] {
    mutex_.assertHeld();
    std::vector<Activity> entries;
    // Newest means highest id, the same measure the trimming uses, so setting the clock back does
    // not reorder the log.
    for (const auto& row : db_.query("SELECT * FROM activity ORDER BY id DESC LIMIT ?", limit)) {
      Activity entry;
      entry.id = row.integer("id").value_or(0);
      // An entry whose time cannot be read is still listed, dated with the present moment.
      entry.at = row.date("at").value_or(now());
      entry.kind = row.string("kind").value_or("");
      entry.title = row.string("title").value_or("");
      entry.detail = row.string("detail");
      entry.isError = row.boolean("is_error");
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

}  // namespace tw
