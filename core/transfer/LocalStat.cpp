/*
 * Turns what a stat call reports about a path into a small value that can be compared, hashed and
 * kept as JSON. A lookup runs from `of` through `at` to `fromStat`, so the rules for times and
 * kinds sit in one place. Since `isSpecial` is lost on the way through JSON, a special file's
 * snapshot does not equal its reloaded self.
 */
#include "core/transfer/LocalStat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "core/foundation/TWJSON.h"

namespace tw {

namespace {

// A whole number from 0 to 2^64 - 1.
std::uint64_t decodeUnsigned(const JSONReader& reader) {
  const JSON& raw = reader.raw();
  if (raw.is_number_unsigned()) return raw.get<std::uint64_t>();
  if (raw.is_number_integer() && raw.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(raw.get<std::int64_t>());
  }
  if (raw.is_number_float()) {
    const double value = raw.get<double>();
    // The bound is 2^64, because casting a double outside the target's range is undefined; NaN
    // fails the first comparison. So 3.0 is read as 3, while 3.5 is reported as dataCorrupted.
    if (value >= 0 && value < 18446744073709551616.0 && std::trunc(value) == value) {
      return static_cast<std::uint64_t>(value);
    }
  }
  reader.fail(raw.is_number() ? JSONDecodingError::Kind::dataCorrupted
                              : JSONDecodingError::Kind::typeMismatch,
              "Expected to decode UInt64.");
}

}  // namespace

std::optional<LocalStat> LocalStat::of(const std::filesystem::path& path) {
  return at(AT_FDCWD, path.c_str());
}

std::optional<LocalStat> LocalStat::at(int directory, const char* name) {
  struct stat st {};
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return fromStat(st);
}

LocalStat LocalStat::fromStat(const struct stat& st) {
  LocalStat stat;
  stat.size = static_cast<std::int64_t>(st.st_size);
  // Near 1.7e9 seconds a double steps by about 240 ns, so the last digits of the nanoseconds are
  // rounded.
  stat.mtime =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  stat.inode = static_cast<std::uint64_t>(st.st_ino);
  stat.isDirectory = S_ISDIR(st.st_mode);
  stat.isSpecial = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
  return stat;
}

bool LocalStat::sameContent(const LocalStat& other) const {
  // Times 10.0000, 10.0006 and 10.0012 show the limit: each matches its neighbour, but the first
  // and last do not match.
  return size == other.size && std::fabs(mtime - other.mtime) < 0.001;
}

LocalStat LocalStat::fromJSON(const JSONReader& reader) {
  LocalStat stat;
  stat.size = reader.required<std::int64_t>("size");
  stat.mtime = reader.required<double>("mtime");
  const auto inode = reader.member("inode");
  if (inode.isNull()) {
    inode.fail(JSONDecodingError::Kind::valueNotFound, "Expected a value but found null.");
  }
  stat.inode = decodeUnsigned(inode);
  stat.isDirectory = reader.required<bool>("isDirectory");
  return stat;
}

JSON LocalStat::toJSON() const {
  JSON object = JSONObjectWriter().put("size", size).put("mtime", mtime).take();
  object["inode"] = inode;
  object["isDirectory"] = isDirectory;
  return object;
}

}  // namespace tw

// Mixes in the same fields that operator== compares, so equal snapshots hash alike; snapshots that
// only pass `sameContent` may not.
std::size_t std::hash<tw::LocalStat>::operator()(const tw::LocalStat& stat) const noexcept {
  std::size_t seed = std::hash<std::int64_t>{}(stat.size);
  const auto mix = [&seed](std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(std::hash<double>{}(stat.mtime == 0 ? 0.0 : stat.mtime));  // +0.0 and -0.0 alike
  mix(std::hash<std::uint64_t>{}(stat.inode));
  mix(std::hash<bool>{}(stat.isDirectory));
  mix(std::hash<bool>{}(stat.isSpecial));
  return seed;
}
