#pragma once

#include <filesystem>
#include <optional>

#include "core/foundation/Bytes.h"

namespace tw::platform {

// Remembers a folder the user chose so that it can be found again later, and opens access to
// it for the time it is used. The bytes are the platform's own opaque value: only a provider
// makes and reads them.
//
// Linux has no sandbox to open and no way to follow a moved folder: a bookmark records the
// folder's path with its device and inode, resolving it finds the folder at that path (stale
// when another folder now stands there), and starting access grants nothing, since every
// folder is already reachable.
//
// Thread safety: every method may be called from any thread.
class BookmarkProvider {
 public:
  struct Resolved {
    std::filesystem::path path;
    bool stale = false;  // the bookmark should be made again for `path`

    bool operator==(const Resolved&) const = default;
  };

  virtual ~BookmarkProvider() = default;

  // The bookmark of a folder; throws std::system_error unless `folder` is an existing directory.
  virtual Bytes make(const std::filesystem::path& folder) const = 0;
  // Where the bookmarked folder is now; none when the bytes are not a bookmark or the folder is
  // gone.
  virtual std::optional<Resolved> resolve(const Bytes& bookmark) const = 0;
  // Opens access to a folder (or file) for as long as it is used; true when access was granted
  // and must be ended with `stopAccessing`.
  virtual bool startAccessing(const std::filesystem::path& path) = 0;
  virtual void stopAccessing(const std::filesystem::path& path) = 0;
};

// The Linux provider: bookmarks are compact JSON {"path":…,"dev":…,"ino":…}.
class LinuxBookmarkProvider final : public BookmarkProvider {
 public:
  Bytes make(const std::filesystem::path& folder) const override;
  std::optional<Resolved> resolve(const Bytes& bookmark) const override;
  // Grants nothing: false.
  bool startAccessing(const std::filesystem::path& path) override;
  // Nothing to end.
  void stopAccessing(const std::filesystem::path& path) override;
};

}  // namespace tw::platform
