// The host's management of the sync roots: adding and removing roots, exclusions, and mapping
// local paths to roots and cloud items.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "core/api/APIError.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/Log.h"
#include "core/foundation/UUID.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/service/TarnwellService.h"
#include "core/sync/IgnoredPath.h"
#include "core/sync/RootedFileSystem.h"
#include "core/sync/SyncEngine.h"
#include "core/sync/SyncRootIdentity.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/TransferQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

const Logger& logger() {
  static const Logger instance("sync.roots");
  return instance;
}

// Whether the local copy of the subtree `key` (at `target`) holds nothing that exists only
// here: every item in it that is synced at all has a base entry, and every file still has the
// size and modification time it had when it was last synced. A file never synced counts as a
// change, for it exists nowhere else.
bool unchangedSinceSync(const std::map<std::string, LocalIndex::BaseEntry>& bases,
                        const fs::path& target, const std::string& key) {
  const auto unchanged = [&](const fs::path& path, const std::string& entryKey) {
    const auto base = bases.find(entryKey);
    if (base == bases.end()) return false;
    if (base->second.isFolder) return true;
    const auto now = LocalStat::of(path);
    const LocalStat synced{base->second.localSize, base->second.localMtime, base->second.inode,
                           false};
    return !now || now->sameContent(synced);
  };
  std::error_code error;
  const auto status = fs::symlink_status(target, error);
  if (error) return true;  // nothing there to lose
  if (!fs::is_directory(status)) return unchanged(target, key);
  // Links below are not followed: what they point at is not in the subtree.
  for (fs::recursive_directory_iterator it(target, error), end; !error && it != end;
       it.increment(error)) {
    const std::string relative = it->path().lexically_relative(target).generic_string();
    if (isIgnoredPath(relative)) {
      it.disable_recursion_pending();  // never synced: nothing of it is lost
      continue;
    }
    if (it->is_directory(error) && !it->is_symlink(error)) continue;
    if (!unchanged(it->path(), key + "/" + SyncRoot::key(relative))) return false;
  }
  // A subtree that cannot be read whole may hold what exists only here.
  return !error;
}

}  // namespace

SyncRoot SyncEngine::addRoot(const fs::path& folder, std::optional<Bytes> bookmark,
                             std::optional<std::string> remoteFolderId) {
  const auto accountRoot = service_->rootFolderId();
  if (!accountRoot) throw APIError::notSignedIn();
  const std::string path = SyncRoot::standardized(fs::absolute(folder).string());
  const auto overlapping = [&path](const std::vector<SyncRoot>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const SyncRoot& root) { return root.overlaps(path); });
  };
  if (overlapping(syncRoots())) throw APIError::badRequest(std::string(kOverlapMessage));

  const std::string name = fs::path(path).filename().string();
  std::string cloudFolder;
  if (remoteFolderId) {
    cloudFolder = *remoteFolderId;
  } else {
    bestEffort(logger(), "refreshing the account's root folder",
               [&] { service_->refreshFolder(*accountRoot); });
    const auto child = service_->index()->child(*accountRoot, name);
    cloudFolder = child && child->isFolder
                      ? child->id
                      : service_->createFolder(name, *accountRoot, randomUUIDString()).id;
  }

  SyncRoot root{randomUUIDString(),
                path,
                std::move(bookmark),
                cloudFolder,
                cloudFolder == *accountRoot ? std::string(kAccountRootName) : name,
                {}};
  {
    MutexLock lock(mutex_);
    // A root added while the cloud folder was chosen.
    if (overlapping(roots_)) throw APIError::badRequest(std::string(kOverlapMessage));
    roots_.push_back(root);
    ++rootsRevision_;
  }
  saveRoots(true);
  // What the unmounted-root guard compares the folder at the path with before a pass.
  if (const auto identity = rootIdentity_(path)) {
    bestEffort(logger(), "recording a sync folder's identity",
               [&] { recordRootIdentity(*service_->index(), root.id, *identity); });
  }
  rebuildWatchers();
  bestEffort(logger(), "logging the new sync folder",
             [&] { service_->index()->log("sync", "Added sync folder", path, false); });
  scheduleReconcile(root.id, 0);
  return root;
}

void SyncEngine::confirmDeletions(const std::string& rootId) {
  MutexLock lock(mutex_);
  if (!rootLocked(rootId)) return;
  confirmedDeletions_.insert(rootId);
  scheduleLocked(rootId, 0);
}

void SyncEngine::removeRoot(const std::string& rootId) {
  std::optional<SyncRoot> removed;
  bool accessed = false;
  {
    MutexLock lock(mutex_);
    removed = rootLocked(rootId);
    if (!removed) return;
    std::erase_if(roots_, [&](const SyncRoot& root) { return root.id == rootId; });
    ++rootsRevision_;
    problems_.erase(rootId);
    unreadable_.erase(rootId);
    confirmedDeletions_.erase(rootId);
    if (notices_.erase(rootId) > 0) {
      gatherNoticesLocked();
      publishLocked();
    }
    // A pass under way ends at its next step; its series cancels what it queued meanwhile.
    if (const auto series = seriesStops_.find(rootId); series != seriesStops_.end()) {
      series->second.request_stop();
    }
    // Access opened at start is closed here, once, and no longer at stop.
    const auto it = std::find(accessed_.begin(), accessed_.end(), fs::path(removed->localPath));
    if (it != accessed_.end()) {
      accessed_.erase(it);
      accessed = true;
    }
  }
  deliver();
  saveRoots(true);
  // Nothing of the root may land in its folder, or leave it, once it is no longer synced.
  cancelTransfers(rootId);
  status_->clearRoot(removed->localPath);
  bestEffort(logger(), "deleting the sync bases of a removed root",
             [&] { service_->index()->clearBase(rootId); });
  bestEffort(logger(), "forgetting a removed root's identity",
             [&] { forgetRootIdentity(*service_->index(), rootId); });
  if (accessed) bookmarks_->stopAccessing(removed->localPath);
  rebuildWatchers();
  StatusDatabase::postChanged(*notifications_);
}

void SyncEngine::cancelTransfers(const std::string& rootId) {
  using State = TransferRecord::State;
  std::vector<TransferRecord> rows;
  if (!bestEffort(logger(), "reading the transfers of a removed root", [&] {
        rows = service_->index()->checkedTransfers(
            std::vector<State>{State::pending, State::running, State::failed, State::paused});
      })) {
    return;
  }
  for (const TransferRecord& row : rows) {
    const auto origin = TransferQueue::origin(row);
    const auto* sync = origin ? std::get_if<TransferOrigin::Sync>(&origin->value) : nullptr;
    if (!sync || sync->rootId != rootId) continue;
    bestEffort(logger(), "cancelling a transfer of a removed root",
               [&] { service_->queue()->cancel(row.id); });
  }
}

void SyncEngine::setExcluded(const std::string& rootId, const std::string& relativePath,
                             bool excluded, bool removeLocal) {
  try {
    RootedFileSystem::components(relativePath);
  } catch (const RootedPathError&) {
    // The path may come from any local process (a deep link): nothing outside a root, nor the
    // root itself, is ever excluded or trashed.
    logger().error("exclusion refused: not a path inside a sync folder");
    return;
  }
  const auto found = rootById(rootId);
  if (!found) return;
  const std::string key = SyncRoot::key(relativePath);
  const std::string target = found->path(relativePath);
  // Applies `change` to the root's exclusions, unless the root went meanwhile.
  const auto changeExclusions = [&](const auto& change) {
    MutexLock lock(mutex_);
    const auto it = std::find_if(roots_.begin(), roots_.end(),
                                 [&](const SyncRoot& root) { return root.id == rootId; });
    if (it == roots_.end()) return false;
    change(it->excluded);
    ++rootsRevision_;
    return true;
  };

  if (!excluded) {
    if (!changeExclusions([&](std::vector<std::string>& entries) {
          std::erase_if(entries, [&](const std::string& entry) {
            return SyncRoot::isSameOrBelow(entry, key);
          });
        })) {
      return;
    }
    status_->remove(target, false);
  } else {
    if (!changeExclusions([&](std::vector<std::string>& entries) {
          if (std::find(entries.begin(), entries.end(), key) == entries.end()) {
            entries.push_back(key);
          }
        })) {
      return;
    }
    std::map<std::string, LocalIndex::BaseEntry> bases;
    bestEffort(logger(), "reading the sync bases",
               [&] { bases = service_->index()->baseEntries(rootId); });
    if (removeLocal && unchangedSinceSync(bases, target, key)) {
      ownWrites_.registerRemoval(target);
      bestEffort(logger(), "moving an excluded item to the Trash",
                 [&] { RootedFileSystem(found->localPath, trash_).moveToTrash(relativePath); });
    }
    bestEffort(logger(), "deleting the sync bases of an excluded path",
               [&] { service_->index()->removeBase(rootId, key, true); });
    status_->set(PathStatus::excluded, target);
  }
  saveRoots(false);
  StatusDatabase::postChanged(*notifications_);
  scheduleReconcile(rootId, 0);
}

std::optional<SyncRoot> SyncEngine::root(std::string_view containing) const {
  const std::string path = SyncRoot::standardized(containing);
  MutexLock lock(mutex_);
  const auto it = std::find_if(roots_.begin(), roots_.end(), [&](const SyncRoot& root) {
    return SyncRoot::isSameOrBelow(path, root.localPath);
  });
  if (it == roots_.end()) return std::nullopt;
  return *it;
}

std::optional<IndexItem> SyncEngine::remoteItem(std::string_view forLocalPath) const {
  const auto found = root(forLocalPath);
  if (!found) return std::nullopt;
  const auto relative = found->relativePath(forLocalPath);
  if (!relative) return std::nullopt;
  if (relative->empty()) return service_->index()->item(found->remoteFolderId);
  return service_->index()->itemAtPath(*relative, found->remoteFolderId);
}

void SyncEngine::saveRoots(bool withStatusRoots) {
  for (;;) {
    std::vector<SyncRoot> roots;
    std::uint64_t revision = 0;
    {
      MutexLock lock(mutex_);
      roots = roots_;
      revision = rootsRevision_;
    }
    SyncRootStore::save(roots, defaults_);
    if (withStatusRoots) {
      std::vector<StatusDatabase::Root> statusRoots;
      for (const SyncRoot& root : roots)
        statusRoots.push_back({root.localPath, root.remoteFolderId});
      status_->setRoots(statusRoots);
    }
    MutexLock lock(mutex_);
    if (rootsRevision_ == revision) return;
  }
}

}  // namespace tw
