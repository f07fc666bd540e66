#include "core/sync/LocalScan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/foundation/Log.h"
#include "core/foundation/Text.h"
#include "core/sync/IgnoredPath.h"

namespace tw {
namespace {

const Logger& logger() {
  static const Logger instance("sync");
  return instance;
}

// The local index lists a cloud folder no deeper than this many levels below it; the walk ends
// at the same depth, so that what lies below is in neither view and is neither synced nor deleted
// as missing from the other.
constexpr std::size_t kMaxDepth = 512;

struct DirectoryCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// A folder to enter, as found in its parent.
struct Folder {
  std::string name;
  std::string rel;
  std::string key;
  std::size_t depth = 0;
  bool tooLong = false;  // its path is too long: what lies below is held back
};

// An open folder of the walk with the subfolders still to enter.
struct Frame {
  DirectoryStream stream;
  std::vector<Folder> subfolders;
  std::size_t next = 0;
};

// A name of one folder that is a candidate for its key: neither ignored, excluded nor a link.
struct Candidate {
  std::string_view name;          // NUL-terminated, in the folder's name buffer
  std::string key;                // built once, moved into the scan when the name is taken
  std::optional<LocalStat> stat;  // none when the stat failed
};

std::string joined(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  return path.append(parent).append("/").append(name);
}

std::string keyOf(const Folder& folder, std::string_view name) {
  return joined(folder.key, SyncRoot::key(name));
}

// What keeps the folders above a withheld item from deletion: its folder's key, "/", and the
// item's own name in key form. Below the root that is the item's key.
std::string withheldText(const Folder& folder, const std::string& key) {
  return folder.key.empty() ? "/" + key : key;
}

using Entries = decltype(LocalScan::entries);

class Walker {
 public:
  Walker(const SyncRoot& root, const ScanOptions& options) : root_(root), options_(options) {
    implicit_.excluded = options.implicitExclusions;
  }

  LocalScan run() {
    std::vector<Frame> stack;
    if (auto frame = open(AT_FDCWD, root_.localPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                          Folder{})) {
      list(*frame, Folder{});
      stack.push_back(std::move(*frame));
    }
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.subfolders.size()) {
        stack.pop_back();
        continue;
      }
      Folder folder = std::move(top.subfolders[top.next++]);
      auto frame = open(::dirfd(top.stream.get()), folder.name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, folder);
      // A folder whose last subfolder is entered is done: closing it first keeps a deep chain
      // of single folders from holding one descriptor per level.
      if (top.next == top.subfolders.size()) stack.pop_back();
      if (!frame) continue;
      list(*frame, folder);
      stack.push_back(std::move(*frame));
    }
    if (stoppedAtDepth_) {
      logger().info("Not syncing what lies more than " + std::to_string(kMaxDepth) +
                    " levels below " + root_.localPath);
    }
    if (invalidNames_ > 0) {
      logger().error(std::to_string(invalidNames_) + " name(s) below " + root_.localPath +
                     " are not valid UTF-8 and are not synced");
    }
    // Sized once for all: the map is never rehashed, and its nodes move without a copy.
    std::size_t count = 0;
    for (const Entries& entries : taken_) count += entries.size();
    scan_.entries.reserve(count);
    for (Entries& entries : taken_) scan_.entries.merge(entries);
    return std::move(scan_);
  }

 private:
  std::optional<Frame> open(int directory, const char* name, int flags, const Folder& folder) {
    const int fd = options_.calls.openAt(directory, name, flags);
    if (fd < 0) {
      unreadable(folder, errno);
      return std::nullopt;
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      const int error = errno;
      ::close(fd);
      unreadable(folder, error);
      return std::nullopt;
    }
    return Frame{DirectoryStream(stream), {}, 0};
  }

  // A folder that could not be opened or read: nothing missing from it may count as deleted. A
  // folder gone meanwhile is the next pass's deletion, and no problem.
  void unreadable(const Folder& folder, int error) {
    scan_.incomplete = true;
    if (error == ENOENT || error == ENOTDIR || folder.tooLong) return;
    if (folder.rel.empty()) {
      scan_.problems.push_back(
          {"", "Deletions and moves wait until " + root_.localPath + " can be read"});
      return;
    }
    scan_.problems.push_back({folder.rel, "Deletions and moves in " + rootName() +
                                              " wait until " + folder.rel + " can be read"});
  }

  std::string rootName() const {
    if (!root_.displayName.empty()) return root_.displayName;
    return std::filesystem::path(root_.localPath).filename().string();
  }

  // Whether the item `rel` below the root has a path the system cannot open by name.
  bool tooLong(const std::string& rel) const {
    return root_.localPath.size() + 1 + rel.size() >= kMaxPathBytes;
  }

  // Leaves the item out for good with a problem: its key is held back, so that the pass decides
  // nothing for it on either side.
  void withhold(std::string rel, std::string message, std::string key) {
    scan_.problems.push_back({std::move(rel), std::move(message)});
    withheldHere_.push_back(std::move(key));
  }

  // Reads the names of the open folder and takes what is below it, one stat per item.
  void list(Frame& frame, const Folder& folder) {
    // All names in one buffer, each followed by its NUL: no allocation per name.
    nameBuffer_.clear();
    nameOffsets_.clear();
    while (true) {
      errno = 0;
      const dirent* item = options_.calls.readDir(frame.stream.get());
      if (item == nullptr) {
        if (errno != 0) unreadable(folder, errno);
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      nameOffsets_.emplace_back(nameBuffer_.size(), name.size());
      nameBuffer_.append(name).push_back('\0');
    }
    names_.clear();
    for (const auto& [offset, size] : nameOffsets_) names_.emplace_back(&nameBuffer_[offset], size);
    // Byte order, so that the same one of two names of one key is taken on every pass.
    std::sort(names_.begin(), names_.end());

    const int fd = ::dirfd(frame.stream.get());
    candidates_.clear();
    withheldHere_.clear();
    for (const std::string_view name : names_) {
      if (isIgnoredPath(name)) continue;
      if (!Text::isValidUTF8(name)) {
        // The JSON writers would turn the bytes into U+FFFD, so two such names could become one
        // cloud name. Its folder must stay on both sides while it is there.
        std::string rel = joined(folder.rel, name);
        std::string message = "The name of " + rel + " is not valid UTF-8";
        scan_.problems.push_back({std::move(rel), std::move(message)});
        scan_.withheld.push_back(folder.key + "/");
        ++invalidNames_;
        continue;
      }
      std::string key = keyOf(folder, name);
      if (root_.isExcluded(key)) continue;
      if (implicit_.isExcluded(key)) {
        scan_.withheld.push_back(withheldText(folder, key));
        continue;
      }
      struct stat st {};
      std::optional<LocalStat> stat;
      if (options_.calls.statAt(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) continue;
        stat = LocalStat::fromStat(st);
      } else {
        scan_.incomplete = true;
      }
      if (stat && (folder.tooLong || tooLong(joined(folder.rel, name)))) {
        takeTooLong(frame, folder, name, std::move(key), *stat);
        continue;
      }
      if (stat && stat->isSpecial) {
        std::string rel = joined(folder.rel, name);
        std::string message = rel + " is not a regular file and is not synced";
        withhold(std::move(rel), std::move(message), std::move(key));
        continue;
      }
      if (stat && !stat->isDirectory) {
        const auto known = options_.unreadable.find(key);
        if (known != options_.unreadable.end() && known->second.stat.sameContent(*stat)) {
          std::string rel = joined(folder.rel, name);
          std::string message = rel + " is not synced until it changes: " + known->second.reason;
          withhold(std::move(rel), std::move(message), std::move(key));
          continue;
        }
      }
      candidates_.push_back({name, std::move(key), stat});
    }
    // A withheld item whose key a sibling has taken only keeps the folders above it.
    for (std::string& key : withheldHere_) {
      const bool taken = std::any_of(candidates_.begin(), candidates_.end(),
                                     [&key](const Candidate& other) { return other.key == key; });
      if (taken) {
        scan_.withheld.push_back(withheldText(folder, key));
      } else {
        scan_.heldBack.insert(std::move(key));
      }
    }

    if (candidates_.empty()) return;
    // From the last name back, so that the first of a key taken is the later in byte order and
    // a name whose key is already taken (only a sibling can have taken it) is the other twin.
    const std::size_t problemsBefore = scan_.problems.size();
    heldBackHere_ = false;
    Entries& here = taken_.emplace_back();
    here.reserve(candidates_.size());
    for (std::size_t i = candidates_.size(); i-- > 0;) {
      Candidate& candidate = candidates_[i];
      std::string rel = joined(folder.rel, candidate.name);
      if (take(frame, folder, candidate, rel, here)) continue;
      // The winner's key has moved into the folder's entries: the names tell it.
      std::size_t winner = candidates_.size() - 1;
      while (keyOf(folder, candidates_[winner].name) != candidate.key) --winner;
      const std::string other = joined(folder.rel, candidates_[winner].name);
      std::string message =
          rel + " has the same name as " + other + " apart from letter case or accents";
      logger().error(message + "; only " + other + " is synced");
      scan_.problems.push_back({std::move(rel), std::move(message)});
      scan_.withheld.push_back(withheldText(folder, candidate.key));
    }
    std::reverse(scan_.problems.begin() + static_cast<std::ptrdiff_t>(problemsBefore),
                 scan_.problems.end());
    std::reverse(frame.subfolders.begin(), frame.subfolders.end());
  }

  // Takes the candidate under its key, or gives false, moving nothing, when a sibling has taken
  // it.
  bool take(Frame& frame, const Folder& folder, Candidate& candidate, std::string& rel,
            Entries& here) {
    std::string& key = candidate.key;
    const std::optional<LocalStat>& stat = candidate.stat;
    const bool settled = stat && (stat->isDirectory ||
                                  std::fabs(options_.now - stat->mtime) >= options_.settleInterval);
    if (!settled) {
      scan_.settling = true;
      if (here.contains(key) || scan_.heldBack.contains(key)) return false;
      scan_.heldBack.insert(std::move(key));
      heldBackHere_ = true;
      return true;
    }
    if (heldBackHere_ && scan_.heldBack.contains(key)) return false;
    // The entry is made only when the key is new: the caller still reports `rel` otherwise.
    const auto [it, inserted] = here.try_emplace(std::move(key));
    if (!inserted) return false;
    it->second = LocalEntry{std::move(rel), *stat};
    if (stat->isDirectory) {
      const std::size_t depth = folder.depth + 1;
      if (depth < kMaxDepth) {
        frame.subfolders.push_back({std::string(candidate.name), it->second.rel, it->first, depth});
      } else {
        stoppedAtDepth_ = true;
        scan_.withheld.push_back(it->first + "/");
      }
    }
    return true;
  }

  // An item at or below a path too long to open by name: held back, a problem only for the first
  // on its branch; a folder is still walked (through its parent's descriptor), so that what lies
  // below it is held back as well.
  void takeTooLong(Frame& frame, const Folder& folder, std::string_view name, std::string key,
                   const LocalStat& stat) {
    std::string rel = joined(folder.rel, name);
    if (!folder.tooLong) {
      scan_.problems.push_back({rel, "The path of " + rel + " is too long to sync"});
    }
    if (stat.isDirectory && folder.depth + 1 < kMaxDepth) {
      frame.subfolders.push_back({std::string(name), std::move(rel), key, folder.depth + 1, true});
    }
    scan_.heldBack.insert(std::move(key));
  }

  const SyncRoot& root_;
  const ScanOptions& options_;
  SyncRoot implicit_;  // holds the implicit exclusions, tested like the root's own

  LocalScan scan_;
  // The entries of each folder listed, by key. Only a sibling can have an entry's key, so each
  // folder's own map tells the twins, and the scan's map is filled at the end at its full size.
  std::vector<Entries> taken_;
  bool stoppedAtDepth_ = false;
  std::size_t invalidNames_ = 0;

  // Reused from one folder to the next.
  std::string nameBuffer_;
  std::vector<std::pair<std::size_t, std::size_t>> nameOffsets_;
  std::vector<std::string_view> names_;
  std::vector<Candidate> candidates_;
  std::vector<std::string> withheldHere_;  // keys of the folder being listed withheld for good
  bool heldBackHere_ = false;  // whether a name of the folder being listed was held back
};

}  // namespace

LocalScan scanLocal(const SyncRoot& root, const ScanOptions& options) {
  return Walker(root, options).run();
}

}  // namespace tw
