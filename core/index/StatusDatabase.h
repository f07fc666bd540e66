#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/SQLiteDatabase.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/index/PathStatus.h"

namespace tw {

class DistributedNotificationCenter;

// The sync state of every local path under a sync root, and the list of roots, in
// `status.sqlite`: written by the process that runs the folder sync engine, read by the Finder
// Sync extension. Only construction throws; every other operation drops SQLite errors (reads
// then answer empty or absent), because badges are advisory.
//
// Thread safety: every method may be called from any thread; one mutex serialises them. Other
// processes use their own instance; SQLite's file locking orders them.
class StatusDatabase final {
 public:
  struct Entry {
    std::string path;
    PathStatus state;
    std::optional<std::string> itemId;
  };
  struct Root {
    std::string path;
    std::optional<std::string> remoteId;
  };

  explicit StatusDatabase(const std::filesystem::path& url,
                          std::shared_ptr<Clock> clock = SystemClock::shared());

  // An absent item id keeps the stored one.
  void set(PathStatus state, const std::string& path,
           const std::optional<std::string>& itemId = std::nullopt);
  // All entries or none.
  void setMany(const std::vector<Entry>& entries);
  // The path's own row and, when recursive, every row below it ("/r/ab" is not below "/r/a").
  void remove(const std::string& path, bool recursive);
  void clearRoot(const std::string& path) { remove(path, true); }
  // Replaces the stored roots, all or nothing.
  void setRoots(const std::vector<Root>& roots);

  std::vector<std::string> roots();
  std::optional<PathStatus> status(const std::string& path);
  std::optional<std::string> itemId(const std::string& path);
  // The folder's badge from its own row and every row below it: error, conflict, syncing,
  // queued, excluded, synced, in that precedence.
  std::optional<PathStatus> aggregateStatus(const std::string& folder);
  void clearAll();

  // Announces "com.velkor.tarnwell.statusChanged" to the other processes; writers call it after
  // their writes.
  static void postChanged(DistributedNotificationCenter& center);

 private:
  void setLocked(PathStatus state, const std::string& path,
                 const std::optional<std::string>& itemId) REQUIRES(mutex_);

  const std::shared_ptr<Clock> clock_;  // constant after construction

  Mutex mutex_;  // guards everything below
  SQLiteDatabase db_ GUARDED_BY(mutex_);
};

}  // namespace tw
