#include "core/sync/ReconcilePass.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/APIError.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/Error.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/index/ChangeFeedClient.h"
#include "core/keychain/KeyVault.h"
#include "core/service/TarnwellService.h"
#include "core/sync/IgnoredPath.h"
#include "core/sync/RootedFileSystem.h"
#include "core/sync/SyncEngine.h"
#include "core/sync/SyncRootIdentity.h"
#include "core/transfer/TransferQueue.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

const Logger& logger() {
  static const Logger instance("sync");
  return instance;
}

std::size_t depthOf(std::string_view key) {
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t slash = std::min(key.find('/', start), key.size());
    if (slash > start) ++depth;
    start = slash + 1;
  }
  return depth;
}

// Sorts `items` fewest key components first, then by byte order of the keys (keys are NFC, so
// that is the order of their scalar values). Each key's depth is counted once.
template <class T, class KeyOf>
void sortShallowerFirst(std::vector<T>& items, KeyOf keyOf) {
  std::vector<std::pair<std::size_t, T>> keyed;
  keyed.reserve(items.size());
  for (T& item : items) keyed.emplace_back(depthOf(keyOf(item)), std::move(item));
  std::sort(keyed.begin(), keyed.end(), [&keyOf](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : keyOf(a.second) < keyOf(b.second);
  });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

std::string lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string absolute(const SyncRoot& root, std::string_view rel) {
  return root.localPath + "/" + std::string(rel);
}

bool isBelowOrAt(std::string_view key, std::string_view folder) {
  return key == folder ||
         (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/');
}

// A path from cloud names that no folder below the root can hold: an empty, "." or ".."
// component, or a NUL.
bool isUnsafeRelativePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return true;
    if (slash == path.size()) return false;
    start = slash + 1;
  }
}

using BaseItem = std::pair<const std::string, LocalIndex::BaseEntry>;

// The base entries that `keep` accepts, parents before their children.
template <class Keep>
std::vector<const BaseItem*> basesByDepth(const PassState& state, Keep keep) {
  std::vector<const BaseItem*> sorted;
  for (const auto& base : state.bases) {
    if (keep(base)) sorted.push_back(&base);
  }
  sortShallowerFirst(sorted,
                     [](const BaseItem* base) -> const std::string& { return base->first; });
  return sorted;
}

bool sameTimes(double a, double b) { return std::abs(a - b) < 0.001; }

// Whether the folder at the root's path is still the one the root was taken on. Records the
// identity when none is recorded, a device number that changed alone, and a file-system id
// that an older record lacks.
bool rootIsInPlace(SyncEngine& engine, const SyncRoot& root) {
  std::error_code error;
  if (!fs::exists(root.localPath, error)) return false;
  const auto current = engine.rootIdentity()(root.localPath);
  if (!current) return false;
  LocalIndex& index = *engine.service()->index();
  const auto recorded = recordedRootIdentity(index, root.id);
  if (recorded) {
    switch (SyncRootIdentity::compare(*recorded, *current)) {
      case SyncRootIdentity::Match::same:
        return true;
      case SyncRootIdentity::Match::other:
        return false;
      case SyncRootIdentity::Match::renumbered:
      case SyncRootIdentity::Match::completed:
        break;
    }
  }
  bestEffort(logger(), "recording the identity of a sync root's folder",
             [&] { recordRootIdentity(index, root.id, *current); });
  return true;
}

// The transfer states, the base entries, the remote items and their keys by id. Every read is
// a checked one: a pass that took a failed read for an empty answer would see every unchanged
// file as deleted on the other side.
void readInputs(SyncEngine& engine, PassState& state,
                const std::vector<std::string>& implicitExclusionKeys) {
  const auto& service = engine.service();
  const SyncRoot& root = state.root;
  // Transfers first: one that ends while the rest is read is still seen as running.
  for (const auto& [rel, transferState] : service->queue()->syncTransferStates(root.id)) {
    state.transfers[SyncRoot::key(rel)] = transferState;
  }
  auto bases = service->index()->checkedBaseEntries(root.id);
  state.bases.reserve(bases.size());
  while (!bases.empty()) {
    auto node = bases.extract(bases.begin());
    state.bases.emplace(std::move(node.key()), std::move(node.mapped()));
  }
  std::size_t unsafe = 0;
  auto descendants = service->index()->checkedDescendants(root.remoteFolderId);
  state.remote.reserve(descendants.size());
  for (IndexedPath& entry : descendants) {
    if (isUnsafeRelativePath(entry.relativePath)) {
      ++unsafe;
      continue;
    }
    std::string key = SyncRoot::key(entry.relativePath);
    const bool implicitlyExcluded =
        std::any_of(implicitExclusionKeys.begin(), implicitExclusionKeys.end(),
                    [&](const std::string& folder) { return isBelowOrAt(key, folder); });
    if (root.isExcluded(key) || implicitlyExcluded || isIgnoredPath(entry.relativePath)) continue;
    state.remote.insert_or_assign(std::move(key), std::move(entry));
  }
  if (unsafe > 0) {
    logger().error("passed over " + std::to_string(unsafe) +
                   " cloud items whose path has an empty, \".\" or \"..\" component or a NUL");
  }
  state.remoteKeyById.reserve(state.remote.size());
  for (const auto& [key, entry] : state.remote) state.remoteKeyById[entry.item.id] = key;
}

// The cloud folder for a local move's new parent key: the root's own folder at the top, else a
// folder the remote items hold.
std::optional<std::string> cloudParentFor(const PassState& state, const std::string& key) {
  const std::string parent = parentOf(key);
  if (parent.empty()) return state.root.remoteFolderId;
  const auto it = state.remote.find(parent);
  if (it == state.remote.end() || !it->second.item.isFolder) return std::nullopt;
  return it->second.item.id;
}

// Sends one item that the user moved or renamed on disk to the server as a rename or move;
// true when one was made.
bool moveInCloud(SyncEngine& engine, const PassState& state, std::stop_token stop) {
  // A scan that missed a folder cannot tell a moved item from one it did not see.
  if (state.scan.incomplete) return false;
  std::map<std::string, const LocalEntry*> candidates;  // sorted, so the first kept is defined
  for (const auto& [key, entry] : state.scan.entries) {
    if (!state.bases.contains(key) && !state.remote.contains(key)) candidates[key] = &entry;
  }
  if (candidates.empty()) return false;
  std::unordered_map<std::uint64_t, std::pair<std::string, const LocalEntry*>> byInode;
  for (const auto& [key, entry] : candidates) byInode.try_emplace(entry->stat.inode, key, entry);

  const std::set<std::string> noMoveDetection = engine.noMoveDetection();
  const auto& service = engine.service();
  const auto goneFromDisk = [&state](const BaseItem& base) {
    return !state.scan.entries.contains(base.first) && !state.scan.heldBack.contains(base.first);
  };
  for (const auto* base : basesByDepth(state, goneFromDisk)) {
    const auto& [key, entry] = *base;
    if (noMoveDetection.contains(entry.itemId)) continue;
    const auto candidate = byInode.find(entry.inode);
    if (candidate == byInode.end()) continue;
    const auto& [newKey, local] = candidate->second;
    if (entry.isFolder != local->stat.isDirectory) continue;
    const auto remote = state.remote.find(key);
    if (remote == state.remote.end() || remote->second.item.id != entry.itemId) continue;
    if (state.transfers.contains(key)) continue;
    const IndexItem& item = remote->second.item;
    if (!entry.isFolder && (item.version != entry.version || local->stat.size != entry.localSize ||
                            !sameTimes(local->stat.mtime, entry.localMtime))) {
      continue;
    }
    const auto parentId = cloudParentFor(state, newKey);
    if (!parentId) continue;

    std::optional<std::string> newName = lastComponent(local->rel);
    if (newName == item.name) newName.reset();
    std::optional<std::string> newParentId = parentId;
    if (item.parentId == parentId) newParentId.reset();
    try {
      service->renameOrMove(item, newName, newParentId, stop);
      service->index()->moveBase(state.root.id, key, newKey);
    } catch (const CancellationError&) {
      throw;
    } catch (const APIError& error) {
      if (error.isRetryable() || stop.stop_requested()) throw;
      engine.addNoMoveDetection(entry.itemId);
      continue;
    } catch (const std::exception&) {
      if (stop.stop_requested()) throw;
      engine.addNoMoveDetection(entry.itemId);
      continue;
    }
    service->index()->log("sync", "Moved " + item.name, local->rel, false);
    return true;
  }
  return false;
}

// Moves one item that was moved or renamed in the cloud to its new place on disk; true when
// one was moved. A step that fails only passes on to the next base.
bool moveOnDisk(SyncEngine& engine, const PassState& state) {
  const auto& service = engine.service();
  const RootedFileSystem files(state.root.localPath, engine.trash());
  const auto goneFromPlace = [&state](const BaseItem& base) {
    const auto stayed = state.remote.find(base.first);
    return stayed == state.remote.end() || stayed->second.item.id != base.second.itemId;
  };
  for (const auto* base : basesByDepth(state, goneFromPlace)) {
    const auto& [key, entry] = *base;
    const auto newKey = state.remoteKeyById.find(entry.itemId);
    if (newKey == state.remoteKeyById.end() || newKey->second == key) continue;
    const auto local = state.scan.entries.find(key);
    if (local == state.scan.entries.end()) continue;
    // Taken on disk, also by a file still being written there.
    if (state.scan.entries.contains(newKey->second) ||
        state.scan.heldBack.contains(newKey->second)) {
      continue;
    }
    if (state.transfers.contains(key)) continue;
    const auto moved = state.remote.find(newKey->second);
    if (moved == state.remote.end()) continue;
    const LocalStat& stat = local->second.stat;
    if (!entry.isFolder &&
        (stat.size != entry.localSize || !sameTimes(stat.mtime, entry.localMtime))) {
      continue;
    }

    const std::string& from = local->second.rel;
    const std::string to = diskRelativePath(state, moved->second.relativePath);
    try {
      const std::string parent = parentOf(to);
      if (!parent.empty()) files.createDirectories(parent);
      engine.ownWrites().registerRemoval(absolute(state.root, from));
      if (!files.moveWithoutReplacing(from, to)) continue;
    } catch (const std::exception&) {
      continue;  // the registered removal simply expires
    }
    if (const auto written = LocalStat::of(absolute(state.root, to))) {
      engine.ownWrites().registerWrite(absolute(state.root, to), *written);
    }
    try {
      service->index()->moveBase(state.root.id, key, newKey->second);
    } catch (const std::exception&) {
      continue;  // moved on disk all the same; the next pass sees it there
    }
    service->index()->log("sync", "Moved locally", moved->second.relativePath, false);
    return true;
  }
  return false;
}

// Runs `work`, rethrowing what ends every pass (its stop, a lost sign-in, a lost connection)
// and handing the message of any other failure to `failed`.
void failingAlone(std::stop_token stop, const std::function<void()>& work,
                  const std::function<void(const std::string& message)>& failed) {
  try {
    work();
  } catch (const CancellationError&) {
    throw;
  } catch (const APIError& error) {
    if (stop.stop_requested() || error.kind() == APIError::Kind::cancelled ||
        error.isRetryable() || error.isAuthFatal()) {
      throw;
    }
    failed(syncFailureMessage(error));
  } catch (const std::exception& error) {
    if (stop.stop_requested()) throw;
    failed(syncFailureMessage(error));
  }
}

// Runs the work of one key: a failure there is the key's, and the pass goes on.
void atKey(PathDecisions& decisions, const std::string& key, std::stop_token stop,
           const std::function<void()>& work) {
  failingAlone(stop, work, [&](const std::string& message) { decisions.fail(key, message); });
}

// Whether an item this pass would trash in the cloud, or a folder holding one, is among `ids`.
bool touchesCloudTrashes(LocalIndex& index, const PassState& state,
                         const std::set<std::string>& ids) {
  std::set<std::string> trashed;
  for (const CloudTrash& trash : state.cloudTrashes) trashed.insert(trash.remote.item.id);
  for (const std::string& id : ids) {
    // Up from the item through its parents as the index holds them after the pull: an item
    // moved into a trashed folder counts, one moved out of it does not.
    std::set<std::string> seen;
    for (std::optional<std::string> at = id; at && *at != state.root.remoteFolderId;) {
      if (trashed.contains(*at)) return true;
      if (!seen.insert(*at).second) break;  // a loop in a damaged index
      const auto item = index.item(*at);
      at = item ? item->parentId : std::nullopt;
    }
  }
  return false;
}

// Whether an item to be trashed, or one below it, changed in the index after the inputs were
// read: another caller's pull may have brought it in between, and the pass's own pull, joining
// or following that one, then reports nothing of it.
bool changedSinceInputs(LocalIndex& index, const PassState& state) {
  for (const CloudTrash& trash : state.cloudTrashes) {
    const std::string& id = trash.remote.item.id;
    const auto item = index.item(id);
    if (!item || item->seq > state.feedSeq) return true;
    if (!item->isFolder) continue;
    for (const IndexedPath& below : index.checkedDescendants(id)) {
      if (below.item.seq > state.feedSeq) return true;
    }
  }
  return false;
}

// The guards between the decisions and the cloud trash; true when the collected trashes may go.
bool mayTrashInCloud(SyncEngine& engine, PassState& state, std::stop_token stop) {
  const auto& service = engine.service();
  const MissingFiles missing = missingFiles(state);
  if (missing.brakes() && !engine.deletionsConfirmed(state.root.id)) {
    logger().error("held back the cloud deletions of a sync root: " +
                   std::to_string(missing.missing) + " of " + std::to_string(missing.total) +
                   " synced files are missing on disk");
    state.pendingRows.push_back(
        {state.root.localPath, PathStatus::error, state.root.remoteFolderId});
    state.notices.push_back(massDeletionNotice(missing.missing, state.root.localPath));
    return false;
  }
  // The index may lag behind another device's edit of an item this device deleted, and the
  // server's trash takes whatever version is current: the edit would go with it.
  std::vector<Change> changes;
  bool pulled = true;
  failingAlone(
      stop, [&] { changes = service->feed()->sync(stop); },
      [&](const std::string& message) {
        logger().error("held back the cloud deletions of a sync root: the change feed failed: " +
                       message);
        pulled = false;
      });
  if (!pulled) return false;
  std::set<std::string> changed;
  for (const Change& change : changes) {
    if (change.entityType == EntityType::file || change.entityType == EntityType::folder) {
      changed.insert(change.entityId);
    }
  }
  if (touchesCloudTrashes(*service->index(), state, changed) ||
      changedSinceInputs(*service->index(), state)) {
    logger().info("held back the cloud deletions of a sync root: the cloud changed below them");
    state.rerun = true;
    return false;
  }
  return true;
}

// Where the pass's status rows and notification go once the decisions are made.
void finish(SyncEngine& engine, PassState& state) {
  // What the scan left out is shown until it is resolved: an error row, a notice each.
  for (const ScanProblem& problem : state.scan.problems) {
    state.pendingRows.push_back({state.root.path(problem.rel), PathStatus::error, std::nullopt});
    state.notices.push_back(problem.message);
  }
  engine.setRootProblems(state.root, state.scan.problems);
  StatusDatabase& status = *engine.statusDatabase();
  status.set(PathStatus::synced, state.root.localPath, state.root.remoteFolderId);
  status.setMany(state.pendingRows);
  StatusDatabase::postChanged(engine.notifications());
  engine.setRootNotices(state.root.id, std::move(state.notices));
  if (state.scan.settling) {
    engine.scheduleReconcile(state.root.id, engine.settleInterval());
  }
}

}  // namespace

bool sameDirectory(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::vector<std::string> implicitExclusions(const SyncRoot& root,
                                            const std::vector<std::filesystem::path>& folders) {
  struct stat rootStat {};
  if (::stat(root.localPath.c_str(), &rootStat) != 0) return {};
  std::vector<std::string> keys;
  for (const fs::path& folder : folders) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(folder, error);
    if (error) continue;
    // Up from the folder until a directory is the root's, by device and inode: the root's path
    // and the folder's may be spelled through different links.
    std::vector<std::string> names;
    for (fs::path at = real;; at = at.parent_path()) {
      struct stat atStat {};
      if (::stat(at.c_str(), &atStat) == 0 && atStat.st_dev == rootStat.st_dev &&
          atStat.st_ino == rootStat.st_ino) {
        if (names.empty()) break;  // the root itself: nothing of it is left out
        std::string rel;
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
          if (!rel.empty()) rel += "/";
          rel += *name;
        }
        keys.push_back(SyncRoot::key(rel));
        break;
      }
      if (at == at.parent_path() || at.filename().empty()) break;
      names.push_back(at.filename().string());
    }
  }
  return keys;
}

std::string diskRelativePath(const PassState& state, const std::string& cloudRelativePath) {
  const std::string parent = parentOf(cloudRelativePath);
  if (parent.empty()) return cloudRelativePath;
  const std::string name = cloudRelativePath.substr(parent.size() + 1);
  // The deepest leading folder that exists on disk gives the spelling of every folder above it
  // as well; the components below it keep their cloud spelling.
  for (std::string prefix = parent; !prefix.empty(); prefix = parentOf(prefix)) {
    const std::string key = SyncRoot::key(prefix);
    std::optional<std::string> onDisk;
    if (const auto entry = state.scan.entries.find(key);
        entry != state.scan.entries.end() && entry->second.stat.isDirectory) {
      onDisk = entry->second.rel;
    } else if (const auto made = state.madeDirectories.find(key);
               made != state.madeDirectories.end()) {
      onDisk = made->second;
    }
    if (onDisk) return *onDisk + cloudRelativePath.substr(prefix.size());
  }
  return cloudRelativePath;
}

bool reconcile(SyncEngine& engine, const SyncRoot& root, std::stop_token stop) {
  const auto& service = engine.service();
  auto masterKey = service->vault()->masterKey();
  if (!masterKey) throw APIError::notSignedIn();
  if (!rootIsInPlace(engine, root)) {
    engine.setLastError("Sync folder " + root.localPath + " is missing");
    return false;
  }

  const std::vector<std::string> privateKeys = implicitExclusions(root, engine.privateFolders());
  ScanOptions options;
  options.settleInterval = engine.settleInterval();
  options.now = engine.clock()->now().secondsSince1970;
  options.implicitExclusions = privateKeys;
  options.calls = engine.scanCalls();
  options.unreadable = engine.unreadableFiles(root);
  PassState state{.root = root, .masterKey = std::move(*masterKey)};
  // The queue and the index are read before the disk: a transfer that ends in between is then
  // still seen as a transfer, or its file is on disk as well as in its base. Read the other way
  // round, a download that ended after the walk left a base without its file, which reads as a
  // file deleted on disk, and an upload's new base without its cloud item reads as a file
  // deleted in the cloud.
  state.feedSeq = service->index()->lastSeq();
  readInputs(engine, state, privateKeys);
  state.scan = scanLocal(root, options);

  // A cloud folder gone from the index while bases remain: a pass would take every synced
  // file for one deleted in the cloud.
  const auto folder = service->index()->item(root.remoteFolderId);
  if ((!folder || folder->deletedAt) && !state.bases.empty()) {
    engine.setLastError("Cloud folder for " + root.localPath + " is missing");
    return false;
  }

  if (moveInCloud(engine, state, stop)) return true;
  if (moveOnDisk(engine, state)) return true;

  // Every key of the three views once, held back ones left out. The keys stay in their maps,
  // which the decisions do not change.
  std::vector<const std::string*> keys;
  keys.reserve(state.scan.entries.size() + state.remote.size() + state.bases.size());
  for (const auto& [key, entry] : state.scan.entries) keys.push_back(&key);
  for (const auto& [key, entry] : state.remote) {
    if (!state.scan.entries.contains(key)) keys.push_back(&key);
  }
  for (const auto& [key, entry] : state.bases) {
    if (!state.scan.entries.contains(key) && !state.remote.contains(key)) keys.push_back(&key);
  }
  std::erase_if(keys, [&](const std::string* key) { return state.scan.heldBack.contains(*key); });
  sortShallowerFirst(keys, [](const std::string* key) -> const std::string& { return *key; });

  PathDecisions decisions(engine, state);
  for (const std::string* key : keys) {
    if (stop.stop_requested()) throw CancellationError();
    atKey(decisions, *key, stop, [&] { decisions.visit(*key); });
  }
  // A confirmation of deletions covers those it was given for: once they are done, or nothing
  // is left to delete, it is used up, and a later mass deletion brakes again.
  if (state.cloudTrashes.empty()) {
    engine.clearDeletionConfirmation(root.id);
  } else if (mayTrashInCloud(engine, state, stop)) {
    for (const CloudTrash& trash : state.cloudTrashes) {
      if (stop.stop_requested()) throw CancellationError();
      atKey(decisions, trash.key, stop, [&] { decisions.trashInCloud(trash); });
    }
    engine.clearDeletionConfirmation(root.id);
  }
  finish(engine, state);
  return state.rerun;
}

bool MissingFiles::brakes() const {
  return total > 0 && (missing == total || (total > kMassDeletionFiles && missing * 2 > total));
}

MissingFiles missingFiles(const PassState& state) {
  const LocalScan& scan = state.scan;
  // A withheld text covers the key it names, and everything below a folder's text ("d/").
  const auto withheld = [&scan](const std::string& key) {
    return std::any_of(scan.withheld.begin(), scan.withheld.end(), [&key](const std::string& text) {
      if (text == key || (text.starts_with('/') && std::string_view(text).substr(1) == key)) {
        return true;
      }
      return text.size() > 1 && text.ends_with('/') && key.starts_with(text);
    });
  };
  MissingFiles files;
  for (const auto& [key, base] : state.bases) {
    if (base.isFolder || state.root.isExcluded(key)) continue;
    ++files.total;
    if (!scan.entries.contains(key) && !scan.heldBack.contains(key) && !withheld(key)) {
      ++files.missing;
    }
  }
  return files;
}

std::string massDeletionNotice(std::size_t missing, const std::string& folder) {
  return std::to_string(missing) + " files of " + folder +
         " are no longer on this computer; nothing was deleted in the cloud";
}

}  // namespace tw
