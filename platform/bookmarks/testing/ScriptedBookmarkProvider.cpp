/*
 * Plays a bookmark provider in memory, without touching the file system. folders_ holds the paths
 * that currently exist, and marks_ maps each bookmark's text to its folder and moved flag; resolve
 * needs both to agree. Each method takes mutex_ for its whole body and calls no other method of
 * the class.
 */
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"

#include <cerrno>

namespace tw::platform::testing_support {

void ScriptedBookmarkProvider::addFolder(const std::filesystem::path& folder) {
  MutexLock lock(mutex_);
  folders_.insert(folder);
}

void ScriptedBookmarkProvider::moveFolder(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  MutexLock lock(mutex_);
  folders_.erase(from);
  folders_.insert(to);
  // Several bookmarks may name the same folder, so the whole map is searched.
  for (auto& [text, mark] : marks_) {
    if (mark.folder != from) continue;
    mark.folder = to;
    mark.moved = true;
  }
}

void ScriptedBookmarkProvider::removeFolder(const std::filesystem::path& folder) {
  MutexLock lock(mutex_);
  // The marks stay, so adding the folder again makes its old bookmarks resolve once more.
  folders_.erase(folder);
}

void ScriptedBookmarkProvider::setGrantsAccess(bool grants) {
  MutexLock lock(mutex_);
  grantsAccess_ = grants;
}

std::multiset<std::filesystem::path> ScriptedBookmarkProvider::openAccesses() const {
  MutexLock lock(mutex_);
  return open_;
}

Bytes ScriptedBookmarkProvider::make(const std::filesystem::path& folder) const {
  MutexLock lock(mutex_);
  if (!folders_.contains(folder)) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "Could not bookmark " + folder.string());
  }
  // Marks are never erased, which keeps size plus one unused: after two bookmarks the next is
  // "bookmark-3".
  const std::string text = "bookmark-" + std::to_string(marks_.size() + 1);
  marks_[text] = Mark{folder, false};
  return Bytes(text.begin(), text.end());
}

std::optional<BookmarkProvider::Resolved> ScriptedBookmarkProvider::resolve(
    const Bytes& bookmark) const {
  MutexLock lock(mutex_);
  const auto mark = marks_.find(std::string(bookmark.begin(), bookmark.end()));
  if (mark == marks_.end() || !folders_.contains(mark->second.folder)) return std::nullopt;
  return Resolved{mark->second.folder, mark->second.moved};
}

bool ScriptedBookmarkProvider::startAccessing(const std::filesystem::path& path) {
  MutexLock lock(mutex_);
  if (!grantsAccess_) return false;
  open_.insert(path);
  return true;
}

void ScriptedBookmarkProvider::stopAccessing(const std::filesystem::path& path) {
  MutexLock lock(mutex_);
  // Erasing by iterator closes one access; erasing by path would drop every equal entry. A path
  // that is not open is ignored.
  if (const auto it = open_.find(path); it != open_.end()) open_.erase(it);
}

}  // namespace tw::platform::testing_support
