/*
 * Stores the mirrored tree, a key-value table and a journal of moved and purged items in one
 * SQLite database guarded by a mutex. Methods take the lock and then query directly or call a
 * `Locked` helper, which expects the lock to be held. Item writes compare the stored parent with
 * the new one and journal a move before the row is overwritten; a batch gathers items and writes
 * them in groups ahead of its next write of another kind. Reads mostly go through `readOr`, so a
 * failed read looks like missing data, while errors of writes reach the caller.
 */
#include "core/index/LocalIndex.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/Naming.h"
#include "core/foundation/Text.h"
#include "core/index/IndexSupport.h"
#include "crypto/DropCrypto.h"

namespace tw {
namespace {

using namespace index_detail;

// `IF NOT EXISTS` lets the script run again if a first attempt ended before the version was
// stored. The partial unique index allows one transfer per `dedupe_key` among the states 0, 1 and
// 4; rows in other states, such as done (3), may repeat a key. `items_parent` serves the listing
// of a folder's live children, and `items_name` holds the folded names.
constexpr std::string_view kSchemaV1 =
    "CREATE TABLE IF NOT EXISTS items("
    "id TEXT PRIMARY KEY, is_folder INTEGER NOT NULL, parent_id TEXT, name TEXT NOT NULL, "
    "name_lower TEXT NOT NULL, mime TEXT, size INTEGER NOT NULL DEFAULT 0, sha256 TEXT, "
    "mtime REAL, blob_id TEXT, encrypted_size INTEGER NOT NULL DEFAULT 0, "
    "chunk_count INTEGER NOT NULL DEFAULT 0, wrapped_file_key BLOB, "
    "version INTEGER NOT NULL DEFAULT 0, has_thumbnail INTEGER NOT NULL DEFAULT 0, "
    "meta_enc BLOB NOT NULL, name_blind_index TEXT, created_at REAL, updated_at REAL, "
    "deleted_at REAL, created_by_device TEXT, seq INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX IF NOT EXISTS items_parent ON items(parent_id, deleted_at);\n"
    "CREATE INDEX IF NOT EXISTS items_name ON items(name_lower);\n"
    "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT);\n"
    "CREATE TABLE IF NOT EXISTS transfers("
    "id TEXT PRIMARY KEY, kind INTEGER NOT NULL, state INTEGER NOT NULL, payload BLOB NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, next_attempt REAL NOT NULL, last_error TEXT, "
    "progress INTEGER NOT NULL DEFAULT 0, total INTEGER NOT NULL DEFAULT 0, "
    "created_at REAL NOT NULL, title TEXT NOT NULL DEFAULT '', dedupe_key TEXT);\n"
    "CREATE INDEX IF NOT EXISTS transfers_state ON transfers(state, next_attempt);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS transfers_dedupe ON transfers(dedupe_key) "
    "WHERE dedupe_key IS NOT NULL AND state IN (0,1,4);\n"
    "CREATE TABLE IF NOT EXISTS sync_base("
    "root_id TEXT NOT NULL, rel_path TEXT NOT NULL, item_id TEXT NOT NULL, "
    "is_folder INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 0, "
    "local_size INTEGER NOT NULL DEFAULT 0, local_mtime REAL NOT NULL DEFAULT 0, "
    "inode INTEGER NOT NULL DEFAULT 0, sha256 TEXT, PRIMARY KEY(root_id, rel_path));\n"
    "CREATE INDEX IF NOT EXISTS sync_base_item ON sync_base(item_id);\n"
    "CREATE TABLE IF NOT EXISTS pinned("
    "item_id TEXT PRIMARY KEY, local_version INTEGER NOT NULL DEFAULT 0, local_path TEXT);\n"
    "CREATE TABLE IF NOT EXISTS camera_assets("
    "local_id TEXT PRIMARY KEY, file_id TEXT, uploaded_at REAL NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS share_keys("
    "share_id TEXT PRIMARY KEY, entity_id TEXT NOT NULL, sealed BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS activity("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL NOT NULL, kind TEXT NOT NULL, "
    "title TEXT NOT NULL, detail TEXT, is_error INTEGER NOT NULL DEFAULT 0);";

// AUTOINCREMENT never hands out an id again, even after rows are deleted. Ids therefore follow the
// order of writing, which the trim by id and the order of entries with equal `seq` rely on.
constexpr std::string_view kSchemaV2 =
    "CREATE TABLE IF NOT EXISTS item_journal("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, seq INTEGER NOT NULL, item_id TEXT NOT NULL, "
    "old_parent_id TEXT, kind INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS item_journal_seq ON item_journal(seq);";

// Rows are deleted and tables kept, so the schema version stays valid and the open connection can
// go on. The list names all nine tables of the two schema scripts; a table added there needs a
// line here too.
constexpr std::string_view kResetScript =
    "DELETE FROM items; DELETE FROM kv; DELETE FROM transfers; DELETE FROM sync_base; "
    "DELETE FROM pinned; DELETE FROM camera_assets; DELETE FROM share_keys; "
    "DELETE FROM activity; DELETE FROM item_journal;";

// The item statement: one row as `upsert` writes it, or many rows of a batch in one statement.
// Rows are inserted one after another, so a later row of the same id updates the earlier one
// exactly as a second statement would.
constexpr std::string_view kUpsertItemHead =
    "INSERT INTO items(id,is_folder,parent_id,name,name_lower,mime,size,sha256,mtime,blob_id,"
    "encrypted_size,chunk_count,wrapped_file_key,version,has_thumbnail,meta_enc,"
    "name_blind_index,created_at,updated_at,deleted_at,created_by_device,seq)\n"
    "VALUES";
// One placeholder for each of the 22 columns in the head above, in the order in which
// `itemArguments` supplies the values.
constexpr std::string_view kItemRow = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// The other columns take the incoming values, but `seq` never goes back: a stored 77 met by an
// incoming 12 stays 77. Updating in place also keeps the row id, which a replacing insert would
// change.
constexpr std::string_view kUpsertItemTail =
    "\nON CONFLICT(id) DO UPDATE SET is_folder=excluded.is_folder,parent_id=excluded.parent_id,"
    "name=excluded.name,name_lower=excluded.name_lower,mime=excluded.mime,size=excluded.size,"
    "sha256=excluded.sha256,mtime=excluded.mtime,blob_id=excluded.blob_id,"
    "encrypted_size=excluded.encrypted_size,chunk_count=excluded.chunk_count,"
    "wrapped_file_key=excluded.wrapped_file_key,version=excluded.version,"
    "has_thumbnail=excluded.has_thumbnail,meta_enc=excluded.meta_enc,"
    "name_blind_index=excluded.name_blind_index,created_at=excluded.created_at,"
    "updated_at=excluded.updated_at,deleted_at=excluded.deleted_at,"
    "created_by_device=excluded.created_by_device,seq=MAX(items.seq, excluded.seq)";

// For two rows the text is the head, two groups of placeholders joined by a comma, then the tail.
// `rows` must be at least 1, since VALUES without a group is no valid SQL.
std::string upsertItemsStatement(std::size_t rows) {
  std::string sql(kUpsertItemHead);
  sql.reserve(sql.size() + rows * (kItemRow.size() + 1) + kUpsertItemTail.size());
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ',';
    sql += kItemRow;
  }
  sql += kUpsertItemTail;
  return sql;
}

// Rows per grouped statement, well below SQLite's limit of bound parameters (32766).
constexpr std::size_t kItemsPerStatement = 400;
// An id lookup binds one parameter per id and a journal row binds four, so these two groups reach
// at most 500 and 4000 parameters; a group of items reaches 400 × 22 = 8800.
constexpr std::size_t kIdsPerLookup = 500;
constexpr std::size_t kJournalRowsPerStatement = 1000;

constexpr std::string_view kSelectParent = "SELECT parent_id FROM items WHERE id=?";
constexpr std::string_view kInsertJournal =
    "INSERT INTO item_journal(seq,item_id,old_parent_id,kind) VALUES(?,?,?,?)";
// The journal keeps its newest 20000 rows by id; the highest seq among the rows a trim removes
// is kept in kv, never lowered, so that a reader can tell an anchor older than the trim. "+seq"
// keeps SQLite from answering MAX through the seq index, which walks down past every kept row
// (each write would cost the whole journal); the id range holds only the rows to remove.
constexpr std::string_view kTrimmedJournalSeq =
    "SELECT MAX(+seq) AS s FROM item_journal "
    "WHERE id <= (SELECT MAX(id) FROM item_journal) - 20000";
// The values are stored as text, so both sides are cast before they are compared: as text "9"
// would rank above "10" and the mark could drop.
constexpr std::string_view kRaiseTrimmedSeq =
    "INSERT INTO kv(key,value) VALUES('journal.trimmedSeq',?) ON CONFLICT(key) DO UPDATE SET "
    "value=CAST(MAX(CAST(value AS INTEGER), CAST(excluded.value AS INTEGER)) AS TEXT)";
// The condition has to stay the same as in the MAX query above, so that the recorded `seq` covers
// exactly the rows removed here. With a newest id of 20005, both statements take the ids up to 5.
constexpr std::string_view kTrimJournal =
    "DELETE FROM item_journal WHERE id <= (SELECT MAX(id) FROM item_journal) - 20000";
constexpr std::string_view kSelectItem = "SELECT * FROM items WHERE id=?";
// Several live siblings may fold to one name, because `items_name` is not unique. The query then
// returns one of them without promising which.
constexpr std::string_view kSelectLiveChild =
    "SELECT * FROM items WHERE parent_id=? AND name_lower=? AND deleted_at IS NULL LIMIT 1";
// The live children whose names are no safe path component as they stand (see
// `isSafeComponent`), in the order a listing shows them.
constexpr std::string_view kSelectUnsafeLiveChildren =
    "SELECT * FROM items WHERE parent_id=? AND deleted_at IS NULL AND (name IN ('', '.', '..') "
    "OR instr(name, '/') > 0 OR instr(name, char(0)) > 0) ORDER BY is_folder DESC, name_lower";

// Walks up or down the tree stop after this many levels, so that a cycle of parent ids sent by
// the server cannot hang a caller.
constexpr std::size_t kMaxDepth = 512;

// Space separators and the tab: the blanks a search query is trimmed of. Line breaks are kept.
bool isBlank(char32_t c) {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return false;
    default:
      return Text::isWhitespace(c);
  }
}

// Works on code points because a blank may take several bytes in UTF-8. For text made of blanks
// alone the first loop runs to the end, the second does nothing, and the result is empty.
std::string trimmedBlanks(std::string_view text) {
  std::u32string points = Text::codePoints(text);
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && isBlank(points[begin])) ++begin;
  while (end > begin && isBlank(points[end - 1])) --end;
  // Text with nothing to trim goes back byte for byte, without a round trip through the decoder.
  if (begin == 0 && end == points.size()) return std::string(text);
  return Text::fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

// The query as a LIKE pattern in which "%", "_" and "\" match only themselves.
std::string likeEscaped(std::string_view text) {
  // Going byte by byte is enough, since these three ASCII characters never occur inside a longer
  // UTF-8 sequence. "50%_a" becomes "50\%\_a"; the escape character must match the ESCAPE clause
  // in `search`.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A name as one component of a relative path. Names that could not be one component as they
// stand (empty, ".", "..", holding "/" or NUL) take their sanitised form.
bool isSafeComponent(std::string_view name) {
  // The length 2 makes the NUL part of the set; without it the literal would end at the slash. The
  // same conditions are spelled out in SQL in `kSelectUnsafeLiveChildren`, and the two must agree
  // or such a name could be listed in a path but not found again.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Both the listing of paths and the lookup by path go through here, which is what makes the two
// agree on the form of an awkward name.
std::string safePathComponent(const std::string& name) {
  if (isSafeComponent(name)) return name;
  return Naming::sanitized(name);
}

std::vector<IndexItem> itemsOf(const std::vector<SQLRow>& rows) {
  std::vector<IndexItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) items.push_back(IndexItem::fromRow(row));
  return items;
}

// The order follows the column list of the insert statement. `name_lower` is computed here, so it
// cannot drift from the name; lookups and searches fold their input with the same function before
// they compare.
std::vector<SQLValue> itemArguments(const IndexItem& item) {
  return {sqlValue(item.id),
          sqlValue(item.isFolder),
          sqlValue(item.parentId),
          sqlValue(item.name),
          sqlValue(Text::canonicalLower(item.name)),
          sqlValue(item.mime),
          sqlValue(item.size),
          sqlValue(item.sha256),
          sqlValue(item.mtime),
          sqlValue(item.blobId),
          sqlValue(item.encryptedSize),
          sqlValue(item.chunkCount),
          sqlValue(item.wrappedFileKey),
          sqlValue(item.version),
          sqlValue(item.hasThumbnail),
          sqlValue(item.metaEnc),
          sqlValue(item.nameBlindIndex),
          sqlValue(item.createdAt),
          sqlValue(item.updatedAt),
          sqlValue(item.deletedAt),
          sqlValue(item.createdByDeviceId),
          sqlValue(item.seq)};
}

}  // namespace

// A number without a meaning here gives nothing, and `journalEntries` then passes over the row.
std::optional<LocalIndex::JournalKind> LocalIndex::journalKindFromRaw(std::int64_t raw) {
  if (raw == 0) return JournalKind::purged;
  if (raw == 1) return JournalKind::movedOut;
  return std::nullopt;
}

// A null clock is replaced by the shared system clock. The database opens from the member `url_`
// because the parameter has already been moved from, so `url_` has to stay declared before `db_`.
LocalIndex::LocalIndex(std::filesystem::path url, std::shared_ptr<Clock> clock)
    : url_(std::move(url)),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      db_(url_, /*readOnly=*/false) {
  openSchemaLocked();  // nothing else can reach the index yet
}

// The steps build on each other: a new database at version 0 runs both scripts and ends at 2, one
// at version 1 runs the second alone, and one at 2 or above is left as it is.
void LocalIndex::openSchemaLocked() {
  if (db_.userVersion() < 1) {
    db_.execute(kSchemaV1);
    // Stored after the script has run. If the process ends in between, the next start repeats a
    // script that changes nothing already there.
    db_.setUserVersion(1);
  }
  if (db_.userVersion() <= 1) {
    db_.execute(kSchemaV2);
    db_.setUserVersion(2);
  }
}

// Key-value store.

std::optional<std::string> LocalIndex::value(std::string_view key) {
  MutexLock lock(mutex_);
  return readOr(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    // The lambda runs at once, inside `readOr`, while the lock taken above is still held; this
    // line states that for the lambda's own body.
    mutex_.assertHeld();
    const auto rows = db_.query("SELECT value FROM kv WHERE key=?", key);
    if (rows.empty()) return std::nullopt;
    return rows.front().string("value");
  });
}

void LocalIndex::setValue(const std::optional<std::string>& value, std::string_view key) {
  MutexLock lock(mutex_);
  setValueLocked(value, key);
}

// Reading, changing and writing happen under one lock and in one transaction, so no other writer's
// value is lost in between. `change` gets nothing for a missing key, and returning nothing deletes
// the key. It runs with the lock held, so it should be short and not call methods of the index
// that lock.
void LocalIndex::updateValue(std::string_view key, const ValueChange& change) {
  MutexLock lock(mutex_);
  db_.transaction([&] {
    mutex_.assertHeld();
    const auto rows = db_.query("SELECT value FROM kv WHERE key=?", key);
    setValueLocked(change(rows.empty() ? std::nullopt : rows.front().string("value")), key);
  });
}

// "No value" is stored as no row, so a later read cannot tell a cleared key from one that was
// never set.
void LocalIndex::setValueLocked(const std::optional<std::string>& value, std::string_view key) {
  if (value) {
    db_.run(
        "INSERT INTO kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value",
        key, *value);
  } else {
    db_.run("DELETE FROM kv WHERE key=?", key);
  }
}

std::int64_t LocalIndex::lastSeq() { return integerValue("lastSeq"); }

std::int64_t LocalIndex::journalTrimmedSeq() { return integerValue(kJournalTrimmedSeqKey); }

// Text that does not parse, or does not fit in 64 bits, counts as 0 just as a missing key does.
std::int64_t LocalIndex::integerValue(std::string_view key) {
  const auto text = value(key);
  if (!text) return 0;
  // The row reader's integer rule: optional sign, digits, within 64 bits; nothing else.
  return SQLRow({{"v", SQLValue::text(*text)}}).integer("v").value_or(0);
}

void LocalIndex::setLastSeq(std::int64_t seq) { setValue(std::to_string(seq), "lastSeq"); }

// Writing the tree.

void LocalIndex::upsert(const IndexItem& item) {
  MutexLock lock(mutex_);
  upsertLocked(item);
}

void LocalIndex::upsertLocked(const IndexItem& item) {
  // The old parent has to be read before the insert below overwrites it; afterwards there would be
  // nothing left to journal.
  const auto rows = db_.query(kSelectParent, item.id);
  if (!rows.empty()) {
    const auto storedParent = rows.front().string("parent_id");
    // An unknown item, or one stored without a parent, has left no folder and writes no entry. An
    // item moved from "p" to "q" writes one that names "p", and so does an item whose new parent
    // is absent.
    if (storedParent && item.parentId != storedParent) {
      db_.run(kInsertJournal, item.seq, item.id, *storedParent,
              static_cast<std::int64_t>(JournalKind::movedOut));
      trimJournalLocked();
    }
  }
  // Built on the first call and reused; the initialisation of a local static is thread-safe.
  static const std::string kUpsertItem = upsertItemsStatement(1);
  db_.run(kUpsertItem, itemArguments(item));
}

// The same writes as `upsertLocked` for each item in turn, with a few statements for the whole
// group: the stored parents are read at once, the journal decisions follow them through the
// group (an item written twice journals against its first write), and the rows go in grouped
// inserts. Only used inside a transaction, so the group is stored whole or not at all.
void LocalIndex::upsertAllLocked(const std::vector<IndexItem>& items) {
  if (items.empty()) return;
  // Stored rows by id, with their parent (absent when NULL).
  std::unordered_map<std::string, std::optional<std::string>> stored;
  {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& item : items) {
      // An id written several times in the group is looked up once, in the order of its first
      // appearance.
      if (seen.insert(item.id).second) ids.push_back(item.id);
    }
    // 1200 ids are read as 500, 500 and 200.
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerLookup) {
      const std::size_t count = std::min(kIdsPerLookup, ids.size() - start);
      std::string sql = "SELECT id, parent_id FROM items WHERE id IN (";
      std::vector<SQLValue> args;
      args.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        sql += i == 0 ? "?" : ",?";
        args.push_back(sqlValue(ids[start + i]));
      }
      sql += ")";
      for (const auto& row : db_.query(sql, args)) {
        // An item stored with a NULL parent is kept in the map with an empty value, which differs
        // from an id that is not stored at all, though neither leads to an entry below.
        if (auto id = row.string("id")) stored.insert_or_assign(*id, row.string("parent_id"));
      }
    }
  }

  std::vector<SQLValue> journal;
  for (const auto& item : items) {
    const auto it = stored.find(item.id);
    if (it != stored.end() && it->second && item.parentId != it->second) {
      // The rows lie flat in one list, four values each, which is why the code below divides and
      // multiplies by 4.
      journal.insert(journal.end(), {sqlValue(item.seq), sqlValue(item.id), sqlValue(*it->second),
                                     sqlValue(static_cast<std::int64_t>(JournalKind::movedOut))});
    }
    // The map moves on even when nothing was journaled, so it stands for the table as it would be
    // after this item. If the group takes one item from "p" to "q" and then to "r", the entries
    // name "p" and "q", as two separate writes would.
    stored.insert_or_assign(item.id, item.parentId);
  }
  const std::size_t journalRows = journal.size() / 4;
  for (std::size_t start = 0; start < journalRows; start += kJournalRowsPerStatement) {
    const std::size_t count = std::min(kJournalRowsPerStatement, journalRows - start);
    std::string sql = "INSERT INTO item_journal(seq,item_id,old_parent_id,kind) VALUES";
    for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "(?,?,?,?)" : ",(?,?,?,?)";
    db_.run(sql, std::vector<SQLValue>(
                     journal.begin() + static_cast<std::ptrdiff_t>(start * 4),
                     journal.begin() + static_cast<std::ptrdiff_t>((start + count) * 4)));
  }
  // Trimming once after all inserts leaves the same rows as trimming after each.
  if (journalRows > 0) trimJournalLocked();

  // 1000 items go out as 400, 400 and 200 rows. The chunks keep the order of the list, so the last
  // write of a repeated id wins across chunks too.
  for (std::size_t start = 0; start < items.size(); start += kItemsPerStatement) {
    const std::size_t count = std::min(kItemsPerStatement, items.size() - start);
    std::vector<SQLValue> args;
    args.reserve(count * 22);
    for (std::size_t i = 0; i < count; ++i) {
      auto row = itemArguments(items[start + i]);
      std::move(row.begin(), row.end(), std::back_inserter(args));
    }
    db_.run(upsertItemsStatement(count), args);
  }
}

// The highest `seq` is recorded before the delete because it is computed from the rows about to
// disappear. The mark is what `journalTrimmedSeq` reports.
void LocalIndex::trimJournalLocked() {
  const auto rows = db_.query(kTrimmedJournalSeq);
  const auto trimmed = rows.empty() ? std::nullopt : rows.front().integer("s");
  // MAX over no rows gives one row holding NULL, so the usual case of a short journal shows up as
  // a missing value and not as an empty result.
  if (!trimmed) return;  // nothing beyond the newest 20000 rows
  db_.run(kRaiseTrimmedSeq, *trimmed);
  db_.run(kTrimJournal);
}

// Leaves no journal entry, unlike `purge`; a reader of the journal does not learn that the item
// went away.
void LocalIndex::remove(std::string_view id) {
  MutexLock lock(mutex_);
  db_.run("DELETE FROM items WHERE id=?", id);
}

void LocalIndex::purge(std::string_view id, std::int64_t seq) {
  MutexLock lock(mutex_);
  purgeLocked(id, seq);
}

// The parent is read first because it goes with the row. An id that is not stored is journaled all
// the same, without a parent. Only this one row is deleted: the children of a purged folder stay
// until they are purged themselves.
void LocalIndex::purgeLocked(std::string_view id, std::int64_t seq) {
  const auto rows = db_.query(kSelectParent, id);
  const auto parent = rows.empty() ? std::nullopt : rows.front().string("parent_id");
  db_.run(kInsertJournal, seq, id, parent, static_cast<std::int64_t>(JournalKind::purged));
  trimJournalLocked();
  db_.run("DELETE FROM items WHERE id=?", id);
}

void LocalIndex::setHasThumbnail(std::string_view id, bool has) {
  MutexLock lock(mutex_);
  db_.run("UPDATE items SET has_thumbnail=? WHERE id=?", has, id);
}

void LocalIndex::markDeleted(std::string_view id, Date at) {
  MutexLock lock(mutex_);
  markDeletedLocked(id, at);
}

// The row stays and drops out of the queries that ask for a NULL `deleted_at`. Items inside a
// deleted folder keep their own state, and `seq` is not touched.
void LocalIndex::markDeletedLocked(std::string_view id, Date at) {
  db_.run("UPDATE items SET deleted_at=? WHERE id=?", at, id);
}

// The sequence numbers live in `kv`, so `lastSeq` and `journalTrimmedSeq` read as 0 again
// afterwards.
void LocalIndex::reset() {
  MutexLock lock(mutex_);
  db_.execute(kResetScript);
}

// Batches.

void LocalIndex::Batch::upsert(IndexItem item) { pending_.push_back(std::move(item)); }

// Writes the gathered items as one group. The other batch writes call it first, so that effects
// come in the order of the calls: an upsert followed by a purge of the same id must leave the item
// gone, not bring it back when the group is written later.
void LocalIndex::Batch::flush() {
  if (pending_.empty()) return;
  // Cleared first: after a failure the batch is rolled back and must not write these again.
  const std::vector<IndexItem> items = std::move(pending_);
  pending_.clear();
  index_.mutex_.assertHeld();  // a batch lives inside writeBatch
  index_.upsertAllLocked(items);
}

void LocalIndex::Batch::markDeleted(std::string_view id, Date at) {
  // Without this an item gathered earlier in the batch might not be stored yet, and the update
  // would find no row to mark.
  flush();
  index_.mutex_.assertHeld();
  index_.markDeletedLocked(id, at);
}

void LocalIndex::Batch::purge(std::string_view id, std::int64_t seq) {
  // The purge reads the item's stored parent, so the gathered items must be in the table by now
  // for the journal entry to name the right folder.
  flush();
  index_.mutex_.assertHeld();
  index_.purgeLocked(id, seq);
}

void LocalIndex::Batch::setValue(const std::optional<std::string>& value, std::string_view key) {
  // If writing the items throws, the value is not written either, so a key such as "lastSeq" does
  // not run ahead of the items it stands for.
  flush();
  index_.mutex_.assertHeld();
  index_.setValueLocked(value, key);
}

void LocalIndex::Batch::setLastSeq(std::int64_t seq) { setValue(std::to_string(seq), "lastSeq"); }

// Journal.

std::vector<LocalIndex::JournalEntry> LocalIndex::journalEntries(std::int64_t after,
                                                                 std::int64_t upTo) {
  MutexLock lock(mutex_);
  return readOr(std::vector<JournalEntry>(), [&] {
    mutex_.assertHeld();
    // The range excludes `after` and includes `upTo`: 5 and 8 give the entries 6, 7 and 8. A
    // caller can thus pass the previous `upTo` as the next `after`. Entries sharing a `seq` come
    // in the order they were written.
    const auto rows = db_.query(
        "SELECT * FROM item_journal WHERE seq > ? AND seq <= ? ORDER BY seq, id", after, upTo);
    std::vector<JournalEntry> entries;
    for (const auto& row : rows) {
      const auto seq = row.integer("seq");
      auto itemId = row.string("item_id");
      const auto rawKind = row.integer("kind");
      const auto kind = rawKind ? journalKindFromRaw(*rawKind) : std::nullopt;
      // A row lacking one of these, or with an unknown kind, is left out and the rest are still
      // returned. A missing old parent is allowed, as a purge may record none.
      if (!seq || !itemId || !kind) continue;
      entries.push_back({*seq, std::move(*itemId), row.string("old_parent_id"), *kind});
    }
    return entries;
  });
}

std::int64_t LocalIndex::maxJournalSeq() {
  MutexLock lock(mutex_);
  return readOr(std::int64_t{0}, [&] {
    mutex_.assertHeld();
    const auto rows = db_.query("SELECT MAX(seq) AS s FROM item_journal");
    // An empty journal gives one row with NULL, which becomes 0, the same answer as after a failed
    // read.
    return rows.empty() ? 0 : rows.front().integer("s").value_or(0);
  });
}

// Reading the tree.

std::optional<IndexItem> LocalIndex::item(std::string_view id) {
  MutexLock lock(mutex_);
  return itemLocked(id);
}

// Deleted items are returned as well; callers that care have to test `isDeleted` themselves, as
// `pathComponents` does.
std::optional<IndexItem> LocalIndex::itemLocked(std::string_view id) {
  return readOr(std::optional<IndexItem>(), [&]() -> std::optional<IndexItem> {
    mutex_.assertHeld();
    const auto rows = db_.query(kSelectItem, id);
    if (rows.empty()) return std::nullopt;
    return IndexItem::fromRow(rows.front());
  });
}

// Folders come first because their flag is 1. The names are ordered as folded text, so "file 10"
// comes before "file 2" here; `sortedForDisplay` is the one that orders digits by value.
std::vector<IndexItem> LocalIndex::children(std::string_view parentId, bool includeDeleted) {
  std::string sql = "SELECT * FROM items WHERE parent_id=?";
  if (!includeDeleted) sql += " AND deleted_at IS NULL";
  sql += " ORDER BY is_folder DESC, name_lower";
  MutexLock lock(mutex_);
  return readOr(std::vector<IndexItem>(), [&] {
    mutex_.assertHeld();
    return itemsOf(db_.query(sql, parentId));
  });
}

std::vector<IndexItem> LocalIndex::receivedFiles() {
  MutexLock lock(mutex_);
  return readOr(std::vector<IndexItem>(), [&] {
    mutex_.assertHeld();
    return itemsOf(
        db_.query("SELECT * FROM items WHERE is_folder=0 AND deleted_at IS NULL AND blob_id LIKE ?",
                  std::string(DropCrypto::blobPrefix) + "%"));
  });
}

// Several items can refer to one blob, so there may be several keys. Items in the trash are
// included, since nothing here tests `deleted_at`.
std::vector<Bytes> LocalIndex::wrappedFileKeys(std::string_view blobId) {
  MutexLock lock(mutex_);
  return readOr(std::vector<Bytes>(), [&] {
    mutex_.assertHeld();
    std::vector<Bytes> keys;
    for (const auto& row : db_.query("SELECT wrapped_file_key FROM items WHERE blob_id=? AND "
                                     "wrapped_file_key IS NOT NULL",
                                     blobId)) {
      if (auto key = row.data("wrapped_file_key")) keys.push_back(std::move(*key));
    }
    return keys;
  });
}

// The argument is folded in the same way as the stored `name_lower`, so the lookup ignores case.
// It is done before the lock is taken, as it needs nothing from the database.
std::optional<IndexItem> LocalIndex::child(std::string_view parentId, std::string_view named) {
  const std::string folded = Text::canonicalLower(named);
  MutexLock lock(mutex_);
  return readOr(std::optional<IndexItem>(), [&]() -> std::optional<IndexItem> {
    mutex_.assertHeld();
    const auto rows = db_.query(kSelectLiveChild, parentId, folded);
    if (rows.empty()) return std::nullopt;
    return IndexItem::fromRow(rows.front());
  });
}

std::vector<IndexItem> LocalIndex::search(std::string_view query, std::int64_t limit) {
  const std::string folded = Text::canonicalLower(trimmedBlanks(query));
  // An empty query would otherwise turn into the pattern "%%", which matches every name.
  if (folded.empty()) return {};
  std::string pattern = "%";
  pattern += likeEscaped(folded);
  pattern += '%';
  MutexLock lock(mutex_);
  return readOr(std::vector<IndexItem>(), [&] {
    mutex_.assertHeld();
    // A query of "50%" is bound as "%50\%%" and finds names that contain "50%". The test of
    // `parent_id` keeps the root folder out of the results.
    return itemsOf(db_.query(
        "SELECT * FROM items WHERE deleted_at IS NULL AND parent_id IS NOT NULL AND name_lower "
        "LIKE ? ESCAPE '\\' ORDER BY is_folder DESC, name_lower LIMIT ?",
        pattern, limit));
  });
}

std::vector<IndexItem> LocalIndex::recentFiles(std::int64_t limit) {
  MutexLock lock(mutex_);
  return readOr(std::vector<IndexItem>(), [&] {
    mutex_.assertHeld();
    // SQLite treats NULL as smaller than any value, so in this descending order files without
    // `updated_at` come last. A negative limit means no limit.
    return itemsOf(db_.query(
        "SELECT * FROM items WHERE deleted_at IS NULL AND is_folder=0 ORDER BY updated_at DESC "
        "LIMIT ?",
        limit));
  });
}

std::vector<IndexItem> LocalIndex::itemsChangedAfter(std::int64_t seq, std::int64_t limit) {
  MutexLock lock(mutex_);
  return readOr(std::vector<IndexItem>(), [&] {
    mutex_.assertHeld();
    // Items in the trash are included, unlike in the listings, so a caller following the sequence
    // also sees deletions. When the limit cuts the result, the items with the highest `seq` are
    // the ones left out.
    return itemsOf(db_.query("SELECT * FROM items WHERE seq > ? ORDER BY seq LIMIT ?", seq, limit));
  });
}

std::int64_t LocalIndex::maxItemSeq() {
  MutexLock lock(mutex_);
  return readOr(std::int64_t{0}, [&] {
    mutex_.assertHeld();
    const auto rows = db_.query("SELECT MAX(seq) AS s FROM items");
    return rows.empty() ? 0 : rows.front().integer("s").value_or(0);
  });
}

// Climbs from the item to the folder, gathering names, and reverses them at the end. The names are
// returned as stored, not sanitised as in `descendants`. An empty list means the item is the
// folder itself; no result means it was not found below it. One lock covers the whole climb, so
// the tree cannot change through this index between steps.
std::optional<std::vector<std::string>> LocalIndex::pathComponents(std::string_view itemId,
                                                                   std::string_view folderId) {
  if (itemId == folderId) return std::vector<std::string>();
  MutexLock lock(mutex_);
  std::vector<std::string> reversed;
  std::string current(itemId);
  while (true) {
    // Reads the item directly: the walk stops at a deleted item or at the top of the tree.
    auto item = itemLocked(current);
    if (!item || item->isDeleted() || !item->parentId) return std::nullopt;
    reversed.push_back(std::move(item->name));
    // Stops a cycle that never meets the folder: 512 names are accepted, the 513th ends the walk
    // without a result.
    if (reversed.size() > kMaxDepth) return std::nullopt;
    // The parent's id is compared before its row is read, so the folder itself need not be stored,
    // and it may be in the trash.
    if (*item->parentId == folderId) break;
    current = std::move(*item->parentId);
  }
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

// The result runs from the top of the tree down to the direct parent, without the item. Folders in
// the trash are included, unlike in `pathComponents`.
std::vector<IndexItem> LocalIndex::ancestors(std::string_view itemId) {
  MutexLock lock(mutex_);
  const auto start = itemLocked(itemId);
  if (!start || !start->parentId) return {};
  std::vector<IndexItem> reversed;
  std::optional<std::string> next = start->parentId;
  // A parent that is not stored ends the chain, and what was found so far is returned. In a cycle
  // the same folders repeat until 512 are gathered.
  while (next && reversed.size() < kMaxDepth) {
    auto folder = itemLocked(*next);
    if (!folder) break;
    next = folder->parentId;
    reversed.push_back(std::move(*folder));
  }
  return std::vector<IndexItem>(std::make_move_iterator(reversed.rbegin()),
                                std::make_move_iterator(reversed.rend()));
}

// An item counts as lying inside itself, whether it is stored or not. No lock is taken here
// because `ancestors` takes its own.
bool LocalIndex::isDescendant(std::string_view itemId, std::string_view folderId) {
  if (itemId == folderId) return true;
  const auto chain = ancestors(itemId);
  return std::any_of(chain.begin(), chain.end(),
                     [&](const IndexItem& folder) { return folder.id == folderId; });
}

std::optional<IndexItem> LocalIndex::itemAtPath(std::string_view path, std::string_view folderId) {
  std::vector<std::string> components;
  // Empty parts are skipped, so "/a//b/" gives "a" and "b". For "a/b" the ends are 1 and 3; the
  // next start is 4, past the size of 3, and the loop stops. Capping the end at the size covers
  // the last part, which has no slash after it.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) components.push_back(Text::canonicalLower(path.substr(start, end - start)));
    start = end + 1;
  }
  MutexLock lock(mutex_);
  auto current = itemLocked(folderId);
  // An empty path means the folder itself, even when it is in the trash. With components the
  // folder's row is not needed, since the walk below uses just its id.
  if (components.empty()) return current;
  std::string parent(folderId);
  for (const auto& component : components) {
    // Each step has to find a live child, so a path through a deleted folder leads nowhere. A
    // failed read ends the walk in the same way as a missing name.
    auto found = readOr(std::optional<IndexItem>(), [&] {
      mutex_.assertHeld();
      return childForComponentLocked(parent, component);
    });
    if (!found) return std::nullopt;
    parent = found->id;
    current = std::move(found);
  }
  return current;
}

// `component` must arrive already folded, as `itemAtPath` passes it, because it is compared with
// folded names in both steps.
std::optional<IndexItem> LocalIndex::childForComponentLocked(const std::string& parentId,
                                                             const std::string& component) {
  // An item that really bears the name wins over one whose sanitised form merely looks the same,
  // so the direct lookup has to come first.
  const auto rows = db_.query(kSelectLiveChild, parentId, component);
  if (!rows.empty()) return IndexItem::fromRow(rows.front());
  // A name that is no path component as it stands appears in paths in its sanitised form
  // (see `descendants`); such paths resolve back to the item.
  for (const auto& row : db_.query(kSelectUnsafeLiveChildren, parentId)) {
    auto child = IndexItem::fromRow(row);
    // Sanitising comes before folding, since the path was made from the sanitised name and folded
    // afterwards. The query has already narrowed the loop to the few names that need this.
    if (Text::canonicalLower(safePathComponent(child.name)) == component) return child;
  }
  return std::nullopt;
}

std::vector<IndexedPath> LocalIndex::descendants(std::string_view folderId) {
  return readOr(std::vector<IndexedPath>(), [&] { return checkedDescendants(folderId); });
}

// Lets a database error through, so a caller can tell a failed read from an empty folder;
// `descendants` turns the same error into an empty list.
std::vector<IndexedPath> LocalIndex::checkedDescendants(std::string_view folderId) {
  // A walk from the folder down, breadth first, so that each path extends its parent's: each
  // folder's children are found in the parent index and each row is read once, by its row id,
  // in row id order within a folder. The walk never lists the folder itself nor an item twice,
  // so a cycle in the stored tree ends it. Only folders are descended into: the children a
  // file claims have no place on disk.
  static constexpr std::string_view kChildren =
      "SELECT rowid AS r FROM items WHERE parent_id=? AND deleted_at IS NULL";
  static constexpr std::string_view kItem = "SELECT * FROM items WHERE rowid=?";
  std::vector<IndexedPath> result;
  // Runs parallel to `result`: entry i holds the depth of item i, so the two must be appended
  // together.
  std::vector<std::size_t> depthOf;
  std::unordered_set<std::int64_t> listed;
  std::vector<std::int64_t> children;
  MutexLock lock(mutex_);
  const auto listChildren = [&](const std::string& parentId, const std::string& parentPath,
                                std::size_t depth) {
    mutex_.assertHeld();
    // The buffer is shared by the calls, which works because the row ids are used up before the
    // next folder is listed. They are collected completely before the first item is read.
    children.clear();
    db_.forEachRow(
        kChildren, [&](const SQLRow& row) { children.push_back(row.integer("r").value_or(0)); },
        parentId);
    std::sort(children.begin(), children.end());
    for (const std::int64_t rowid : children) {
      if (!listed.insert(rowid).second) continue;
      db_.forEachRow(
          kItem,
          [&](const SQLRow& row) {
            IndexItem item = IndexItem::fromRow(row);
            // A cycle can lead back to the starting folder, whose row id is not in `listed` at the
            // outset; this check keeps it out of its own listing.
            if (item.id == folderId) return;
            std::string name = safePathComponent(item.name);
            // `name` is a string of its own, so moving the item in the same braces does not
            // disturb it. An empty parent path marks the top level and adds no leading slash.
            result.push_back(
                {parentPath.empty() ? std::move(name) : parentPath + "/" + name, std::move(item)});
            depthOf.push_back(depth);
          },
          rowid);
    }
  };
  // One snapshot for the whole walk: a tree changed halfway through is never mixed.
  db_.readTransaction([&] {
    // The direct children get depth 1. A folder "docs" holding "a.txt" is listed in this call as
    // "docs", and the loop below then adds "docs/a.txt" at depth 2.
    listChildren(std::string(folderId), "", 1);
    // `result` doubles as the queue of the walk and grows while the loop runs, so it is followed
    // by index and its size is read again on each round.
    for (std::size_t next = 0; next < result.size(); ++next) {
      if (!result[next].item.isFolder || depthOf[next] >= kMaxDepth) continue;
      // Both are copied because the call appends to `result`, which may move its elements and
      // leave references into it dangling.
      const std::string id = result[next].item.id;
      const std::string path = result[next].relativePath;
      listChildren(id, path, depthOf[next] + 1);
    }
  });
  return result;
}

LocalIndex::Counts LocalIndex::counts() {
  static constexpr std::string_view kCounts =
      "SELECT SUM(is_folder=0) AS f, SUM(is_folder=1) AS d, SUM(CASE WHEN is_folder=0 THEN size "
      "ELSE 0 END) AS b FROM items WHERE deleted_at IS NULL";
  // SUM fails on 64-bit overflow; sizes from outside are not bounded, so the byte total falls
  // back to the floating sum, clamped.
  static constexpr std::string_view kCountsClamped =
      "SELECT SUM(is_folder=0) AS f, SUM(is_folder=1) AS d, TOTAL(CASE WHEN is_folder=0 THEN "
      "size ELSE 0 END) AS b FROM items WHERE deleted_at IS NULL";
  MutexLock lock(mutex_);
  const auto countsOf = [](const std::vector<SQLRow>& rows) {
    if (rows.empty()) return Counts{};
    const auto& row = rows.front();
    const double bytes = row.real("b").value_or(0);
    // The exact query gives an integer, which is used as it is. TOTAL gives a floating value,
    // which is brought into the 64-bit range here. With no live items SUM gives NULL and the
    // counts become 0.
    return Counts{row.integer("f").value_or(0), row.integer("d").value_or(0),
                  row["b"].asInt() ? *row["b"].asInt() : saturatingFromDouble(bytes)};
  };
  // Any failure of the exact query leads to the second one, not just an overflow. If that fails
  // too, all counts are zero.
  try {
    return countsOf(db_.query(kCounts));
  } catch (const SQLiteError&) {
    return readOr(Counts{}, [&] {
      mutex_.assertHeld();
      return countsOf(db_.query(kCountsClamped));
    });
  }
}

// Builds on `descendants`, so files in the trash do not count and a failed read gives 0. The sum
// stops at the limit of 64 bits instead of wrapping around.
std::int64_t LocalIndex::folderSize(std::string_view folderId) {
  std::int64_t total = 0;
  for (const auto& entry : descendants(folderId)) {
    if (!entry.item.isFolder) total = saturatingAdd(total, entry.item.size);
  }
  return total;
}

}  // namespace tw
