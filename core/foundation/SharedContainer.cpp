/*
 * Works out the paths of the shared directories and clears old files from the temporary ones.
 * location chooses the root, url creates it, and directory appends a name and creates that too;
 * the named directories are built on directory. The override, kept in a slot guarded by a mutex,
 * is the only state held here, so the root is worked out afresh on each call. Both purges measure
 * age with ageOf and look at an entry itself, not at what a link points to.
 */
#include "core/foundation/SharedContainer.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/foundation/FileSystem.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/concurrency/Mutex.h"
#include "platform/appgroup/FileLocations.h"
#include "platform/bundle/Bundle.h"

namespace tw::SharedContainer {
namespace {

namespace fs = std::filesystem;

// 7 * 86400, in seconds like the ages it is compared with.
constexpr double sevenDays = 604800;

struct OverrideSlot {
  Mutex mutex;  // guards everything below
  std::optional<fs::path> url GUARDED_BY(mutex);
};

// The slot is built on first use, which C++ makes thread-safe, so it is ready even for code that
// runs during static initialisation.
OverrideSlot& overrideSlot() {
  static OverrideSlot slot;
  return slot;
}

fs::path created(fs::path directory) {
  createDirectories(directory);
  return directory;
}

// Seconds since 1970 of the later of modification and status change, without following a
// symbolic link; nullopt when they cannot be read.
std::optional<double> lastChange(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  const auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  // A program can set the modification time to whatever it likes, but the status-change time moves
  // to the present with each such change.
  return std::max(seconds(info.st_mtim), seconds(info.st_ctim));
}

double ageOf(const fs::path& path, Date now) {
  const auto changed = lastChange(path);
  // Infinity exceeds every finite limit. The normal result below is negative for an entry changed
  // after `now`, which a limit of zero or more does not count as old.
  if (!changed) return std::numeric_limits<double>::infinity();
  return now.secondsSince1970 - *changed;
}

// lstat reports a link to a directory as a link, so the purge does not descend into it but treats
// it like a file.
bool isDirectoryNoFollow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works on the text alone and does not touch the disk. "/a/b/../c/" becomes "/a/c/" and then loses
// its slash, which lexically_normal keeps; a lone "/" stays.
std::string standardized(const fs::path& path) {
  auto normal = path.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Walks `directory` depth first, deleting unreferenced old files and remembering
// subdirectories in the order met.
void purgeTree(const fs::path& directory, const std::set<std::string>& referenced, double graceAge,
               Date now, std::vector<fs::path>& directories) {
  std::error_code ec;
  // An error ends the walk of this one directory and leaves the entries not reached; the levels
  // above carry on with their own error code.
  for (fs::directory_iterator entries(directory, ec), end; !ec && entries != end;
       entries.increment(ec)) {
    const auto path = entries->path();
    if (isDirectoryNoFollow(path)) {
      // Recorded before descending, so a parent stands ahead of its children; the caller relies on
      // this when it goes through the list backwards.
      directories.push_back(path);
      purgeTree(path, referenced, graceAge, now, directories);
      continue;
    }
    if (referenced.contains(standardized(path))) continue;
    std::error_code ignored;
    // Strictly greater: a file exactly `graceAge` old stays.
    if (ageOf(path, now) > graceAge) fs::remove(path, ignored);
  }
}

}  // namespace

std::optional<fs::path> overrideURL() {
  auto& slot = overrideSlot();
  MutexLock lock(slot.mutex);
  return slot.url;
}

void setOverrideURL(std::optional<fs::path> url) {
  auto& slot = overrideSlot();
  MutexLock lock(slot.mutex);
  slot.url = std::move(url);
}

fs::path location(std::string_view appGroup, const platform::FileLocations& locations,
                  const std::optional<std::string>& flavour) {
  // overrideURL returns a copy made under the lock, so moving from it leaves the slot intact.
  if (auto root = overrideURL()) return std::move(*root);
  if (auto container = locations.groupContainer(appGroup)) {
    if (flavour) return *container / *flavour;
    return std::move(*container);
  }
  const auto base = locations.applicationSupport().value_or(locations.temporaryDirectory());
  return base / "Tarnwell";
}

fs::path location(std::string_view appGroup) {
  return location(appGroup, platform::FileLocations(),
                  TWConfiguration::bundleFlavour(platform::Bundle::main().identifier()));
}

fs::path url(std::string_view appGroup, const platform::FileLocations& locations,
             const std::optional<std::string>& flavour) {
  return created(location(appGroup, locations, flavour));
}

fs::path url(std::string_view appGroup) { return created(location(appGroup)); }

bool contains(std::string_view appGroup, const fs::path& path) {
  std::error_code ec;
  // weakly_canonical resolves the part of a path that exists and normalises the rest, so a file
  // not yet created can be tested too. If either side cannot be resolved the answer is false.
  fs::path root = fs::weakly_canonical(location(appGroup), ec);
  if (ec) return false;
  if (root.filename().empty()) root = root.parent_path();  // a trailing "/"
  const fs::path candidate = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // Compared component by component: "/a/root" does not contain "/a/rootless".
  return std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end()).first ==
         root.end();
}

fs::path directory(std::string_view name, std::string_view appGroup) {
  return created(url(appGroup) / std::string(name));
}

fs::path cipherStaging() { return directory("tmp-cipher", TWIdentifiers::appGroup); }
fs::path plaintextTemp() { return directory("tmp-plain", TWIdentifiers::appGroup); }
fs::path importStaging() { return directory("tmp-import", TWIdentifiers::appGroup); }
fs::path offline() { return directory("Offline", TWIdentifiers::appGroup); }
fs::path noteDrafts() { return directory("NoteDrafts", TWIdentifiers::appGroup); }
fs::path databaseURL() { return directory("db", TWIdentifiers::appGroup) / "index.sqlite"; }
fs::path statusDatabaseURL() { return directory("db", TWIdentifiers::appGroup) / "status.sqlite"; }

void purgePlaintextTemp(double olderThan, Date now) {
  const auto root = plaintextTemp();
  // With `olderThan` at 3600 the limit for "fp-" entries is 604800; with ten days, 864000, both
  // limits are the same.
  const double fileProviderLimit = std::max(olderThan, sevenDays);
  std::error_code ec;
  // Collected first and deleted after the loop, since it is unspecified whether an iterator
  // notices entries removed while it runs.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator entries(root, ec), end; !ec && entries != end;
       entries.increment(ec)) {
    const auto& entry = *entries;
    const auto name = entry.path().filename().string();
    // Skipped whatever their age; purgeUnreferencedUploadSources handles what is inside them.
    if (std::find(durableUploadDirectories.begin(), durableUploadDirectories.end(), name) !=
        durableUploadDirectories.end())
      continue;
    const double limit = name.starts_with("fp-") ? fileProviderLimit : olderThan;
    if (ageOf(entry.path(), now) > limit) doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) {
    std::error_code ignored;
    // A directory was judged by its own times, and here its whole contents go with it, however
    // recent they are.
    fs::remove_all(path, ignored);
  }
}

void purgeUnreferencedUploadSources(const std::set<std::string>& referenced, double graceAge,
                                    Date now) {
  // Both sides of the comparison in purgeTree must have the same form, so the references are
  // normalised once here.
  std::set<std::string> standardReferences;
  for (const auto& path : referenced) standardReferences.insert(standardized(path));

  const auto plain = plaintextTemp();
  std::vector<fs::path> roots;
  for (const auto name : durableUploadDirectories) roots.push_back(plain / std::string(name));
  roots.push_back(importStaging());

  for (const auto& root : roots) {
    // Passes over a root that is missing, and also one that is a symbolic link.
    if (!isDirectoryNoFollow(root)) continue;
    std::vector<fs::path> directories;
    purgeTree(root, standardReferences, graceAge, now, directories);
    // Backwards means children before parents: for "a" and "a/b", removing "b" first can leave "a"
    // empty in time for its own turn. The roots are not in the list and so remain.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
      std::error_code ec;
      // remove is not recursive, so if a file arrives after the emptiness check, the removal fails
      // and the file survives.
      if (fs::is_empty(*it, ec) && !ec) fs::remove(*it, ec);
    }
  }
}

}  // namespace tw::SharedContainer
