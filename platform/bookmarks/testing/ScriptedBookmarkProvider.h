#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/bookmarks/BookmarkProvider.h"

namespace tw::platform::testing_support {

// A bookmark provider whose folders exist only in the test's script, for the cases Linux cannot
// make real: a folder that moved (its bookmark resolves to the new place, stale), one that is
// gone, a bookmark that cannot be made, access granted or refused. Bookmarks are the bytes
// "bookmark-<n>"; folders are known once bookmarked or announced with `addFolder`.
//
// Thread safety: every method may be called from any thread.
class ScriptedBookmarkProvider final : public BookmarkProvider {
 public:
  // A folder that can be bookmarked.
  void addFolder(const std::filesystem::path& folder) EXCLUDES(mutex_);
  // The folder moved: its bookmarks resolve to `to`, stale.
  void moveFolder(const std::filesystem::path& from, const std::filesystem::path& to)
      EXCLUDES(mutex_);
  // The folder is gone: its bookmarks resolve to nothing and it cannot be bookmarked.
  void removeFolder(const std::filesystem::path& folder) EXCLUDES(mutex_);
  // Whether `startAccessing` grants access (true until set).
  void setGrantsAccess(bool grants) EXCLUDES(mutex_);
  // The paths whose access was started and not yet stopped, each as often as it is open.
  std::multiset<std::filesystem::path> openAccesses() const EXCLUDES(mutex_);

  // Throws std::system_error (ENOENT) for a folder that is not in the script.
  Bytes make(const std::filesystem::path& folder) const override EXCLUDES(mutex_);
  std::optional<Resolved> resolve(const Bytes& bookmark) const override EXCLUDES(mutex_);
  bool startAccessing(const std::filesystem::path& path) override EXCLUDES(mutex_);
  void stopAccessing(const std::filesystem::path& path) override EXCLUDES(mutex_);

 private:
  struct Mark {
    std::filesystem::path folder;  // where the folder is now
    bool moved = false;
  };

  mutable Mutex mutex_;  // guards everything below
  std::set<std::filesystem::path> folders_ GUARDED_BY(mutex_);
  mutable std::map<std::string, Mark> marks_ GUARDED_BY(mutex_);  // by bookmark text
  bool grantsAccess_ GUARDED_BY(mutex_) = true;
  std::multiset<std::filesystem::path> open_ GUARDED_BY(mutex_);
};

}  // namespace tw::platform::testing_support
