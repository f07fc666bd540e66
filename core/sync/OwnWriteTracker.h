#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/transfer/LocalStat.h"

namespace tw {

// Remembers for a short window what the sync engine itself wrote or removed, so that the
// file-system events its own work causes start no reconcile pass.
//
// A written item is recorded with the state the engine left it in; an event for it is the
// engine's own while the item still looks like that (same size and modification time, or a
// directory then and now). A removed item is recorded by path; an event for it is the engine's
// own while nothing is there. A record is not consumed by a match: every event within the window
// is absorbed while the item looks as recorded. Paths are keys in NFC, so canonically
// equivalent spellings are one record; the item on disk is read through the spelling given.
//
// Records leave at the first operation after their expiry. Beside the two maps they wait in a
// queue ordered by expiry, so that pruning costs what expires, whatever the number of records.
//
// Thread safety: every method may be called from any thread; records and decisions are made one
// at a time under the tracker's lock, while the item's state is read from disk outside it.
class OwnWriteTracker {
 public:
  static constexpr double kDefaultWindow = 5.0;

  explicit OwnWriteTracker(std::shared_ptr<Clock> clock, double window = kDefaultWindow);
  OwnWriteTracker(const OwnWriteTracker&) = delete;
  OwnWriteTracker& operator=(const OwnWriteTracker&) = delete;

  double window() const { return window_; }

  // The engine has just written or moved the item at `path` into place, leaving it in `stat`.
  // Replaces an earlier record of the path.
  void registerWrite(std::string_view path, const LocalStat& stat) EXCLUDES(mutex_);
  // The engine is about to remove, trash or move away the item at `path`.
  void registerRemoval(std::string_view path) EXCLUDES(mutex_);
  // Whether an event for `path` is explained by the engine's own recent work. A written record
  // decides over a removal record of the same path.
  bool isOwnWrite(std::string_view path) EXCLUDES(mutex_);

  // Records alive now (both maps), for tests and benchmarks.
  std::size_t recordCount() const EXCLUDES(mutex_);

 private:
  enum class Kind { write, removal };
  using Expiries = std::multimap<double, std::pair<Kind, const std::string*>>;
  struct Record {
    double expiry = 0;
    Expiries::iterator queued;
  };
  struct Written : Record {
    LocalStat stat;
  };

  // Records a write (with `stat`) or a removal of `path`.
  void record(Kind kind, std::string_view path, const LocalStat& stat) EXCLUDES(mutex_);
  void pruneLocked(double now) REQUIRES(mutex_);
  // Puts the record of `key` in `map` (replacing its earlier one) and in the queue.
  template <class Map>
  typename Map::mapped_type& recordLocked(Map& map, Kind kind, std::string key, double now)
      REQUIRES(mutex_);

  // Constant after construction.
  const std::shared_ptr<Clock> clock_;
  const double window_;

  mutable Mutex mutex_;  // guards everything below
  std::unordered_map<std::string, Written> entries_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Record> removals_ GUARDED_BY(mutex_);
  // Every record of the maps by expiry, pointing at its key (node keys never move).
  Expiries expiries_ GUARDED_BY(mutex_);
};

}  // namespace tw
