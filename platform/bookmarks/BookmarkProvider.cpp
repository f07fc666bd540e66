/*
 * Stores a directory's path and its stat identity as JSON bytes, and later checks that identity
 * against whatever stands at the path. make reports failure by throwing, while resolve answers
 * nullopt for unusable bytes or a missing directory. The provider keeps no state of its own, so
 * one instance can resolve what another made.
 */
#include "platform/bookmarks/BookmarkProvider.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

namespace tw::platform {

namespace {

// The directory at `path`, links followed (the user may have chosen a folder through one).
std::optional<struct stat> directoryAt(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return st;
}

}  // namespace

Bytes LinuxBookmarkProvider::make(const std::filesystem::path& folder) const {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Could not bookmark " + folder.string());
  }
  if (!S_ISDIR(st.st_mode)) {
    // stat succeeded here, so errno says nothing useful and the code is given explicitly.
    throw std::system_error(ENOTDIR, std::generic_category(),
                            "Could not bookmark " + folder.string());
  }
  // The casts make the library store unsigned numbers, the kind resolve insists on; ordered_json
  // keeps the keys in the order written.
  const nlohmann::ordered_json bookmark = {{"path", folder.string()},
                                           {"dev", static_cast<std::uint64_t>(st.st_dev)},
                                           {"ino", static_cast<std::uint64_t>(st.st_ino)}};
  const std::string text = bookmark.dump();
  return Bytes(text.begin(), text.end());
}

std::optional<BookmarkProvider::Resolved> LinuxBookmarkProvider::resolve(
    const Bytes& bookmark) const {
  // With exceptions switched off, malformed text yields a discarded value, which fails the object
  // test below just as an array does.
  const auto json = nlohmann::json::parse(bookmark.begin(), bookmark.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto path = json.find("path");
  const auto dev = json.find("dev");
  const auto ino = json.find("ino");
  if (path == json.end() || !path->is_string() || dev == json.end() || !dev->is_number_unsigned() ||
      ino == json.end() || !ino->is_number_unsigned()) {
    return std::nullopt;
  }
  Resolved resolved{path->get<std::string>(), false};
  const auto st = directoryAt(resolved.path);
  if (!st) return std::nullopt;
  // Inode numbers are unique only within one device, so both are compared. Saved as device 5,
  // inode 10 and found as device 5, inode 12, the path is still returned, but stale.
  resolved.stale = static_cast<std::uint64_t>(st->st_dev) != dev->get<std::uint64_t>() ||
                   static_cast<std::uint64_t>(st->st_ino) != ino->get<std::uint64_t>();
  return resolved;
}

bool LinuxBookmarkProvider::startAccessing(const std::filesystem::path&) { return false; }

void LinuxBookmarkProvider::stopAccessing(const std::filesystem::path&) {}

}  // namespace tw::platform
