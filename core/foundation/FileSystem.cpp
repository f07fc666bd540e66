/*
 * Creates directories, opens, writes, copies and replaces files, and moves items, through Linux
 * system calls. Outside the moves, a failure comes back as a std::error_code built from errno; the
 * moves throw std::system_error and keep false for a taken destination. moveToFreeName tries one
 * name after another through moveWithoutReplacing, which falls back from the rename flag to a hard
 * link, and from there to looking before a plain rename. replaceFile puts its temporary file in
 * place once writing, flushing and closing have succeeded.
 */
#include "core/foundation/FileSystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "core/foundation/UUID.h"

namespace tw {

// Recurses to the nearest existing ancestor and creates on the way back, parents first. With only
// a present, a/b/c makes b, sets its mode, then does the same for c.
std::error_code createDirectories(const std::filesystem::path& directory, unsigned mode) {
  if (directory.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(directory, ec)) return {};
  const auto parent = directory.parent_path();
  if (!parent.empty() && parent != directory) {
    if (auto parentError = createDirectories(parent, mode)) return parentError;
  }
  if (::mkdir(directory.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Someone else may have made it since the check above; its mode is then left alone.
    if (errno == EEXIST) return {};
    return {errno, std::generic_category()};
  }
  // mkdir applied the umask; the directory gets the mode asked for.
  if (::chmod(directory.c_str(), static_cast<mode_t>(mode)) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second reset or the destructor cannot close a number the kernel has since
  // given to another file.
  fd_ = -1;
}

namespace {

// Must run right after the failed call, before another call can change errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

FileDescriptor openDirectoryBelow(int base, std::span<const std::string> names, bool create,
                                  std::error_code& error) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  error.clear();
  // Opening "." gives a descriptor of its own, so the caller keeps `base`, and AT_FDCWD works as
  // well.
  FileDescriptor directory(::openat(base, ".", flags));
  if (!directory.valid()) {
    error = lastError();
    return {};
  }
  for (const std::string& name : names) {
    // O_NOFOLLOW guards just the last part of a path, hence one open for each name, relative to
    // the directory reached so far.
    FileDescriptor next(::openat(directory.get(), name.c_str(), flags));
    if (!next.valid() && errno == ENOENT && create) {
      if (::mkdirat(directory.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        error = lastError();
        return {};
      }
      // Made here or, meanwhile, by someone else: whatever stands there now is opened the same
      // way.
      next = FileDescriptor(::openat(directory.get(), name.c_str(), flags));
    }
    if (!next.valid()) {
      error = lastError();
      return {};
    }
    // The parent is closed here, after its child is open.
    directory = std::move(next);
  }
  return directory;
}

std::error_code writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      // Interrupted before a byte was written: `contents` is unchanged and the same write is
      // repeated.
      if (errno == EINTR) continue;
      return lastError();
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

FileDescriptor openRegularFile(const std::filesystem::path& path, int flags,
                               std::error_code& error) {
  error.clear();
  FileDescriptor file;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is taken off again below,
    // once the file is known to be regular.
    file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags));
  } while (!file.valid() && errno == EINTR);
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    error = lastError();
  } else if (!S_ISREG(st.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else if (const int status = ::fcntl(file.get(), F_GETFL);
             status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    error = lastError();
  }
  // The error was saved above, so closing cannot overwrite the errno it came from.
  if (error) file.reset();
  return file;
}

std::error_code copyContents(int from, int to) {
  constexpr std::size_t kMaxStep = std::size_t{1} << 30;
  while (true) {
    // With a null offset the kernel advances the position of `from` itself, so the next round goes
    // on where this one stopped; 0 means the end.
    const ssize_t copied = ::sendfile(to, from, nullptr, kMaxStep);
    if (copied == 0) return {};
    if (copied < 0 && errno != EINTR) return lastError();
  }
}

std::error_code replaceFile(const std::filesystem::path& file, std::string_view contents,
                            unsigned mode) {
  // A name of its own for every write, so that writers in several processes never share one.
  auto temporary = file;
  // "state.json" becomes ".state.json.", the UUID and ".tmp". It stays in the same directory,
  // because a rename cannot cross file systems.
  temporary.replace_filename("." + file.filename().string() + "." + randomUUIDString() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) return lastError();
  std::error_code error;
  // open applied the umask; the file gets the mode asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = lastError();
  if (!error) error = writeAll(fd, contents);
  // Flushed before the rename, or a crash could leave the new name on contents that had not
  // reached the disk.
  if (!error && ::fsync(fd) != 0) error = lastError();
  // The descriptor is closed even after a failure, and the first error is the one kept.
  if (::close(fd) != 0 && !error) error = lastError();
  if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = lastError();
  if (error) ::unlink(temporary.c_str());
  return error;
}

int renameNoReplace(int fromDirectory, const char* fromName, int toDirectory, const char* toName) {
  return ::renameat2(fromDirectory, fromName, toDirectory, toName, RENAME_NOREPLACE);
}

namespace {

[[noreturn]] void throwMoveError(int error) {
  throw std::system_error(error, std::generic_category(), "Could not move the item");
}

// Whether anything, a dangling link included, is at the name.
bool existsAt(int directory, const char* name) {
  struct stat st {};
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Other errors leave it unknown whether the name is free, so they must not count as absent.
  if (errno != ENOENT) throwMoveError(errno);
  return false;
}

// The last resort, for directories and file systems without hard links: look, then rename.
bool renameUnlessPresent(int fromDirectory, const char* fromName, int toDirectory,
                         const char* toName) {
  if (existsAt(toDirectory, toName)) return false;
  if (::renameat(fromDirectory, fromName, toDirectory, toName) != 0) throwMoveError(errno);
  return true;
}

// Errors of linkat(2) that say the file system has no hard links (or none for this item).
bool linksUnsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

}  // namespace

bool moveWithoutReplacing(int fromDirectory, const char* fromName, int toDirectory,
                          const char* toName, RenameNoReplaceCall call) {
  if (call(fromDirectory, fromName, toDirectory, toName) == 0) return true;
  if (errno == EEXIST) return false;
  // Just a refused flag leads to the fall-backs; an error such as EXDEV or EIO ends the move here.
  if (errno != EINVAL && errno != ENOSYS) throwMoveError(errno);

  struct stat st {};
  if (::fstatat(fromDirectory, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0) throwMoveError(errno);
  // Directories cannot be hard-linked, so they skip the link step.
  if (S_ISDIR(st.st_mode)) return renameUnlessPresent(fromDirectory, fromName, toDirectory, toName);
  // A new name for the same inode, which link(2) never puts over an existing one; flags 0 links
  // a symbolic link itself, not its target.
  if (::linkat(fromDirectory, fromName, toDirectory, toName, 0) != 0) {
    if (errno == EEXIST) return false;
    if (!linksUnsupported(errno)) throwMoveError(errno);
    return renameUnlessPresent(fromDirectory, fromName, toDirectory, toName);
  }
  if (::unlinkat(fromDirectory, fromName, 0) != 0) {
    // Saved first, since the unlink below may set errno anew.
    const int error = errno;
    // The item must not end up under two names: the new one goes again.
    ::unlinkat(toDirectory, toName, 0);
    throwMoveError(error);
  }
  return true;
}

std::string moveToFreeName(int fromDirectory, const char* fromName, int toDirectory,
                           const std::string& firstName,
                           const std::function<std::string(std::int64_t n)>& nthName,
                           std::int64_t maxNumber, RenameNoReplaceCall call) {
  for (std::int64_t n = 1; n <= maxNumber; ++n) {
    // `nthName` is first asked for n = 2; a `maxNumber` below 1 tries no name and goes straight to
    // the throw at the end.
    std::string name = n == 1 ? firstName : nthName(n);
    try {
      if (moveWithoutReplacing(fromDirectory, fromName, toDirectory, name.c_str(), call)) {
        return name;
      }
    } catch (const std::system_error& e) {
      // A plain rename of a directory can meet a non-empty one created after the look; that name
      // counts as taken.
      if (e.code() != std::errc::directory_not_empty && e.code() != std::errc::file_exists) throw;
    }
  }
  throw std::system_error(EEXIST, std::generic_category(), "Every free name for the item is taken");
}

unsigned currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      // For "Umask:\t0022" the rest is "\t0022"; stoul skips the tab and reads octal, giving 022.
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
    } catch (const std::exception&) {
      break;
    }
  }
  return 022;
}

// A umask of 022 gives 0644, one of 077 gives 0600.
unsigned userFileMode() { return 0666u & ~currentUmask(); }

}  // namespace tw
