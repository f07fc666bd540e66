/*
 * Keeps one row per path and a list of roots in SQLite, and folds the rows under a folder into a
 * single state. Each operation on an instance takes mutex_ first and then runs its SQL inside
 * bestEffort, so after a failed read the caller gets the empty or absent result prepared
 * beforehand. Writes of several rows add a transaction inside bestEffort. States travel as the
 * texts of rawValue and come back through pathStatusFromRaw, which turns unknown text into no
 * state.
 */
#include "core/index/StatusDatabase.h"

#include "core/foundation/BestEffort.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/index/IndexSupport.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw {
namespace {

// Status rows only decorate Finder: a database that fails leaves badges stale, never an
// operation failed.
const Logger logger("StatusDatabase");

// IF NOT EXISTS lets every instance run this on a file that already has the tables. The primary
// key on path is what the upsert's ON CONFLICT(path) depends on.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS status (path TEXT PRIMARY KEY, state TEXT NOT NULL, item_id TEXT, "
    "updated_at REAL NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS roots (path TEXT PRIMARY KEY, remote_id TEXT);";

// In an upsert, "excluded" is SQLite's name for the row that could not be inserted, not the state
// of that name. With "item-1" stored, a NULL item id keeps "item-1", while "item-2" replaces it.
constexpr const char* kUpsert =
    "INSERT INTO status(path,state,item_id,updated_at) VALUES(?,?,?,?) ON CONFLICT(path) DO "
    "UPDATE SET state=excluded.state, item_id=COALESCE(excluded.item_id, status.item_id), "
    "updated_at=excluded.updated_at";

// Strongest first. aggregateStatus can only report states listed here, so a new enumerator needs a
// place in this order too.
constexpr std::array<PathStatus, 6> kPrecedence = {PathStatus::error,    PathStatus::conflict,
                                                   PathStatus::syncing,  PathStatus::queued,
                                                   PathStatus::excluded, PathStatus::synced};

}  // namespace

StatusDatabase::StatusDatabase(const std::filesystem::path& url, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), db_(url) {
  // Runs outside bestEffort, so a schema failure reaches the caller as an exception.
  db_.execute(kSchema);
}

// Takes no lock and opens no transaction, so set can call it for a single row and setMany within a
// batch.
void StatusDatabase::setLocked(PathStatus state, const std::string& path,
                               const std::optional<std::string>& itemId) {
  db_.run(kUpsert, path, std::string(rawValue(state)), itemId, clock_->now());
}

void StatusDatabase::set(PathStatus state, const std::string& path,
                         const std::optional<std::string>& itemId) {
  MutexLock lock(mutex_);
  bestEffort(logger, "setting a path's status", [&] {
    // Clang's thread safety analysis treats a lambda as a separate function that does not inherit
    // the caller's lock, so each lambda states again that the mutex is held.
    mutex_.assertHeld();
    setLocked(state, path, itemId);
  });
}

void StatusDatabase::setMany(const std::vector<Entry>& entries) {
  MutexLock lock(mutex_);
  bestEffort(logger, "setting paths' statuses", [&] {
    mutex_.assertHeld();
    // The transaction sits inside bestEffort so that an exception from one entry leaves it,
    // undoing the batch, before the error is dropped. If a path occurs twice, the later entry
    // wins.
    db_.transaction([&] {
      mutex_.assertHeld();
      for (const auto& entry : entries) setLocked(entry.state, entry.path, entry.itemId);
    });
  });
}

void StatusDatabase::remove(const std::string& path, bool recursive) {
  MutexLock lock(mutex_);
  bestEffort(logger, "removing a path's status", [&] {
    mutex_.assertHeld();
    db_.run("DELETE FROM status WHERE path=?", path);
  });
  if (!recursive) return;
  // A range on the primary key needs no escaping of "%" or "_" in folder names, as a LIKE pattern
  // would.
  const auto below = index_detail::rangeBelow(path);
  bestEffort(logger, "removing a folder's statuses", [&] {
    mutex_.assertHeld();
    db_.run("DELETE FROM status WHERE path>=? AND path<?", below.lower, below.upper);
  });
}

void StatusDatabase::setRoots(const std::vector<Root>& roots) {
  MutexLock lock(mutex_);
  bestEffort(logger, "setting the sync roots", [&] {
    mutex_.assertHeld();
    db_.transaction([&] {
      mutex_.assertHeld();
      // Shares the transaction with the inserts. A path listed twice breaks the primary key, and
      // the previous roots then stay in place.
      db_.run("DELETE FROM roots");
      for (const auto& root : roots) {
        db_.run("INSERT INTO roots(path, remote_id) VALUES(?,?)", root.path, root.remoteId);
      }
    });
  });
}

std::vector<std::string> StatusDatabase::roots() {
  MutexLock lock(mutex_);
  std::vector<std::string> out;
  bestEffort(logger, "reading the sync roots", [&] {
    mutex_.assertHeld();
    // No ORDER BY, so callers must not rely on the order of the roots.
    for (const auto& row : db_.query("SELECT path FROM roots")) {
      if (auto path = row.string("path")) out.push_back(std::move(*path));
    }
  });
  return out;
}

std::optional<PathStatus> StatusDatabase::status(const std::string& path) {
  MutexLock lock(mutex_);
  std::optional<PathStatus> status;
  bestEffort(logger, "reading a path's status", [&] {
    mutex_.assertHeld();
    const auto rows = db_.query("SELECT state FROM status WHERE path=?", path);
    const auto state = rows.empty() ? std::nullopt : rows.front().string("state");
    if (state) status = pathStatusFromRaw(*state);
  });
  return status;
}

std::optional<std::string> StatusDatabase::itemId(const std::string& path) {
  MutexLock lock(mutex_);
  std::optional<std::string> id;
  bestEffort(logger, "reading a path's item id", [&] {
    mutex_.assertHeld();
    const auto rows = db_.query("SELECT item_id FROM status WHERE path=?", path);
    if (!rows.empty()) id = rows.front().string("item_id");
  });
  return id;
}

std::optional<PathStatus> StatusDatabase::aggregateStatus(const std::string& folder) {
  MutexLock lock(mutex_);
  const auto below = index_detail::rangeBelow(folder);
  std::vector<SQLRow> rows;
  bestEffort(logger, "reading a folder's statuses", [&] {
    mutex_.assertHeld();
    // The equality adds the folder's own row, which the range leaves out. DISTINCT keeps the
    // result to one row per state text, however many paths lie below.
    rows = db_.query("SELECT DISTINCT state FROM status WHERE path=? OR (path>=? AND path<?)",
                     folder, below.lower, below.upper);
  });
  bool present[kPrecedence.size()] = {};
  for (const auto& row : rows) {
    const auto text = row.string("state");
    const auto state = text ? pathStatusFromRaw(*text) : std::nullopt;
    // Unknown text is skipped, so it does not hide the known states of other rows.
    if (!state) continue;
    // present runs parallel to kPrecedence: synced and conflict rows set slots 5 and 1, and the
    // scan below meets slot 1 first and returns conflict.
    for (std::size_t i = 0; i < kPrecedence.size(); ++i) present[i] |= kPrecedence[i] == *state;
  }
  for (std::size_t i = 0; i < kPrecedence.size(); ++i) {
    if (present[i]) return kPrecedence[i];
  }
  return std::nullopt;
}

void StatusDatabase::clearAll() {
  MutexLock lock(mutex_);
  bestEffort(logger, "clearing the status database", [&] {
    mutex_.assertHeld();
    db_.execute("DELETE FROM status; DELETE FROM roots;");
  });
}

// None of the writing methods calls this, so a caller can send one announcement after several
// writes.
void StatusDatabase::postChanged(DistributedNotificationCenter& center) {
  center.post(TWIdentifiers::statusChangedNotification);
}

}  // namespace tw
