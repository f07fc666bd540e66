#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/sync/SyncRoot.h"
#include "core/transfer/LocalStat.h"

namespace tw {

// One item found on disk below a sync root.
struct LocalEntry {
  std::string rel;  // relative to the root as spelled on disk, components joined by "/"
  LocalStat stat;   // from lstat
  bool operator==(const LocalEntry&) const = default;
};

// An item the scan saw and leaves out of sync, with the text of its error status row.
struct ScanProblem {
  std::string rel;  // relative to the root, the bytes as they are on disk
  std::string message;
  bool operator==(const ScanProblem&) const = default;
};

// What one walk of a sync root found.
struct LocalScan {
  std::unordered_map<std::string, LocalEntry> entries;  // by key
  // Keys seen but not taken in this pass: files still being written, items without a stat.
  std::unordered_set<std::string> heldBack;
  // Content left out of sync for good, which no deletion on either side may reach: what lies
  // below the depth limit, the losing twin of two names of one key, names that are not UTF-8,
  // the implicit exclusions. Each is a text that lies below every folder holding the item: its
  // folder's key, "/", then the item's key when it has one.
  std::vector<std::string> withheld;
  std::vector<ScanProblem> problems;
  bool incomplete = false;  // a read failed, so a missing entry does not mean a deleted item
};

struct ScanOptions {
  double settleInterval = 0;  // seconds a file must rest before it is taken
  double now = 0;             // seconds since 1970, read once before the walk
  // Key-form relative paths left out like excluded ones (the user's Trash or the app group's
  // container when they lie inside the root).
  std::vector<std::string> implicitExclusions;
};

// Walks `root` (no symbolic link followed, one stat per item, names in byte order within each
// directory). Never throws for what it meets on disk: failures are counted into `incomplete`.
LocalScan scanLocal(const SyncRoot& root, const ScanOptions& options);

}  // namespace tw
