#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

class LocalIndex;

// Which folder a sync root's path named when the root was taken on: its device and inode,
// whether it was the top of a mounted file system (its device differs from its parent's), and
// the id of the file system that holds it. An unmounted volume leaves an empty directory at its
// mount point, a folder put where the root was looks like a root whose files were all deleted,
// and another volume mounted in place of the first can have the same device number (a reused
// loop device) and the same root inode; comparing the folder at the path with the recorded one
// tells all three from a real deletion before a pass acts on either side.
//
// Kept in the local index's key-value table under `key(rootId)` as compact JSON
// {"dev":…,"ino":…,"mountPoint":…,"fsid":…}; "fsid" is absent from identities recorded before
// it was kept, and from those of file systems that give none.
struct SyncRootIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool mountPoint = false;
  // statfs(2)'s f_fsid, both halves in one number; none when unknown or all zero.
  std::optional<std::uint64_t> fsid;

  bool operator==(const SyncRootIdentity&) const = default;

  // How the identity of the folder at an absolute path is found: `of` except in tests, which
  // cannot mount a file system. None when the path names nothing.
  using Lookup = std::function<std::optional<SyncRootIdentity>(const std::string& path)>;

  // The identity of what `path` names now, following symbolic links (the user chose the path,
  // links and all); none when it cannot be stat'ed.
  static std::optional<SyncRootIdentity> of(const std::string& path);

  enum class Match {
    same,        // the recorded folder
    renumbered,  // the recorded folder on a device that now has another number
    completed,   // the recorded folder, whose record lacks the file-system id `current` has
    other,       // another folder or file system, or a mount point that is no longer mounted
  };
  // Whether `current` is still the folder `recorded` describes. A device number that changed
  // while the inode stayed is the same folder: disks are renumbered between plug-ins. Another
  // file-system id is another volume, whatever the numbers say; a record without one is taken
  // for the folder once, to be recorded again with it.
  static Match compare(const SyncRootIdentity& recorded, const SyncRootIdentity& current);

  static constexpr std::string_view kKeyPrefix = "syncRoot.identity.";
  static std::string key(std::string_view rootId);

  std::string toJSONText() const;
  // None for a text that is not such an object.
  static std::optional<SyncRootIdentity> fromJSONText(std::string_view text);
};

// The identity recorded for the root; none when nothing (or nothing readable) is recorded.
std::optional<SyncRootIdentity> recordedRootIdentity(LocalIndex& index, std::string_view rootId);
// Throws SQLiteError when it cannot be stored.
void recordRootIdentity(LocalIndex& index, std::string_view rootId,
                        const SyncRootIdentity& identity);
// Throws SQLiteError when it cannot be removed.
void forgetRootIdentity(LocalIndex& index, std::string_view rootId);

}  // namespace tw
