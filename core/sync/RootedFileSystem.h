#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Error.h"
#include "core/foundation/FileSystem.h"
#include "platform/trash/Trash.h"

namespace tw {

// A relative path that names nothing below a root, or a path below a root that passes through a
// symbolic link or a non-directory.
class RootedPathError : public Error {
 public:
  enum class Kind {
    invalidPath,   // empty, ".", ".." or NUL components
    notDirectory,  // a symbolic link or another non-directory on the way
  };

  static RootedPathError invalidPath(std::string_view relativePath);
  static RootedPathError notDirectory(std::string_view relativePath);

  Kind kind() const { return kind_; }
  bool operator==(const RootedPathError& other) const { return kind_ == other.kind_; }

 private:
  RootedPathError(Kind kind, std::string description);

  Kind kind_;
};

// Every write, move and trash the sync engine makes below a sync root goes through here, so
// that no name can lead outside the root. The root's own path may pass through symbolic links
// (the user chose it); below it, every directory on the way to an item is opened without
// following a link, and a symbolic link or a non-directory there is refused with
// RootedPathError::notDirectory. An item that is itself a symbolic link is moved or trashed as
// the link. Moves never replace anything.
//
// Relative paths are components joined by "/": none of them empty, "." or "..", and no NUL
// anywhere (RootedPathError::invalidPath otherwise). Failures of the system throw
// std::system_error.
//
// Thread safety: constant after construction; call from any thread.
class RootedFileSystem {
 public:
  // `root` is absolute. `trash` receives the items moved to the Trash; `renameNoReplace` is the
  // system's call except in tests that play a file system without RENAME_NOREPLACE or failing
  // with I/O errors.
  RootedFileSystem(std::filesystem::path root, std::shared_ptr<const platform::Trash> trash,
                   RenameNoReplaceCall renameNoReplace = tw::renameNoReplace);

  const std::filesystem::path& root() const { return root_; }

  // The components of a valid relative path; throws RootedPathError::invalidPath otherwise.
  static std::vector<std::string> components(std::string_view relativePath);

  // Whether `path` (absolute, after removing "." and ".." by its text) is the root or lies
  // below it. Links are not resolved: the engine spells paths as the root does.
  bool contains(const std::filesystem::path& path) const;

  // Creates every missing directory of the path (with the mode any program would give it: 0777
  // less the umask). Existing directories stay as they are.
  void createDirectories(std::string_view relativePath) const;

  // Moves `from` to `to` (both relative, the parent of `to` existing) unless something is at
  // `to`: false then, and both stay as they were.
  bool moveWithoutReplacing(std::string_view from, std::string_view to) const;

  // Moves the item to the first free name beside it, never replacing anything: `firstName`,
  // then `nthName(n)` for n = 2 … `maxNumber` (tw::moveToFreeName), and returns the name used.
  std::string moveToFreeName(std::string_view relativePath, const std::string& firstName,
                             const std::function<std::string(std::int64_t n)>& nthName,
                             std::int64_t maxNumber) const;

  // Moves the item, a folder with everything in it, to the user's Trash and returns where it
  // went.
  std::filesystem::path moveToTrash(std::string_view relativePath) const;

 private:
  // The open directory that holds the last component, walked to without following links.
  FileDescriptor openParent(std::string_view relativePath,
                            const std::vector<std::string>& components) const;
  FileDescriptor openRoot() const;

  // Constant after construction.
  const std::filesystem::path root_;
  const std::shared_ptr<const platform::Trash> trash_;
  const RenameNoReplaceCall renameNoReplace_;
};

}  // namespace tw
