#include "core/foundation/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/foundation/UUID.h"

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

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::error_code replaceFile(const std::filesystem::path& file, std::string_view contents,
                            unsigned mode) {
  // A name of its own for every write, so that writers in several processes never share one.
  auto temporary = file;
  temporary.replace_filename("." + file.filename().string() + "." + randomUUIDString() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) return lastError();
  std::error_code error;
  // open applied the umask; the file gets the mode asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = lastError();
  if (!error) error = writeAll(fd, contents);
  if (!error && ::fsync(fd) != 0) error = lastError();
  if (::close(fd) != 0 && !error) error = lastError();
  if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = lastError();
  if (error) ::unlink(temporary.c_str());
  return error;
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
