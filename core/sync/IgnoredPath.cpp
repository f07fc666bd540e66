/*
 * Cuts the path at each "/" from the front and stops at the first component that is an ignored
 * name.
 */
#include "core/sync/IgnoredPath.h"

#include "core/foundation/Naming.h"

namespace tw {

bool isIgnoredPath(std::string_view relativePath) {
  while (!relativePath.empty()) {
    const std::size_t slash = relativePath.find('/');
    // With no "/" left, the npos count takes the whole rest.
    const std::string_view component = relativePath.substr(0, slash);
    if (!component.empty() && Naming::isIgnored(component)) return true;
    if (slash == std::string_view::npos) break;
    relativePath.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace tw
