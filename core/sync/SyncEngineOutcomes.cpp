// What a finished upload or download of a synced file leaves behind: the agreed state of the
// file (its sync base), its badge and, for a conflict copy, the local file under the copy's name;
// the quarantine mark of a received file, set before it is placed; what a dropped one leaves;
// and the problems each pass's scan reports.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/BestEffort.h"
#include "core/foundation/Log.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/service/TarnwellService.h"
#include "core/sharing/Quarantine.h"
#include "core/sync/RootedFileSystem.h"
#include "core/sync/SyncEngine.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/Entities.h"
#include "crypto/DropCrypto.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw {
namespace {

const Logger& logger() {
  static const Logger instance("sync.outcomes");
  return instance;
}

LocalIndex::BaseEntry fileBase(const std::string& relPath, const RemoteFile& file,
                               const LocalStat& stat, std::optional<std::string> sha256) {
  return {SyncRoot::key(relPath), file.id, false, file.version, stat.size, stat.mtime, stat.inode,
          std::move(sha256)};
}

// The relative path of `name` beside `relPath`.
std::string sibling(const std::string& relPath, const std::string& name) {
  const std::size_t slash = relPath.rfind('/');
  return slash == std::string::npos ? name : relPath.substr(0, slash + 1) + name;
}

}  // namespace

void SyncEngine::handleUploaded(const UploadJob& job, const RemoteFile& file) {
  const auto* sync = std::get_if<TransferOrigin::Sync>(&job.origin.value);
  const auto root = sync ? rootById(sync->rootId) : std::nullopt;
  if (root) {
    const auto& index = service_->index();
    const std::string path = root->path(sync->relPath);
    if (job.isConflictCopy) {
      // The server kept the upload under the copy's name: the local file follows it, unless
      // it changed since the upload read it (then it is the next pass's local change).
      const auto now = LocalStat::of(path);
      const std::string relPath = sibling(sync->relPath, job.name);
      bool plainName = false;
      bestEffort(logger(), "checking a conflict copy's name",
                 [&] { plainName = RootedFileSystem::components(job.name).size() == 1; });
      if (plainName && now && job.sourceStat && now->sameContent(*job.sourceStat)) {
        const RootedFileSystem files(root->localPath, trash_);
        const std::string target = root->path(relPath);
        ownWrites_.registerRemoval(path);
        // A rename keeps the size and times, so the move's own events are known before they come.
        ownWrites_.registerWrite(target, *now);
        bool moved = false;
        bestEffort(logger(), "renaming a conflict copy",
                   [&] { moved = files.moveWithoutReplacing(sync->relPath, relPath); });
        if (const auto stat = moved ? LocalStat::of(target) : std::nullopt) {
          ownWrites_.registerWrite(target, *stat);
          bestEffort(logger(), "storing a sync base",
                     [&] { index->setBase(root->id, fileBase(relPath, file, *stat, job.sha256)); });
          status_->set(PathStatus::conflict, target, file.id);
        }
      }
      bestEffort(logger(), "logging a conflict copy",
                 [&] { index->log("conflict", "Kept both versions", job.name, false); });
    } else if (job.sourceStat) {
      // The file as the upload read it: a change made since no longer matches its base.
      bestEffort(logger(), "storing a sync base", [&] {
        index->setBase(root->id, fileBase(sync->relPath, file, *job.sourceStat, job.sha256));
      });
      status_->set(PathStatus::synced, path, file.id);
    }
    StatusDatabase::postChanged(*notifications_);
  }
  maintainShares_({file.id}, runToken());
  if (root) scheduleReconcile(root->id, kTransferredDelay);
}

void SyncEngine::handlePlacing(const DownloadJob& job, const RemoteFile& file,
                               const std::filesystem::path& verified) {
  const auto* sync = std::get_if<TransferOrigin::Sync>(&job.origin.value);
  if (!sync || !rootById(sync->rootId)) return;
  // Either record saying the content came through a drop link is enough: a failed lookup must
  // not leave a stranger's file unmarked. The move into place keeps the mark.
  bool received = DropCrypto::isReceivedBlob(file.blobId);
  if (!received) {
    bestEffort(logger(), "looking up a file being downloaded", [&] {
      const auto item = service_->index()->item(file.id);
      received = item && item->blobId && DropCrypto::isReceivedBlob(*item->blobId);
    });
  }
  if (received) Quarantine::mark(verified, *clock_);
}

void SyncEngine::handleDownloaded(const DownloadJob& job, const RemoteFile& file,
                                  const LocalStat& stat) {
  const auto* sync = std::get_if<TransferOrigin::Sync>(&job.origin.value);
  const auto root = sync ? rootById(sync->rootId) : std::nullopt;
  if (!root) return;
  const auto& index = service_->index();
  std::optional<IndexItem> item;
  bestEffort(logger(), "looking up a downloaded file", [&] { item = index->item(file.id); });
  bestEffort(logger(), "storing a sync base", [&] {
    index->setBase(root->id,
                   fileBase(sync->relPath, file, stat, item ? item->sha256 : std::nullopt));
  });
  status_->set(PathStatus::synced, job.destinationPath, file.id);
  StatusDatabase::postChanged(*notifications_);
  scheduleReconcile(root->id, kTransferredDelay);
}

void SyncEngine::handleDropped(const TransferOrigin& origin, const std::string& reason) {
  const auto* sync = std::get_if<TransferOrigin::Sync>(&origin.value);
  if (!sync) return;
  // A file that is there (and no folder) was dropped because it could not be read: queued again
  // by every pass, it would be dropped again, twice a second, for ever.
  if (const auto root = rootById(sync->rootId)) {
    if (const auto stat = LocalStat::of(root->path(sync->relPath)); stat && !stat->isDirectory) {
      MutexLock lock(mutex_);
      unreadable_[root->id][SyncRoot::key(sync->relPath)] = {sync->relPath, *stat, reason};
    }
  }
  // Whether or not the root still exists: the guard then finds nothing to do.
  scheduleReconcile(sync->rootId, kDroppedTransferDelay);
}

std::unordered_map<std::string, UnreadableFile> SyncEngine::unreadableFiles(const SyncRoot& root) {
  std::unordered_map<std::string, UnreadableFile> files;
  {
    MutexLock lock(mutex_);
    const auto it = unreadable_.find(root.id);
    if (it == unreadable_.end()) return files;
    files = it->second;
  }
  std::vector<std::string> changed;
  for (const auto& [key, file] : files) {
    const auto stat = LocalStat::of(root.path(file.rel));
    if (!stat || !stat->sameContent(file.stat)) changed.push_back(key);
  }
  if (changed.empty()) return files;
  MutexLock lock(mutex_);
  auto& stored = unreadable_[root.id];
  for (const std::string& key : changed) {
    files.erase(key);
    stored.erase(key);
  }
  return files;
}

void SyncEngine::setRootProblems(const SyncRoot& root, std::vector<ScanProblem> problems) {
  std::vector<ScanProblem> before;
  {
    MutexLock lock(mutex_);
    if (!rootLocked(root.id)) return;
    before = std::exchange(problems_[root.id], problems);
  }
  for (const ScanProblem& gone : before) {
    if (std::find(problems.begin(), problems.end(), gone) == problems.end()) {
      status_->remove(root.path(gone.rel), false);
    }
  }
  for (const ScanProblem& problem : problems) {
    if (std::find(before.begin(), before.end(), problem) != before.end()) continue;
    bestEffort(logger(), "logging a sync problem",
               [&] { service_->index()->log("sync", "Sync error", problem.message, true); });
  }
}

std::vector<ScanProblem> SyncEngine::rootProblems(const std::string& rootId) const {
  MutexLock lock(mutex_);
  const auto it = problems_.find(rootId);
  return it == problems_.end() ? std::vector<ScanProblem>{} : it->second;
}

}  // namespace tw
