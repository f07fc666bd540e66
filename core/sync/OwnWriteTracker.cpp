/*
 * Decides whether a file-system event is the engine's own doing by comparing the state recorded
 * for its path with what is on disk. Registering and asking both turn the path into its NFC key,
 * read the clock before taking the lock and prune first, so a lookup meets only records still
 * alive at the time read. A record and its queue entry refer to each other and must be added and
 * erased together.
 */
#include "core/sync/OwnWriteTracker.h"

#include <optional>
#include <utility>

#include "core/foundation/Text.h"

namespace tw {

OwnWriteTracker::OwnWriteTracker(std::shared_ptr<Clock> clock, double window)
    : clock_(std::move(clock)), window_(window) {}

// The bound is inclusive: a record made at 0 with a window of 5 is gone at exactly 5.
void OwnWriteTracker::pruneLocked(double now) {
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    // Copied out by value, since the erase below destroys the node that holds the pair.
    const auto [kind, key] = expiries_.begin()->second;
    // The queue entry goes with its record; erasing the record frees the key it points at.
    expiries_.erase(expiries_.begin());
    if (kind == Kind::write) {
      entries_.erase(*key);
    } else {
      removals_.erase(*key);
    }
  }
}

template <class Map>
typename Map::mapped_type& OwnWriteTracker::recordLocked(Map& map, Kind kind, std::string key,
                                                         double now) {
  const auto [it, inserted] = map.try_emplace(std::move(key));
  // An existing record still points at its old queue entry. Left behind, that entry would later
  // prune the renewed record too early.
  if (!inserted) expiries_.erase(it->second.queued);
  it->second.expiry = now + window_;
  it->second.queued = expiries_.emplace(it->second.expiry, std::pair(kind, &it->first));
  return it->second;
}

void OwnWriteTracker::registerWrite(std::string_view path, const LocalStat& stat) {
  record(Kind::write, path, stat);
}

void OwnWriteTracker::registerRemoval(std::string_view path) { record(Kind::removal, path, {}); }

void OwnWriteTracker::record(Kind kind, std::string_view path, const LocalStat& stat) {
  std::string key = Text::nfc(path);
  const double now = clock_->now().secondsSince1970;
  MutexLock lock(mutex_);
  pruneLocked(now);
  if (kind == Kind::write) {
    recordLocked(entries_, kind, std::move(key), now).stat = stat;
  } else {
    recordLocked(removals_, kind, std::move(key), now);
  }
}

bool OwnWriteTracker::isOwnWrite(std::string_view path) {
  const std::string key = Text::nfc(path);
  const double now = clock_->now().secondsSince1970;
  std::optional<LocalStat> written;
  bool removed = false;
  {
    MutexLock lock(mutex_);
    pruneLocked(now);
    if (const auto entry = entries_.find(key); entry != entries_.end()) {
      written = entry->second.stat;
    } else {
      removed = removals_.contains(key);
    }
  }
  if (!written && !removed) return false;
  const auto current = LocalStat::of(std::filesystem::path(path));
  if (removed) return !current;
  if (!current) return false;
  // A directory's modification time moves whenever a child is added, so for directories the kind
  // alone decides.
  return current->sameContent(*written) || (current->isDirectory && written->isDirectory);
}

std::size_t OwnWriteTracker::recordCount() const {
  MutexLock lock(mutex_);
  return entries_.size() + removals_.size();
}

}  // namespace tw
