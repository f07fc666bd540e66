#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/findersync/SymbolImage.h"

namespace tw::platform {

// What a Finder Sync extension tells Finder and asks it, in place of the platform's default
// controller: the folders whose items it badges, its badges, the badge of one item, and the
// items a menu was opened on. Paths are absolute file-system paths. There is no Finder on Linux:
// a host (the extension program's channel, or a test's fake) implements it.
//
// Thread safety: implementations may be called from any thread at once; the extension calls
// them without holding any lock of its own.
class FinderSyncController {
 public:
  virtual ~FinderSyncController() = default;

  // Replaces the set of folders whose items Finder asks badges for.
  virtual void setDirectoryURLs(const std::set<std::string>& paths) = 0;
  // Makes a badge known under `identifier`.
  virtual void setBadgeImage(const SymbolImage& image, const std::string& label,
                             const std::string& identifier) = 0;
  // Shows the badge registered under `identifier` on the item; the empty identifier clears it.
  virtual void setBadgeIdentifier(const std::string& identifier, const std::string& path) = 0;
  // The items selected when a menu was opened; absent when Finder gives none.
  virtual std::optional<std::vector<std::string>> selectedItemURLs() = 0;
  // The item (or folder) a menu was opened on, if any.
  virtual std::optional<std::string> targetedURL() = 0;
  // Whether a system symbol of that name can be drawn.
  virtual bool hasSymbol(std::string_view name) = 0;
};

// The items a menu was opened on, as a host keeps them between telling them and the extension
// asking for them. Thread safety: any thread.
class FinderSyncSelection {
 public:
  void select(std::optional<std::vector<std::string>> items, std::optional<std::string> targeted)
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    items_ = std::move(items);
    targeted_ = std::move(targeted);
  }
  std::optional<std::vector<std::string>> items() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return items_;
  }
  std::optional<std::string> targeted() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return targeted_;
  }

 private:
  mutable Mutex mutex_;  // guards everything below
  std::optional<std::vector<std::string>> items_ GUARDED_BY(mutex_);
  std::optional<std::string> targeted_ GUARDED_BY(mutex_);
};

}  // namespace tw::platform
