#pragma once

#include <string>
#include <vector>

#include "platform/findersync/SymbolImage.h"

namespace tw::platform {

// Where Finder shows a menu of the extension. Hosts send the number; values outside the four
// reach the extension unchanged.
enum class MenuKind : int {
  contextualMenuForItems = 0,
  contextualMenuForContainer = 1,
  contextualMenuForSidebar = 2,
  toolbarItemMenu = 3,
};

// One entry of a menu: choosing it sends `action` (a selector name such as "openInWeb:") to the
// extension.
struct MenuItem {
  std::string title;
  std::string action;
  std::string keyEquivalent;
  SymbolImage image;

  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;

  bool operator==(const Menu&) const = default;
};

}  // namespace tw::platform
