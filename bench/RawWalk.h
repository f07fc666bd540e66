#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tw::bench {

// The least a walk of a folder tree can do: openat, fdopendir, readdir and one fstatat per
// item, nothing kept. Sync benchmarks measure the scan and the pass against it. Returns the
// number of items below `root`.
inline std::size_t rawWalk(const std::filesystem::path& root) {
  std::size_t items = 0;
  std::vector<DIR*> stack;
  const int rootFd = ::openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return 0;
  stack.push_back(::fdopendir(rootFd));
  while (!stack.empty()) {
    DIR* stream = stack.back();
    const dirent* item = ::readdir(stream);
    if (item == nullptr) {
      ::closedir(stream);
      stack.pop_back();
      continue;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++items;
    if (S_ISDIR(st.st_mode)) {
      const int fd =
          ::openat(::dirfd(stream), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) stack.push_back(::fdopendir(fd));
    }
  }
  return items;
}

}  // namespace tw::bench
