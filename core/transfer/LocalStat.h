#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/foundation/TWJSONForward.h"

struct stat;

namespace tw {

// A snapshot of one local path as lstat(2) reports it. Jobs keep one to tell whether a file
// still has the content they last saw.
//
// JSON: {"size":…,"mtime":…,"inode":…,"isDirectory":…}, all four required when reading.
// `isSpecial` is not stored: a job records only the stat of a regular file or a folder.
struct LocalStat {
  std::int64_t size = 0;
  double mtime = 0;  // seconds since 1970, nanoseconds as the fraction
  std::uint64_t inode = 0;
  bool isDirectory = false;
  // A FIFO, a socket or a device: neither a regular file, a folder nor a symbolic link (a link
  // reads as neither a folder nor special, as a file would).
  bool isSpecial = false;

  // The stat of `path` without following a final symbolic link; absent on any failure.
  static std::optional<LocalStat> of(const std::filesystem::path& path);
  // The same for `name` relative to the open directory `directory` (or AT_FDCWD).
  static std::optional<LocalStat> at(int directory, const char* name);
  // The snapshot of what a stat call filled in.
  static LocalStat fromStat(const struct stat& st);

  // Same size and modification times less than 1 ms apart; inode and kind are not compared.
  // Symmetric but not transitive.
  bool sameContent(const LocalStat& other) const;

  bool operator==(const LocalStat&) const = default;

  static LocalStat fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw

template <>
struct std::hash<tw::LocalStat> {
  std::size_t operator()(const tw::LocalStat& stat) const noexcept;
};
