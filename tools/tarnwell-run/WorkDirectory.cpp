#include "tools/tarnwell-run/WorkDirectory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "core/foundation/FileSystem.h"
#include "core/foundation/UUID.h"

namespace tw::run {
namespace {

namespace fs = std::filesystem;

// The directory, opened and locked; -1 when it cannot be opened or another process holds it.
int lockDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the process named in "tarnwell-run-<pid>-..." no longer exists. The lock alone would
// leave a gap: a run holds it only from just after it made its directory.
bool processGone(const std::string& name) {
  const std::string_view rest =
      std::string_view(name).substr(std::string_view(WorkDirectory::kPrefix).size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (error != std::errc() || end == rest.data() || pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void WorkDirectory::removeAbandoned(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    std::error_code ignored;
    if (!name.starts_with(kPrefix) || !fs::is_directory(fs::symlink_status(path, ignored)) ||
        !processGone(name)) {
      continue;
    }
    const int fd = lockDirectory(path);
    if (fd < 0) continue;
    fs::remove_all(path, ignored);
    ::close(fd);
  }
}

WorkDirectory::WorkDirectory() {
  const fs::path parent = fs::temp_directory_path();
  removeAbandoned(parent);
  path_ = parent / (kPrefix + std::to_string(::getpid()) + "-" + randomUUIDString());
  if (const auto error = createDirectories(path_)) {
    throw std::system_error(error, "cannot make the work directory " + path_.string());
  }
  lock_ = lockDirectory(path_);
  if (lock_ < 0) {
    const std::error_code error(errno, std::generic_category());
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    throw std::system_error(error, "cannot lock the work directory " + path_.string());
  }
}

WorkDirectory::~WorkDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  ::close(lock_);
}

}  // namespace tw::run
