#include "core/foundation/FileSystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace tw {

std::error_code createDirectories(const std::filesystem::path& directory, unsigned mode) {
  if (directory.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(directory, ec)) return {};
  const auto parent = directory.parent_path();
  if (!parent.empty() && parent != directory) {
    if (auto parentError = createDirectories(parent, mode)) return parentError;
  }
  if (::mkdir(directory.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return {};
    return {errno, std::generic_category()};
  }
  // mkdir applied the umask; the directory gets the mode asked for.
  if (::chmod(directory.c_str(), static_cast<mode_t>(mode)) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

unsigned currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
    } catch (const std::exception&) {
      break;
    }
  }
  return 022;
}

unsigned userFileMode() { return 0666u & ~currentUmask(); }

}  // namespace tw
