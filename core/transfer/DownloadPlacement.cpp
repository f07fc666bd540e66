/*
 * Checks a download's destination and moves the finished temporary file there. In `place`, the
 * names are resolved against one open folder descriptor, so the look at the destination, the moves
 * and the final sync concern the same folder even if its path is changed meanwhile. A local file
 * in the way is replaced only when the collision rule, the guard or equal content allows it;
 * otherwise it first gets a conflict name. `replace` is the plain form, which works by path and
 * overwrites unconditionally.
 */
#include "core/transfer/DownloadPlacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/api/APIError.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/Naming.h"
#include "core/foundation/SharedContainer.h"
#include "core/transfer/TransferQueueErrors.h"
#include "crypto/ChunkCrypto.h"

namespace tw::DownloadPlacement {

namespace {

namespace fs = std::filesystem;

// Reads `name` in `directory` only when it is a regular file: a link could lead anywhere, a
// device or pipe never ends.
bool holdsContent(int directory, const char* name, const std::string& sha256) {
  // Non-blocking, so that a pipe there does not wait for a writer.
  const FileDescriptor file(
      ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  try {
    // The descriptor's own name in /proc reaches this very file, wherever it is.
    const fs::path opened = "/proc/self/fd/" + std::to_string(file.get());
    return Hex::encode(ChunkCrypto::sha256OfFile(opened, kHashBufferSize).hash) == sha256;
  } catch (const std::exception&) {
    // A file that cannot be read counts as different, so `place` moves it aside instead of
    // replacing it unless another rule allows that.
    return false;
  }
}

// Best effort: makes a rename in `directory` survive a crash.
void syncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

[[noreturn]] void throwCouldNotPlace(int error) {
  throw APIError::transport("could not move file into place (errno " + std::to_string(error) + ")",
                            true);
}

// Moves the destination to its conflict-copy name (numbered while taken); returns where.
fs::path moveAside(const Request& request, int directory) {
  // The returned path joins the destination's folder with whichever name was free, and `place`
  // reports it to the caller.
  const std::string conflictName = Naming::conflictCopyName(request.destination.filename().string(),
                                                            request.deviceName(), request.now);
  return request.destination.parent_path() /
         moveToFreeName(
             directory, request.destination.filename().c_str(), directory, conflictName,
             [&](std::int64_t n) { return Naming::numbered(conflictName, n); }, kMaxConflictNumber);
}

}  // namespace

// Walks the path component by component and refuses empty ones, so "/", "/a//b" and "/a/" fail
// just as "/a/../b" does. An embedded null byte is refused because the system calls would end the
// path there.
void validateDestination(std::string_view path) {
  const auto refuse = [] {
    throw TransferPermanentFailure("Not downloaded: the destination is not a valid file path.");
  };
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) refuse();
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") refuse();
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
}

std::optional<std::string> nameTooLong(int directory, std::string_view name) {
  // fpathconf gives -1 both on error and when there is no limit; the name is then let through. The
  // limit counts bytes, not characters: with a limit of 255, a name of 200 two-byte letters is too
  // long.
  const long longest = ::fpathconf(directory, _PC_NAME_MAX);
  if (longest <= 0 || name.size() <= static_cast<std::size_t>(longest)) return std::nullopt;
  return "File name too long: its name has " + std::to_string(name.size()) +
         " bytes and this folder takes at most " + std::to_string(longest) +
         ". Give it a shorter name on another device to download it.";
}

void replace(const fs::path& temporary, const fs::path& destination) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is replaced as a link and its target stays
  // untouched. A real folder must be removed first because rename cannot put a file over one.
  if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fs::remove_all(destination);
  }
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not move the file into place");
  }
  syncDirectory(destination.parent_path());
}

std::optional<std::string> place(const Request& request) {
  FileDescriptor opened;
  int directory = request.directory;
  // A negative descriptor means the caller holds no open folder. `opened` then owns the new one
  // until the function returns, while a descriptor passed in is left open.
  if (directory < 0) {
    opened = FileDescriptor(
        ::open(request.destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) throwCouldNotPlace(errno);
    directory = opened.get();
  }
  const std::string name = request.destination.filename().string();
  const std::string temporary = request.temporary.filename().string();
  std::optional<std::string> movedAside;
  // A file may appear at the destination between the look and the move; the rules are then
  // applied to it once more.
  for (int round = 0; round < 2; ++round) {
    const auto current = LocalStat::at(directory, name.c_str());
    if (current) {
      const bool unchanged = request.guardLocal && request.guardLocal->sameContent(*current);
      // The content comparison stands last because it hashes the whole local file; the two cheaper
      // conditions often settle the matter without it.
      if (request.collision == DownloadJob::Collision::overwrite || unchanged ||
          holdsContent(directory, name.c_str(), request.expectedSHA256)) {
        if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
          throwCouldNotPlace(errno);
        }
        ::fsync(directory);  // best effort: the rename survives a crash
        return movedAside;
      }
      movedAside = moveAside(request, directory).string();
    }
    bool placed = false;
    try {
      // The move refuses to replace anything, so a file that appeared after the look above is not
      // lost. The result is then false, and the second round looks at the newcomer.
      placed = tw::moveWithoutReplacing(directory, temporary.c_str(), directory, name.c_str());
    } catch (const std::system_error& e) {
      throwCouldNotPlace(e.code().value());
    }
    if (placed) {
      ::fsync(directory);
      return movedAside;
    }
  }
  throwCouldNotPlace(EEXIST);
}

void giveUserModeOutsideContainer(const std::filesystem::path& file,
                                  const std::filesystem::path& destination,
                                  std::string_view appGroup) {
  // AT_FDCWD makes the call below treat `file` as an ordinary path.
  giveUserModeOutsideContainer(AT_FDCWD, file.c_str(), destination, appGroup);
}

void giveUserModeOutsideContainer(int directory, const char* name,
                                  const std::filesystem::path& destination,
                                  std::string_view appGroup) {
  if (!SharedContainer::contains(appGroup, destination)) {
    (void)::fchmodat(directory, name, static_cast<mode_t>(userFileMode()), 0);
  }
}

}  // namespace tw::DownloadPlacement
