#include "core/sync/LocalScan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
};

// An open folder of the walk with the subfolders still to enter.
struct Frame {
  DirectoryStream stream;
  std::vector<Folder> subfolders;
  std::size_t next = 0;
};

// A name of one folder that is a candidate for its key: neither ignored, excluded nor a link.
struct Candidate {
  std::string name;
  std::string key;
  std::optional<LocalStat> stat;  // none when the stat failed
  std::size_t twinOf = 0;         // the index of the candidate taken for the key
};

// What keeps the folders above a withheld item from deletion: its folder's key, "/", and the
// item's own name in key form.
std::string withheldText(const Folder& folder, std::string_view key) {
  return folder.key + "/" + std::string(key.substr(folder.key.empty() ? 0 : folder.key.size() + 1));
}

std::string joined(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  return path.append(parent).append("/").append(name);
}

class Walker {
 public:
  Walker(const SyncRoot& root, const ScanOptions& options) : root_(root), options_(options) {
    implicit_.excluded = options.implicitExclusions;
  }

  LocalScan run() {
    std::vector<Frame> stack;
    if (auto frame = open(AT_FDCWD, root_.localPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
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
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    return std::move(scan_);
  }

 private:
  std::optional<Frame> open(int directory, const char* name, int flags) {
    const int fd = options_.calls.openAt(directory, name, flags);
    if (fd < 0) {
      scan_.incomplete = true;
      return std::nullopt;
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      ::close(fd);
      scan_.incomplete = true;
      return std::nullopt;
    }
    return Frame{DirectoryStream(stream), {}, 0};
  }

  // Reads the names of the open folder and takes what is below it, one stat per item.
  void list(Frame& frame, const Folder& folder) {
    names_.clear();
    while (true) {
      errno = 0;
      const dirent* item = options_.calls.readDir(frame.stream.get());
      if (item == nullptr) {
        if (errno != 0) scan_.incomplete = true;
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      names_.emplace_back(name);
    }
    // Byte order, so that the same one of two names of one key is taken on every pass.
    std::sort(names_.begin(), names_.end());

    const int fd = ::dirfd(frame.stream.get());
    candidates_.clear();
    for (std::string& name : names_) {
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
      std::string key = joined(folder.key, SyncRoot::key(name));
      if (root_.isExcluded(key)) continue;
      if (implicit_.isExcluded(key)) {
        scan_.withheld.push_back(withheldText(folder, key));
        continue;
      }
      struct stat st {};
      std::optional<LocalStat> stat;
      if (options_.calls.statAt(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) continue;
        stat = LocalStat::fromStat(st);
      } else {
        scan_.incomplete = true;
      }
      candidates_.push_back({std::move(name), std::move(key), stat});
    }

    // The later of two names of one key is taken.
    lastIndex_.clear();
    for (std::size_t i = 0; i < candidates_.size(); ++i) lastIndex_[candidates_[i].key] = i;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      candidates_[i].twinOf = lastIndex_.at(candidates_[i].key);
    }
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      Candidate& candidate = candidates_[i];
      std::string rel = joined(folder.rel, candidate.name);
      if (candidate.twinOf != i) {
        const std::string other = joined(folder.rel, candidates_[candidate.twinOf].name);
        std::string message =
            rel + " has the same name as " + other + " apart from letter case or accents";
        logger().error(message + "; only " + other + " is synced");
        scan_.problems.push_back({std::move(rel), std::move(message)});
        scan_.withheld.push_back(withheldText(folder, candidate.key));
        continue;
      }
      take(frame, folder, candidate, std::move(rel));
    }
  }

  void take(Frame& frame, const Folder& folder, Candidate& candidate, std::string rel) {
    if (!candidate.stat) {
      scan_.heldBack.insert(std::move(candidate.key));
      return;
    }
    const LocalStat& stat = *candidate.stat;
    if (!stat.isDirectory && std::fabs(options_.now - stat.mtime) < options_.settleInterval) {
      scan_.heldBack.insert(std::move(candidate.key));
      return;
    }
    if (stat.isDirectory) {
      const std::size_t depth = folder.depth + 1;
      if (depth < kMaxDepth) {
        frame.subfolders.push_back({candidate.name, rel, candidate.key, depth});
      } else {
        stoppedAtDepth_ = true;
        scan_.withheld.push_back(candidate.key + "/");
      }
    }
    scan_.entries.insert_or_assign(std::move(candidate.key), LocalEntry{std::move(rel), stat});
  }

  const SyncRoot& root_;
  const ScanOptions& options_;
  SyncRoot implicit_;  // holds the implicit exclusions, tested like the root's own

  LocalScan scan_;
  bool stoppedAtDepth_ = false;
  std::size_t invalidNames_ = 0;

  // Reused from one folder to the next.
  std::vector<std::string> names_;
  std::vector<Candidate> candidates_;
  std::unordered_map<std::string_view, std::size_t> lastIndex_;
};

}  // namespace

LocalScan scanLocal(const SyncRoot& root, const ScanOptions& options) {
  return Walker(root, options).run();
}

}  // namespace tw
