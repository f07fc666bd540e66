#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/SharedDefaults.h"
#include "platform/bookmarks/BookmarkProvider.h"

namespace tw {

// A local folder kept in two-way sync with one cloud folder. A plain value: equal when all six
// fields are equal; where an identity is needed (the engine's per-root tables) a root is its `id`.
//
// Paths inside a root are relative: components joined by "/", no leading "/", the empty text for
// the root itself. Paths that are compared or used as keys are in key form (`key`), so that two
// spellings of one name that differ in letter case or in composed versus decomposed accents are
// one path.
struct SyncRoot {
  std::string id;         // lower-case UUID text; the root's key in every per-root table
  std::string localPath;  // absolute, without a trailing "/"
  std::optional<Bytes> bookmark;
  std::string remoteFolderId;
  std::string displayName;
  std::vector<std::string> excluded;  // key-form relative paths left out with all below them

  bool operator==(const SyncRoot&) const = default;

  // The key form of a path or name: NFC, then the root-locale full lower-case mapping. Nothing
  // else changes (no trimming, no "/" handling).
  static std::string key(std::string_view text);

  // An absolute path with "." and ".." resolved and repeated or trailing "/" dropped, by its
  // text alone (".." above "/" stays at "/"); the file system is not read.
  static std::string standardized(std::string_view path);

  // The path relative to this root of an absolute path, or none when it lies outside. The path
  // is first standardised lexically ("." and ".." resolved, so one that climbs out gives none);
  // it is found whether the stored root path, the given path, or both pass through symbolic
  // links, and a sibling whose name merely extends the root's never matches. Reads the file
  // system (realpath); any thread.
  std::optional<std::string> relativePath(std::string_view absolutePath) const;

  // The absolute path of a path relative to this root (the root's own for the empty text).
  std::string path(std::string_view relativePath) const;

  // Whether a key-form relative path is an excluded entry or lies below one.
  bool isExcluded(std::string_view key) const;

  // Whether a folder at the standardised absolute `path` would sync part of what this root
  // syncs: it is this root's folder, lies inside it or contains it. Compared as text (NFC) and,
  // where both resolve, as real paths, so that one folder reached through a symbolic link and
  // through its real path is one folder. Reads the file system (realpath); any thread.
  bool overlaps(std::string_view path) const;

  // Whether `path` equals `base` or lies below it ("/" follows `base` in it), by text alone.
  static bool isSameOrBelow(std::string_view path, std::string_view base);
};

// The JSON form of one root: "id", "localPath", "bookmark" (padded standard Base64, written
// only when present; missing or null reads as none), "remoteFolderId", "displayName",
// "excluded". Reading is strict (a missing required key or a wrong type throws
// std::invalid_argument) and ignores other keys.
JSON toJSON(const SyncRoot& root);
SyncRoot syncRootFromJSON(const JSON& json);

// The stored list of sync roots, in the shared defaults of the app group: the whole list as
// compact UTF-8 JSON under "syncRoots.v1", and the roots' local paths under "syncRootPaths" for
// processes that only need the folders. Each operation takes the store it works on, so that two
// engines in one process keep their lists apart. Keeps nothing between calls; any thread.
namespace SyncRootStore {

inline constexpr std::string_view kRootsKey = "syncRoots.v1";
inline constexpr std::string_view kPathsKey = "syncRootPaths";

// The stored list; empty when nothing is stored or the stored value does not decode as a whole
// (one bad element empties the list; the stored value is left for the next save to replace).
std::vector<SyncRoot> load(const SharedDefaultsStore& store = SharedDefaults::store());
// Stores the list under both keys.
void save(const std::vector<SyncRoot>& roots,
          const SharedDefaultsStore& store = SharedDefaults::store());

// The bookmark of a folder; throws the provider's error.
Bytes makeBookmark(const std::filesystem::path& folder, const platform::BookmarkProvider& provider);

// The folder of `root` as it can be used now, or none when its bookmark no longer resolves
// (the root is then unchanged). A root without a bookmark gives its path and opens nothing.
// Otherwise access to the resolved folder is started (the caller ends it), a stale bookmark is
// made again when possible, and `localPath` follows the folder to where it is now.
std::optional<std::filesystem::path> startAccessing(SyncRoot& root,
                                                    platform::BookmarkProvider& provider);

}  // namespace SyncRootStore
}  // namespace tw
