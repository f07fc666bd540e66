/*
 * Turns the symbol enums into the strings handed to hosts and answers which system symbols exist.
 * Both symbol queries share one table: systemSymbolNames builds it sorted on first use, and
 * isSystemSymbol binary-searches it. A name must match an entry in full, so "minus" is not found
 * although "minus.circle" is.
 */
#include "platform/findersync/SymbolImage.h"

#include <algorithm>

namespace tw::platform {

std::string_view colorName(SystemColor color) {
  switch (color) {
    case SystemColor::white:
      return "white";
    case SystemColor::systemGreen:
      return "systemGreen";
    case SystemColor::systemBlue:
      return "systemBlue";
    case SystemColor::systemGray:
      return "systemGray";
    case SystemColor::systemOrange:
      return "systemOrange";
    case SystemColor::systemRed:
      return "systemRed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "white";
}

std::string_view weightName(FontWeight weight) {
  return weight == FontWeight::bold ? "bold" : "regular";
}

const std::vector<std::string_view>& systemSymbolNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> sorted = {"arrow.triangle.2.circlepath.circle.fill",
                                            "checkmark.circle.fill",
                                            "clock.fill",
                                            "exclamationmark.circle.fill",
                                            "link",
                                            "lock.icloud",
                                            "minus.circle",
                                            "minus.circle.fill",
                                            "safari",
                                            "xmark.circle.fill"};
    // isSystemSymbol's binary search needs this order, so a name may be added anywhere in the list
    // above.
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();
  return names;
}

bool isSystemSymbol(std::string_view name) {
  const auto& names = systemSymbolNames();
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace tw::platform
