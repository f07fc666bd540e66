/*
 * Changes things below one root through open directory descriptors, not through full paths. A
 * relative path is first split and checked by components(), then the root is opened and the
 * folders before the last name are walked to from it; the last name then goes with its parent's
 * descriptor to the call that moves or trashes it. createDirectories walks the whole path instead,
 * and contains() only compares text. Each call opens its own descriptors, so calls share nothing
 * but the constant members.
 */
#include "core/sync/RootedFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

namespace tw {

namespace fs = std::filesystem;

namespace {

// Takes the code from errno, so it has to be called before anything else can overwrite that.
[[noreturn]] void throwSystemError(const char* what, std::string_view relativePath) {
  throw std::system_error(errno, std::generic_category(),
                          std::string(what) + " \"" + std::string(relativePath) + "\"");
}

// The directory `names` lead to below `base`. A link or a file on the way is a refusal, not a
// failure.
FileDescriptor openBelow(int base, std::span<const std::string> names, bool create,
                         std::string_view relativePath) {
  std::error_code error;
  FileDescriptor directory = openDirectoryBelow(base, names, create, error);
  if (directory.valid()) return directory;
  // A link that is not followed can be reported as ELOOP or as ENOTDIR, depending on the open
  // flags, so both count as the refusal.
  if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory) {
    throw RootedPathError::notDirectory(relativePath);
  }
  throw std::system_error(error, std::string(create ? "Could not create the folder \""
                                                    : "Could not open the folder of \"") +
                                     std::string(relativePath) + "\"");
}

}  // namespace

RootedPathError::RootedPathError(Kind kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

RootedPathError RootedPathError::invalidPath(std::string_view relativePath) {
  return RootedPathError(Kind::invalidPath,
                         "\"" + std::string(relativePath) + "\" is not a path inside the folder");
}

RootedPathError RootedPathError::notDirectory(std::string_view relativePath) {
  return RootedPathError(
      Kind::notDirectory,
      "\"" + std::string(relativePath) + "\" passes through a link or a file and is left alone");
}

RootedFileSystem::RootedFileSystem(fs::path root, std::shared_ptr<const platform::Trash> trash,
                                   RenameNoReplaceCall renameNoReplace)
    : root_(std::move(root)), trash_(std::move(trash)), renameNoReplace_(renameNoReplace) {}

std::vector<std::string> RootedFileSystem::components(std::string_view relativePath) {
  // The names are later passed on as C strings, which end at the first NUL: "a\0b" would act on
  // "a".
  if (relativePath.find('\0') != std::string_view::npos) {
    throw RootedPathError::invalidPath(relativePath);
  }
  std::vector<std::string> out;
  std::string_view rest = relativePath;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") {
      throw RootedPathError::invalidPath(relativePath);
    }
    out.emplace_back(component);
    // The only return comes after a component was added, so the result is never empty; openParent
    // and the calls to back() rely on that.
    if (slash == std::string_view::npos) return out;
    // "a/" leaves an empty rest here, which the next round refuses.
    rest.remove_prefix(slash + 1);
  }
}

// Compares whole components, so "/home/u/Sync2" is not below "/home/u/Sync" although its text
// begins the same way.
bool RootedFileSystem::contains(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  const fs::path normal = path.lexically_normal();
  const fs::path root = root_.lexically_normal();
  auto it = normal.begin();
  for (const auto& component : root) {
    if (component.empty()) continue;  // the trailing "/" of a root spelled with one
    if (it == normal.end() || *it != component) return false;
    ++it;
  }
  return true;
}

FileDescriptor RootedFileSystem::openRoot() const {
  // Without O_NOFOLLOW, since links in the root's own path are allowed.
  FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) throwSystemError("Could not open the folder", root_.string());
  return root;
}

FileDescriptor RootedFileSystem::openParent(std::string_view relativePath,
                                            const std::vector<std::string>& components) const {
  // `components` must not be empty, or the size less one would wrap around. The temporary root
  // descriptor lives until openBelow has returned.
  return openBelow(openRoot().get(), std::span(components).first(components.size() - 1), false,
                   relativePath);
}

void RootedFileSystem::createDirectories(std::string_view relativePath) const {
  // The last component is walked to as well, so a link or a file there is refused too.
  openBelow(openRoot().get(), components(relativePath), true, relativePath);
}

bool RootedFileSystem::moveWithoutReplacing(std::string_view from, std::string_view to) const {
  const auto fromComponents = components(from);
  const auto toComponents = components(to);
  // Both paths have been checked by now, so an invalid `to` is refused before any folder is
  // opened.
  const FileDescriptor fromParent = openParent(from, fromComponents);
  const FileDescriptor toParent = openParent(to, toComponents);
  return tw::moveWithoutReplacing(fromParent.get(), fromComponents.back().c_str(), toParent.get(),
                                  toComponents.back().c_str(), renameNoReplace_);
}

std::string RootedFileSystem::moveToFreeName(
    std::string_view relativePath, const std::string& firstName,
    const std::function<std::string(std::int64_t n)>& nthName, std::int64_t maxNumber) const {
  const auto names = components(relativePath);
  const FileDescriptor parent = openParent(relativePath, names);
  // The same parent is source and target, which keeps the item in its folder.
  return tw::moveToFreeName(parent.get(), names.back().c_str(), parent.get(), firstName, nthName,
                            maxNumber, renameNoReplace_);
}

fs::path RootedFileSystem::moveToTrash(std::string_view relativePath) const {
  const auto names = components(relativePath);
  const FileDescriptor parent = openParent(relativePath, names);
  return trash_->moveToTrash(parent.get(), names.back(), root_ / fs::path(relativePath));
}

}  // namespace tw
