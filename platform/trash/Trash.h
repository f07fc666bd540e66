#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/foundation/FileSystem.h"
#include "core/foundation/concurrency/Clock.h"
#include "platform/appgroup/FileLocations.h"

namespace tw::platform {

// What the trash asks of the system, replaceable in tests: which file system an item is on and
// where that file system starts, the move itself, the time of deletion and who the user is.
struct TrashEnvironment {
  // The device of `name` in the open directory `directory` (or a path for AT_FDCWD), a final
  // symbolic link itself; none when it cannot be read.
  std::function<std::optional<dev_t>(int directory, const char* name)> deviceOf;
  // The top directory (mount point) of the file system that holds the open directory, as a
  // path without symbolic links; none when it cannot be found.
  std::function<std::optional<std::filesystem::path>(int directory)> topDirectoryOf;
  RenameNoReplaceCall renameNoReplace = tw::renameNoReplace;
  std::shared_ptr<Clock> clock;                    // the deletion date
  std::optional<std::filesystem::path> homeTrash;  // none: no home directory is known
  uid_t uid = 0;

  // The system's calls, the process's user, the system clock and the home trash below
  // `locations`' application-support directory ($XDG_DATA_HOME/Trash, else
  // ~/.local/share/Trash).
  static TrashEnvironment system(const FileLocations& locations = FileLocations());
};

// Moves files and folders to the user's Trash in the layout Linux desktops share
// (freedesktop.org), so that the file manager shows them there and can put them back:
// - an item on the file system of the home trash goes to the home trash, whose "files" and
//   "info" directories are created 0700 when missing;
// - an item on another file system goes to the trash at the top of that file system:
//   ".Trash/<uid>" when ".Trash" is a real directory (not a link) with the sticky bit, else
//   ".Trash-<uid>", created 0700, which must be a real directory owned by the user. Nothing is
//   ever copied between file systems.
// First "info/<name>.trashinfo" is created exclusively (the original path, percent-encoded:
// absolute in the home trash, relative to the top directory in a volume's trash; the local
// deletion time), then the item is moved to "files/<name>" without replacing anything. A name
// taken in either place is numbered ("name (2).ext", …); when the move fails, the info file
// goes again.
//
// Thread safety: constant after construction; call from any thread.
class Trash {
 public:
  // Names tried before the trash gives up.
  static constexpr int kMaxNames = 10000;

  explicit Trash(TrashEnvironment environment = TrashEnvironment::system());

  // The home trash's folder; none when no home directory is known.
  const std::optional<std::filesystem::path>& homeTrash() const { return environment_.homeTrash; }

  // Moves `name` in the open directory `parent` (a symbolic link as the link itself) to the
  // trash and returns its path there. `absolutePath` is the item's path as the user knows it,
  // for the info file. Failures throw std::system_error and leave the item where it was.
  std::filesystem::path moveToTrash(int parent, const std::string& name,
                                    const std::filesystem::path& absolutePath) const;

 private:
  struct Place;
  Place homePlace() const;
  Place volumePlace(int parent, const std::string& name,
                    const std::filesystem::path& absolutePath) const;
  std::filesystem::path moveInto(const Place& place, int parent, const std::string& name) const;

  const TrashEnvironment environment_;  // constant after construction
};

}  // namespace tw::platform
