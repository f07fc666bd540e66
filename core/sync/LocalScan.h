#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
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
  // Keys seen but not taken in this pass, whose paths the pass leaves alone on both sides: files
  // still being written and items without a stat, and for as long as they stay so, FIFOs,
  // sockets and devices, items whose absolute path is too long for the system, and files whose
  // upload found them unreadable (each of these with a problem).
  std::unordered_set<std::string> heldBack;
  // Whether something is held back until it has settled (or can be stat'ed): another pass after
  // the settle interval takes it.
  bool settling = false;
  // Content left out of sync for good, which no deletion on either side may reach: what lies
  // below the depth limit, the losing twin of two names of one key, names that are not UTF-8,
  // the implicit exclusions. Each is a text that lies below every folder holding the item: its
  // folder's key, "/", then the item's key when it has one.
  std::vector<std::string> withheld;
  std::vector<ScanProblem> problems;
  bool incomplete = false;  // a read failed, so a missing entry does not mean a deleted item
};

// The calls through which the scan reads the disk: the system's, or stand-ins that fail (an I/O
// error cannot be made on a working disk) or act on the disk just before the real call.
struct ScanSystemCalls {
  // openat(2) of a directory; `directory` is AT_FDCWD for the root.
  std::function<int(int directory, const char* name, int flags)> openAt =
      [](int directory, const char* name, int flags) { return ::openat(directory, name, flags); };
  std::function<dirent*(DIR* stream)> readDir = ::readdir;
  std::function<int(int directory, const char* name, struct stat* result, int flags)> statAt =
      ::fstatat;
};

// A file whose upload was dropped because it could not be read, as it stood then.
struct UnreadableFile {
  std::string rel;  // relative to the root, as the upload named it
  LocalStat stat;
  std::string reason;  // the drop's reason
};

struct ScanOptions {
  double settleInterval = 0;  // seconds a file must rest before it is taken
  double now = 0;             // seconds since 1970, read once before the walk
  // By key: files held back, with a problem, for as long as their size and modification time
  // are those recorded.
  std::unordered_map<std::string, UnreadableFile> unreadable;
  // Key-form relative paths left out like excluded ones (the user's Trash or the app group's
  // container when they lie inside the root).
  std::vector<std::string> implicitExclusions;
  ScanSystemCalls calls;
};

// Walks `root` (no symbolic link followed, one stat per item, names in byte order within each
// directory). Never throws for what it meets on disk: failures are counted into `incomplete`.
//
// Ignored names and excluded keys are not entered; links are neither entries nor held back. A
// file is held back while its modification time is less than `settleInterval` from `now` (either
// way); an item without a stat is always held back. Nothing more than 512 levels below the root
// is entered. Of two names of one key, the later in byte order is taken and the other becomes a
// problem; a name that is not UTF-8 is a problem too and is not entered. A FIFO, socket or
// device, an item whose absolute path would be kMaxPathBytes or longer (the first such item on
// its branch; what lies below it is held back without a problem of its own) and a known
// unreadable file are held back for good, each with a problem; so is every folder that cannot
// be opened or read, besides making the scan incomplete. Reads only the disk below the root; any
// thread, one call per root at a time.
LocalScan scanLocal(const SyncRoot& root, const ScanOptions& options);

// The system's limit on a path (PATH_MAX, terminating NUL included): a path of this many bytes
// or more cannot be opened by name.
inline constexpr std::size_t kMaxPathBytes = 4096;

}  // namespace tw
