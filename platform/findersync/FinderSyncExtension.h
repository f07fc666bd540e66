#pragma once

#include <string>
#include <string_view>

#include "platform/findersync/Menu.h"
#include "platform/findersync/SymbolImage.h"

namespace tw::platform {

// The principal class of a Finder Sync extension as Finder calls it: observation of the folders
// it shows, badge requests, the toolbar item and menus, and the actions of menu items. The
// extension answers through its `FinderSyncController`. Paths are absolute file-system paths.
//
// Thread safety: Finder may call from several threads at once; implementations say what they
// guard.
class FinderSyncExtension {
 public:
  virtual ~FinderSyncExtension() = default;

  virtual void beginObservingDirectory(const std::string& path) = 0;
  virtual void endObservingDirectory(const std::string& path) = 0;
  // Sets the item's badge on the controller when it has one.
  virtual void requestBadgeIdentifier(const std::string& path) = 0;

  virtual std::string toolbarItemName() const = 0;
  virtual std::string toolbarItemToolTip() const = 0;
  virtual SymbolImage toolbarItemImage() const = 0;
  virtual Menu menu(MenuKind kind) const = 0;

  // Runs the action a menu item names (its selector, "openInWeb:"); false for one the extension
  // does not have.
  virtual bool perform(std::string_view action) = 0;
};

}  // namespace tw::platform
