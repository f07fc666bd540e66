#include "core/foundation/FileSystem.h"

#include <sys/stat.h>

#include <cerrno>

namespace tw {

std::error_code createDirectories(const std::filesystem::path& directory, unsigned mode) {
  if (directory.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(directory, ec)) return {};
  const auto parent = directory.parent_path();
  if (!parent.empty() && parent != directory) {
    if (auto parentError = createDirectories(parent, mode)) return parentError;
  }
  if (::mkdir(directory.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace tw
