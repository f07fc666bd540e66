#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tw {

// Owns an open file descriptor and closes it when it goes; -1 is none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// The directory that `names` lead to from the open directory `base` (or AT_FDCWD), each
// component opened with openat(O_DIRECTORY | O_NOFOLLOW), so that no symbolic link on the way
// is followed; no names opens `base` itself again. With `create`, a missing component is made
// (mode 0777 less the umask, as any program's new folder) and then opened the same way, whoever
// made it meanwhile. On failure the descriptor is invalid and `error` says why: ELOOP or ENOTDIR
// for a symbolic link or another non-directory on the way.
FileDescriptor openDirectoryBelow(int base, std::span<const std::string> names, bool create,
                                  std::error_code& error);

// Writes all of `contents` to `fd`, going on after short writes and interruptions.
std::error_code writeAll(int fd, std::string_view contents);

// Opens `path` to read it, with `flags` added to O_RDONLY | O_CLOEXEC | O_NOCTTY (O_NOFOLLOW to
// refuse a final symbolic link; without it a link is followed). The open does not wait, so a
// FIFO or a device put where a file was expected never blocks the thread, and what fstat on the
// open descriptor does not call a regular file is refused with EINVAL. The descriptor reads
// blocking, as any regular file's. On failure it is invalid and `error` says why.
FileDescriptor openRegularFile(const std::filesystem::path& path, int flags,
                               std::error_code& error);

// Copies everything from the position of `from` to its end into `to`, in the kernel (the
// contents never pass through memory of this process), going on after interruptions.
std::error_code copyContents(int from, int to);

// Creates `directory` and any missing parents, each with exactly `mode` whatever the process's
// umask (0700 by default: the app-group container and the programs' work directories hold
// plaintext and keys). Existing directories are left as they are.
std::error_code createDirectories(const std::filesystem::path& directory, unsigned mode = 0700);

// Replaces `file` with `contents` atomically: they are written to a new temporary file beside
// it (with exactly `mode`, whatever the umask), flushed to disk and renamed over `file`, so that
// a reader, in this process or another, sees the old file or the new one whole. On failure
// `file` is left as it was and the temporary file is removed. The directory must exist.
std::error_code replaceFile(const std::filesystem::path& file, std::string_view contents,
                            unsigned mode = 0600);

// renameat2(2) with RENAME_NOREPLACE: 0, or -1 with errno set. A parameter of the move below so
// that tests can play a file system that refuses the flag (EINVAL) or fails with an I/O error.
using RenameNoReplaceCall = int (*)(int fromDirectory, const char* fromName, int toDirectory,
                                    const char* toName);
int renameNoReplace(int fromDirectory, const char* fromName, int toDirectory, const char* toName);

// Moves `fromName` (relative to the open directory `fromDirectory`, or to the working directory
// for AT_FDCWD; a path) to `toName` relative to `toDirectory` unless something exists there:
// false then, and both stay as they were. A symbolic link is moved as the link itself.
//
// Where the file system refuses RENAME_NOREPLACE (EINVAL, ENOSYS), a file (or link) is linked at
// the destination and then unlinked at the source, which fails just as safely when the
// destination exists; only where the file system has no hard links either, and for a directory,
// is the destination looked at first and the item renamed after (a race with another writer is
// then possible). Moves between file systems (EXDEV) are failures: nothing is ever copied.
// Failures throw std::system_error.
bool moveWithoutReplacing(int fromDirectory, const char* fromName, int toDirectory,
                          const char* toName, RenameNoReplaceCall call = renameNoReplace);

// Moves `fromName` (relative to `fromDirectory`, as above) to a free name in `toDirectory`
// without ever replacing anything: `firstName`, then `nthName(n)` for n = 2, 3 … `maxNumber`,
// each tried by moveWithoutReplacing until one succeeds. Returns the name used. A name that is
// taken (EEXIST, or ENOTEMPTY from a directory's fall-back rename) passes on to the next one;
// every other failure throws std::system_error, and so does running out of names (EEXIST).
std::string moveToFreeName(int fromDirectory, const char* fromName, int toDirectory,
                           const std::string& firstName,
                           const std::function<std::string(std::int64_t n)>& nthName,
                           std::int64_t maxNumber, RenameNoReplaceCall call = renameNoReplace);

// The process's file mode creation mask, read without changing it (a set-and-restore would race
// with other threads creating files); 022 when the kernel does not report it.
unsigned currentUmask();

// The mode of a new file in a place the user chose: 0666 minus the umask, as any program
// creating a file there would give it.
unsigned userFileMode();

}  // namespace tw
