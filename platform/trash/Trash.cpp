/*
 * Trashes an item by renaming it into a trash directory on its own file system, beside a text
 * record of where it came from. moveToTrash compares the item's device with the home trash's and
 * has homePlace or volumePlace open the matching "files" and "info" directories. moveInto then
 * works through those open descriptors, so renaming a directory in the meantime does not send the
 * item elsewhere. The info file is written before the move because creating it reserves the name.
 * Failures end as std::system_error, and an info file whose move failed is removed first.
 */
#include "platform/trash/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/foundation/Encoding.h"
#include "core/foundation/Naming.h"

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwTrashError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), "Could not move to the Trash: " + what);
}

// A directory below `parent`, never through a symbolic link.
FileDescriptor openDirectoryAt(int parent, const char* name) {
  // O_NOFOLLOW guards only the last component, so `name` must be a single name. On failure the
  // descriptor is invalid and errno tells the caller why.
  return FileDescriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// `name` below `parent`, made with exactly 0700 when missing; a link, a file or a directory of
// another user in its place is refused.
std::error_code openPrivateDirectory(int parent, const char* name, uid_t uid,
                                     FileDescriptor& directory) {
  const auto lastError = [] { return std::error_code(errno, std::generic_category()); };
  // Creating first and accepting EEXIST leaves no gap between a check and the creation. `created`
  // is remembered so that a directory that was already there keeps its permissions.
  const bool created = ::mkdirat(parent, name, 0700) == 0;
  if (!created && errno != EEXIST) return lastError();
  directory = openDirectoryAt(parent, name);
  if (!directory.valid()) return lastError();
  struct stat st {};
  // Asking the open descriptor, not the path, makes the owner checked that of the very directory
  // used later.
  if (::fstat(directory.get(), &st) != 0) return lastError();
  if (st.st_uid != uid) return std::make_error_code(std::errc::operation_not_permitted);
  // mkdirat applied the umask.
  if (created && ::fchmod(directory.get(), 0700) != 0) return lastError();
  return {};
}

// The throwing form, for directories that have no substitute. volumePlace calls
// openPrivateDirectory itself where it can still fall back.
FileDescriptor privateDirectoryAt(int parent, const char* name, uid_t uid) {
  FileDescriptor directory;
  if (const auto error = openPrivateDirectory(parent, name, uid, directory)) {
    throwTrashError(error.value(), std::string("cannot use ") + name);
  }
  return directory;
}

// The path of an open directory, symbolic links resolved.
std::optional<fs::path> realPathOf(int directory) {
  std::error_code error;
  // The kernel keeps a link for each open descriptor, so this gives the current path even if the
  // directory was renamed after it was opened.
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(directory), error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<dev_t> systemDeviceOf(int directory, const char* name) {
  struct stat st {};
  // A link is trashed as a link, so its own device counts, not its target's.
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st.st_dev;
}

// The highest ancestor of the directory that is still on its file system.
std::optional<fs::path> systemTopDirectoryOf(int directory) {
  auto path = realPathOf(directory);
  struct stat st {};
  if (!path || ::fstat(directory, &st) != 0) return std::nullopt;
  // With a volume mounted at /mnt/usb, /mnt/usb/a/b climbs to /mnt/usb and stops there, because
  // /mnt is on another device. At "/" no relative part is left and the loop ends.
  while (path->has_relative_path()) {
    const fs::path parent = path->parent_path();
    struct stat above {};
    if (::stat(parent.c_str(), &above) != 0 || above.st_dev != st.st_dev) break;
    *path = parent;
  }
  return path;
}

// "YYYY-MM-DDThh:mm:ss" in local time.
std::string deletionDate(Date date) {
  // Rounding down keeps times before 1970 in the right second: -0.5 becomes -1, where a plain cast
  // would give 0.
  const auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "1970-01-01T00:00:00";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

// A trash directory, open, with what its info files record of an item's path.
struct Trash::Place {
  fs::path directory;
  FileDescriptor files;
  FileDescriptor info;
  // Kept unencoded here; moveInto encodes it when writing the info file.
  std::string recordedPath;
};

TrashEnvironment TrashEnvironment::system(const FileLocations& locations) {
  TrashEnvironment environment;
  environment.deviceOf = systemDeviceOf;
  environment.topDirectoryOf = systemTopDirectoryOf;
  environment.clock = SystemClock::shared();
  // Without this directory homeTrash stays empty, and moveToTrash then sends items to the trash of
  // their volume.
  if (const auto support = locations.applicationSupport())
    environment.homeTrash = *support / "Trash";
  environment.uid = ::getuid();
  return environment;
}

Trash::Trash(TrashEnvironment environment) : environment_(std::move(environment)) {}

// Requires homeTrash to be set, and leaves recordedPath for moveToTrash to fill in.
Trash::Place Trash::homePlace() const {
  const fs::path& home = *environment_.homeTrash;
  if (const auto error = createDirectories(home, 0700)) throwTrashError(error.value(), home);
  // This open follows a link, so the home trash itself may be one; "files" and "info" inside it
  // may not.
  const FileDescriptor directory(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) throwTrashError(errno, "cannot open " + home.string());
  Place place;
  place.directory = home;
  place.files = privateDirectoryAt(directory.get(), "files", environment_.uid);
  place.info = privateDirectoryAt(directory.get(), "info", environment_.uid);
  return place;
}

Trash::Place Trash::volumePlace(int parent, const std::string& name,
                                const fs::path& absolutePath) const {
  const auto top = environment_.topDirectoryOf(parent);
  if (!top) throwTrashError(ENOENT, "the top of the item's file system is unknown");
  const FileDescriptor topDirectory(::open(top->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!topDirectory.valid()) throwTrashError(errno, "cannot open " + top->string());

  const std::string user = std::to_string(environment_.uid);
  Place place;
  FileDescriptor trash;
  // The shared ".Trash" only when nobody can have put a link in its place or made it writable
  // for others to swap a user's directory.
  const FileDescriptor shared = openDirectoryAt(topDirectory.get(), ".Trash");
  struct stat st {};
  if (shared.valid() && ::fstat(shared.get(), &st) == 0 && (st.st_mode & S_ISVTX) != 0) {
    // When the user's directory there cannot be used, the one of the next step stands in.
    if (!openPrivateDirectory(shared.get(), user.c_str(), environment_.uid, trash)) {
      place.directory = *top / ".Trash" / user;
    }
  }
  // An empty path means the shared trash was not used. `trash` may still hold a directory refused
  // for its owner, so it is replaced here.
  if (place.directory.empty()) {
    const std::string own = ".Trash-" + user;
    trash = privateDirectoryAt(topDirectory.get(), own.c_str(), environment_.uid);
    place.directory = *top / own;
  }
  place.files = privateDirectoryAt(trash.get(), "files", environment_.uid);
  place.info = privateDirectoryAt(trash.get(), "info", environment_.uid);

  // Relative to the top directory, so that the volume can be mounted elsewhere.
  const auto real = realPathOf(parent);
  // The top directory has its links resolved, so the item's resolved path is compared with it, not
  // the user's. /mnt/usb/dir with a.txt below /mnt/usb gives dir/a.txt. A result starting with
  // ".." lies outside, and the absolute path is recorded instead.
  const fs::path relative = real ? (*real / name).lexically_relative(*top) : fs::path();
  const bool below = !relative.empty() && *relative.begin() != "..";
  place.recordedPath = below ? relative.string() : absolutePath.string();
  return place;
}

fs::path Trash::moveToTrash(int parent, const std::string& name,
                            const fs::path& absolutePath) const {
  // deviceOf can be replaced and may return none without setting errno; clearing it keeps an older
  // error from being reported.
  errno = 0;
  const auto itemDevice = environment_.deviceOf(parent, name.c_str());
  if (!itemDevice)
    throwTrashError(errno != 0 ? errno : ENOENT, "cannot read " + absolutePath.string());
  // The device the home trash is (or would be) on: that of its nearest existing ancestor.
  std::optional<dev_t> homeDevice;
  if (environment_.homeTrash) {
    for (fs::path candidate = *environment_.homeTrash; !homeDevice;
         candidate = candidate.parent_path()) {
      // The added "." makes a candidate that is a link count as the directory it leads to, since
      // systemDeviceOf does not follow a final link.
      homeDevice = environment_.deviceOf(AT_FDCWD, (candidate / ".").c_str());
      // The parent of "/" is "/" again, so the loop must stop after trying it.
      if (!candidate.has_relative_path()) break;
    }
  }
  Place place;
  // itemDevice has a value here, so an unknown home device compares unequal and the volume's trash
  // is used.
  if (homeDevice == itemDevice) {
    place = homePlace();
    place.recordedPath = absolutePath.string();
  } else {
    place = volumePlace(parent, name, absolutePath);
  }
  return moveInto(place, parent, name);
}

fs::path Trash::moveInto(const Place& place, int parent, const std::string& name) const {
  const std::string info = "[Trash Info]\nPath=" + Percent::encode(place.recordedPath, "/") +
                           "\nDeletionDate=" + deletionDate(environment_.clock->now()) + "\n";
  // The first round tries the plain name; numbers start with "(2)".
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string candidate = Naming::numbered(name, n);
    const std::string infoName = candidate + ".trashinfo";
    // O_EXCL lets just one of several processes obtain a name, so no one's info file is
    // overwritten.
    const FileDescriptor infoFile(::openat(place.info.get(), infoName.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           0600));
    if (!infoFile.valid()) {
      // Only a taken name is worth another round; any other error ends the attempt.
      if (errno == EEXIST) continue;
      throwTrashError(errno, "cannot create " + infoName);
    }
    const auto removeInfo = [&] { ::unlinkat(place.info.get(), infoName.c_str(), 0); };
    if (const auto error = writeAll(infoFile.get(), info)) {
      removeInfo();
      throwTrashError(error.value(), "cannot write " + infoName);
    }
    bool moved = false;
    try {
      moved = moveWithoutReplacing(parent, name.c_str(), place.files.get(), candidate.c_str(),
                                   environment_.renameNoReplace);
    } catch (...) {
      removeInfo();
      throw;
    }
    // A false result means "files" already has this name, so the reserved info file is dropped and
    // the next number tried.
    if (moved) return place.directory / "files" / candidate;
    removeInfo();
  }
  throwTrashError(EEXIST, "every name in the Trash is taken");
}

}  // namespace tw::platform
