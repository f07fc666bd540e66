/*
 * Decides what a reconcile pass does with one key, from up to three views of it: the local scan,
 * the remote index and the base kept from the last sync. The visit method branches on which of
 * these exist, and the branches act through the transfer queue, the index and the rooted file
 * system, collecting status rows in the pass state. Cloud deletions are only gathered there;
 * trashInCloud carries one out. A folder settled as a whole enters handledFolders, which makes
 * later visits skip what is below it, so a folder must be visited before its contents. Setting
 * rerun leaves the rest to another pass.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/BestEffort.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/Log.h"
#include "core/foundation/Naming.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/service/TarnwellService.h"
#include "core/sync/ReconcilePass.h"
#include "core/sync/RootedFileSystem.h"
#include "core/sync/SyncEngine.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/DownloadPlacement.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"
#include "crypto/ChunkCrypto.h"

namespace tw {

namespace {

// A function-local static is built on first use, so it does not depend on the order in which files
// initialise their globals.
const Logger& logger() {
  static const Logger instance("sync");
  return instance;
}

// Keys in byte order, for "is any of them below K" in one binary search: every key below K
// begins with K + "/", and those keys form one run of the sorted vector. The texts stay in the
// pass's working sets, which outlive it.
class SortedKeys {
 public:
  void add(std::string_view key) { keys_.push_back(key); }
  // Must run after the last add and before the first search, because lower_bound needs sorted
  // input.
  void seal() { std::sort(keys_.begin(), keys_.end()); }

  // For key a/b among a/b, a/b-x and a/b/c, the search for a/b/ passes the first two and stops at
  // a/b/c, so the answer is true. The slash keeps a sibling such as a/bc from counting, and the
  // key itself does not count either.
  bool anyBelow(const std::string& key) const {
    const std::string prefix = key + "/";
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), std::string_view(prefix));
    return it != keys_.end() && it->starts_with(prefix);
  }

 private:
  std::vector<std::string_view> keys_;
};

// Gives a/b for a/b/c and an empty string for a top-level path, which callers take as the root
// itself.
std::string parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string leafOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& component : components) {
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

// Judges by size and modification time, so no file has to be read. The inode is passed as 0
// because it plays no part in the comparison.
bool localUnchanged(const LocalEntry& local, const LocalIndex::BaseEntry& base) {
  return local.stat.sameContent(LocalStat{
      .size = base.localSize, .mtime = base.localMtime, .inode = 0, .isDirectory = false});
}

// The id is needed beside the version: another item put at the same path could carry the same
// version number.
bool remoteUnchanged(const IndexItem& remote, const LocalIndex::BaseEntry& base) {
  return remote.version == base.version && remote.id == base.itemId;
}

// A folder has no version, size or digest to compare. The inode is kept because visitWithAll uses
// it to notice that another directory now stands at the path.
LocalIndex::BaseEntry folderBase(const std::string& key, const std::string& itemId,
                                 std::uint64_t inode) {
  return {.relPath = key,
          .itemId = itemId,
          .isFolder = true,
          .version = 0,
          .localSize = 0,
          .localMtime = 0,
          .inode = inode,
          .sha256 = std::nullopt};
}

}  // namespace

// What the subtree tests search, built once per pass from the working sets, which phase 2 reads
// but never changes. Each test is then one binary search instead of a scan of the whole set.
struct PathDecisions::Indexes {
  explicit Indexes(const PassState& state, std::shared_ptr<const platform::Trash> trash)
      : files(state.root.localPath, std::move(trash)) {
    for (const auto& key : state.scan.heldBack) heldBack.add(key);
    // Withheld content is written below every folder that holds it, so it reads as held back.
    for (const auto& text : state.scan.withheld) heldBack.add(text);
    for (const auto& [key, entry] : state.scan.entries) {
      local.add(key);
      // Folders are left out because their times change with their contents; a change below one
      // shows through the files themselves.
      if (entry.stat.isDirectory) continue;
      const auto base = state.bases.find(key);
      if (base == state.bases.end() || !localUnchanged(entry, base->second)) {
        changedLocalFiles.add(key);
      }
    }
    for (const auto& [key, remote] : state.remote) {
      const auto base = state.bases.find(key);
      // A folder's base stores version 0, so comparing versions would say nothing about it. Only a
      // missing base marks a remote folder as changed.
      if (base == state.bases.end() ||
          (!remote.item.isFolder && !remoteUnchanged(remote.item, base->second))) {
        changedRemote.add(key);
      }
    }
    for (const auto& key : state.root.excluded) excluded.add(key);
    heldBack.seal();
    local.seal();
    changedLocalFiles.seal();
    changedRemote.seal();
    excluded.seal();
  }

  SortedKeys heldBack;           // held-back keys and withheld texts
  SortedKeys local;              // every local entry
  SortedKeys changedLocalFiles;  // local files without a base or changed against it
  SortedKeys changedRemote;      // remote items without a base, and files changed against it
  SortedKeys excluded;           // the root's excluded entries
  // Every write below the root goes through here, so that no link leads a write outside it.
  const RootedFileSystem files;
};

// The indexes are filled here and hold views into the state's strings, so the scan, the remote
// items, the bases and the exclusions must be complete before construction and must stay in place
// afterwards.
PathDecisions::PathDecisions(SyncEngine& engine, PassState& state)
    : engine_(engine), state_(state), indexes_(std::make_unique<Indexes>(state, engine.trash())) {}

// Defined here because the unique_ptr needs the complete Indexes type to destroy it.
PathDecisions::~PathDecisions() = default;

// Looks up each ancestor from the outermost inwards: for a/b/c it tries a, then a/b, but not the
// key itself.
bool PathDecisions::belowHandledFolder(const std::string& key) const {
  if (state_.handledFolders.empty()) return false;
  for (std::size_t slash = key.find('/'); slash != std::string::npos;
       slash = key.find('/', slash + 1)) {
    if (state_.handledFolders.contains(key.substr(0, slash))) return true;
  }
  return false;
}

// The pointers lead into the pass's maps, with null for a side that lacks the key. A Visit is
// therefore good only while those entries stay in place.
PathDecisions::Visit PathDecisions::viewOf(const std::string& key) const {
  const auto findIn = [&key](const auto& map) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  Visit v{.key = key,
          .local = findIn(state_.scan.entries),
          .remote = findIn(state_.remote),
          .base = findIn(state_.bases),
          .relPath = {}};
  // The spelling found on disk comes first, then the cloud's path mapped to the local one. A key
  // that only has a base has no other spelling left, so the key stands in.
  v.relPath = v.local    ? v.local->rel
              : v.remote ? diskRelativePath(state_, v.remote->relativePath)
                         : key;
  return v;
}

void PathDecisions::visit(const std::string& key) {
  if (belowHandledFolder(key)) return;
  const Visit v = viewOf(key);
  const std::optional<std::string> remoteId =
      v.remote ? std::optional(v.remote->item.id) : std::nullopt;

  // A key with a transfer record gets only a row showing its progress. Deciding again here could
  // queue a second transfer for it.
  if (const auto transfer = state_.transfers.find(key); transfer != state_.transfers.end()) {
    const TransferRecord::State state = transfer->second;
    const PathStatus status = state == TransferRecord::State::running  ? PathStatus::syncing
                              : state == TransferRecord::State::failed ? PathStatus::error
                                                                       : PathStatus::queued;
    appendRow(v, status, remoteId);
    return;
  }
  // The order of these tests is what lets each branch dereference its pointers: visitWithoutRemote
  // can rely on a local entry, visitWithoutBase on both sides, and visitWithAll on all three.
  if (!v.local) {
    visitWithoutLocal(v);
  } else if (!v.remote) {
    visitWithoutRemote(v);
  } else if (!v.base) {
    visitWithoutBase(v);
  } else {
    visitWithAll(v);
  }
}

// With nothing local, a base tells a deletion from an arrival. Base and no remote means gone on
// both sides, remote and no base means new in the cloud, and both together mean deleted here since
// the last sync.
void PathDecisions::visitWithoutLocal(const Visit& v) {
  const IndexedPath* remote = v.remote;
  if (!remote) {
    if (v.base) forget(v);
    return;
  }
  const std::string& id = remote->item.id;
  if (!v.base) {
    if (remote->item.isFolder) {
      makeLocalFolder(v);
    } else {
      download(v, v.relPath, std::nullopt, PathStatus::queued);
    }
    return;
  }
  // An incomplete scan may have missed an item that exists. Taking its absence for a deletion
  // would move it to the cloud trash.
  if (state_.scan.incomplete) {
    appendRow(v, PathStatus::synced, id);
    return;
  }
  if (remote->item.isFolder) {
    // The folder stays in the cloud if anything below it still exists here, is held back or
    // excluded, or is new or changed in the cloud. A kept folder is not marked as handled, so the
    // keys below it are still decided one by one.
    const bool keep = indexes_->local.anyBelow(v.key) || indexes_->heldBack.anyBelow(v.key) ||
                      indexes_->changedRemote.anyBelow(v.key) || indexes_->excluded.anyBelow(v.key);
    if (!keep) trashRemote(v);
  } else if (remoteUnchanged(remote->item, *v.base)) {
    trashRemote(v);
  } else {
    // Deleted here but changed in the cloud: the change wins and the file comes back.
    download(v, v.relPath, std::nullopt, PathStatus::queued);
  }
}

void PathDecisions::visitWithoutRemote(const Visit& v) {
  const LocalEntry& local = *v.local;
  if (!v.base) {
    const std::optional<std::string> parentId = parentFolderId(v.key);
    // Neither this pass nor the cloud has a folder for the parent yet, so there is nowhere to
    // upload to; a later pass tries again.
    if (!parentId) {
      state_.rerun = true;
    } else if (local.stat.isDirectory) {
      createRemoteFolder(v, *parentId);
    } else {
      // Works on a copy because enqueueUpload may rename the file, and the row must carry the path
      // it ended up with.
      Visit uploaded = v;
      uploaded.relPath = enqueueUpload(local.rel, *parentId, nullptr, std::nullopt);
      appendRow(uploaded, PathStatus::queued, std::nullopt);
    }
    return;
  }
  if (local.stat.isDirectory) {
    const bool keep = indexes_->heldBack.anyBelow(v.key) ||
                      indexes_->changedLocalFiles.anyBelow(v.key) ||
                      indexes_->excluded.anyBelow(v.key);
    if (keep) {
      // The cloud folder is gone but something below would be lost: the next pass makes the
      // folder again in the cloud.
      engine_.service()->index()->removeBase(state_.root.id, v.key, false);
      state_.rerun = true;
    } else {
      // Nothing below would be lost, so the cloud's deletion is carried out on the whole local
      // folder at once.
      trashLocal(v);
    }
  } else if (localUnchanged(local, *v.base)) {
    trashLocal(v);
  } else {
    // Deleted in the cloud but edited here: the edit wins.
    restoreAndUpload(v);
  }
}

// Both sides exist but were never paired. Equal folders or files are bound without a transfer, and
// any other pair is a conflict.
void PathDecisions::visitWithoutBase(const Visit& v) {
  const LocalEntry& local = *v.local;
  const IndexItem& item = v.remote->item;
  if (local.stat.isDirectory && item.isFolder) {
    // The sizes are compared before sameContent so that a file is hashed only when its contents
    // could be equal.
    bind(v, folderBase(v.key, item.id, local.stat.inode));
  } else if (!local.stat.isDirectory && !item.isFolder && local.stat.size == item.size &&
             sameContent(v)) {
    bind(v, fileBase(v));
  } else if (local.stat.isDirectory != item.isFolder) {
    moveAside(v, false);
  } else {
    // No guard is passed, as there is no earlier synced state of the local file to hold it to.
    download(v, local.rel, std::nullopt, PathStatus::conflict);
  }
}

void PathDecisions::visitWithAll(const Visit& v) {
  const LocalEntry& local = *v.local;
  const IndexItem& item = v.remote->item;
  const LocalIndex::BaseEntry& base = *v.base;
  // The bases below describe a tree that no longer fits the path, so the whole subtree is
  // forgotten along with this key.
  if (local.stat.isDirectory != item.isFolder) {
    moveAside(v, true);
  } else if (item.isFolder) {
    // A new id or inode means that one side replaced the folder. Binding again refreshes the base,
    // with no transfer needed.
    if (item.id == base.itemId && local.stat.inode == base.inode) {
      appendRow(v, PathStatus::synced, item.id);
    } else {
      bind(v, folderBase(v.key, item.id, local.stat.inode));
    }
  } else {
    // With a base of size 10 and version 3, a local size of 12 alone leads to an upload and a
    // remote version of 4 alone to a download. If both changed, the contents are hashed: equal
    // files are bound, and different ones are uploaded as a conflict.
    const bool localSame = localUnchanged(local, base);
    const bool remoteSame = remoteUnchanged(item, base);
    if (localSame && remoteSame) {
      // A conflict copy at rest keeps its conflict status for as long as its name marks it as one.
      appendRow(v, Naming::isConflictCopy(item.name) ? PathStatus::conflict : PathStatus::synced,
                item.id);
    } else if (localSame) {
      // The scanned state goes along as the guard, since replacing the file is right only while it
      // still looks like that.
      download(v, local.rel, local.stat, PathStatus::queued);
    } else if (remoteSame) {
      upload(v, PathStatus::queued);
    } else if (sameContent(v)) {
      bind(v, fileBase(v));
    } else {
      upload(v, PathStatus::conflict);
    }
  }
}

// Rows are only gathered in the pass state here; nothing is written to the status database.
void PathDecisions::appendRow(const Visit& v, PathStatus status,
                              const std::optional<std::string>& itemId) {
  state_.pendingRows.push_back({.path = itemPath(v.relPath), .state = status, .itemId = itemId});
}

std::string PathDecisions::itemPath(std::string_view relPath) const {
  return state_.root.localPath + "/" + std::string(relPath);
}

// Reads the whole local file, so callers ask only once the cheaper checks on size, time and
// version cannot settle the matter.
bool PathDecisions::sameContent(const Visit& v) const {
  std::optional<std::string> digest;
  bestEffort(logger(), "hashing a local file", [&] {
    digest = Hex::encode(
        ChunkCrypto::sha256OfFile(itemPath(v.local->rel), DownloadPlacement::kHashBufferSize).hash);
  });
  return digest == v.remote->item.sha256;
}

// The local fields come from the scan, not from a new stat. An edit made since then differs from
// this base and so shows up in the next pass.
LocalIndex::BaseEntry PathDecisions::fileBase(const Visit& v) const {
  const LocalEntry& local = *v.local;
  const IndexItem& item = v.remote->item;
  return {.relPath = v.key,
          .itemId = item.id,
          .isFolder = false,
          .version = item.version,
          .localSize = local.stat.size,
          .localMtime = local.stat.mtime,
          .inode = local.stat.inode,
          .sha256 = item.sha256};
}

// Folders created during this pass are looked up first, because they are not in the remote working
// set. For a/b.txt below a new folder a, the id comes from createdFolders.
std::optional<std::string> PathDecisions::parentFolderId(const std::string& key) const {
  const std::string parent = parentOf(key);
  if (parent.empty()) return state_.root.remoteFolderId;
  if (const auto created = state_.createdFolders.find(parent);
      created != state_.createdFolders.end()) {
    return created->second;
  }
  if (const auto remote = state_.remote.find(parent);
      remote != state_.remote.end() && remote->second.item.isFolder) {
    return remote->second.item.id;
  }
  return std::nullopt;
}

// Returns false once a path error has been turned into an error row, and the caller must then
// stop. Other exceptions pass through, so that the key fails as a whole.
bool PathDecisions::contained(const Visit& v, const std::function<void()>& write) {
  try {
    write();
    return true;
  } catch (const RootedPathError& error) {
    logger().info(std::string("left alone: ") + error.what());
    appendRow(v, PathStatus::error, v.remote ? std::optional(v.remote->item.id) : std::nullopt);
    return false;
  }
}

// The item is gone on both sides, so only its traces in the index and the status database remain
// to be removed.
void PathDecisions::forget(const Visit& v) {
  engine_.service()->index()->removeBase(state_.root.id, v.key, false);
  engine_.statusDatabase()->remove(itemPath(v.relPath), false);
}

void PathDecisions::bind(const Visit& v, const LocalIndex::BaseEntry& base) {
  engine_.service()->index()->setBase(state_.root.id, base);
  appendRow(v, PathStatus::synced, base.itemId);
}

void PathDecisions::download(const Visit& v, const std::string& relPath,
                             const std::optional<LocalStat>& guardLocal, PathStatus status) {
  const IndexItem& item = v.remote->item;
  // The queue would make missing parents itself, following any link on the way.
  const std::string parent = parentOf(relPath);
  // A top-level file has no parent to make, as the root itself is its folder.
  if (!parent.empty() && !contained(v, [&] { indexes_->files.createDirectories(parent); })) {
    return;
  }
  engine_.service()->queue()->enqueueDownload(
      DownloadJob(item.id, itemPath(relPath), TransferOrigin::sync(state_.root.id, relPath),
                  guardLocal, DownloadJob::Collision::conflictCopy),
      item.name, item.size);
  appendRow(v, status, item.id);
}

// The base's version is sent, not the cloud's current one. With base 3 and cloud 4 the upload
// still says 3, the version the local edit started from.
void PathDecisions::upload(const Visit& v, PathStatus status) {
  const IndexItem& item = v.remote->item;
  enqueueUpload(v.local->rel, item.parentId.value_or(state_.root.remoteFolderId), &item,
                v.base->version);
  appendRow(v, status, item.id);
}

void PathDecisions::trashLocal(const Visit& v) {
  const bool folder = v.local->stat.isDirectory;
  const std::string path = itemPath(v.relPath);
  // Registered before the move because the event may arrive as soon as the item leaves. If the
  // move fails the item is still there, and isOwnWrite then answers false.
  engine_.ownWrites().registerRemoval(path);
  // A Trash that cannot take the item (no space, its folder a file) throws: the key fails and
  // keeps its base, so the next pass tries again instead of taking the item for a new one.
  if (!contained(v, [&] { indexes_->files.moveToTrash(v.local->rel); })) return;
  engine_.service()->index()->removeBase(state_.root.id, v.key, folder);
  // The contents left together with the folder, so the keys below need no decision of their own.
  if (folder) state_.handledFolders.insert(v.key);
  engine_.statusDatabase()->remove(path, folder);
}

void PathDecisions::trashRemote(const Visit& v) {
  // The keys below are settled with the folder, whether or not the guards let it go.
  if (v.remote->item.isFolder) state_.handledFolders.insert(v.key);
  // The entry holds copies of all that trashInCloud needs, so it does not depend on this Visit.
  state_.cloudTrashes.push_back({.key = v.key, .remote = *v.remote, .itemPath = itemPath(v.relPath)});
}

// The cloud call comes first: if it throws, the base and the status are untouched and the deletion
// can be decided again. The activity row comes last and is best effort, since the item has already
// been trashed by then.
void PathDecisions::trashInCloud(const CloudTrash& trash) {
  const IndexedPath& remote = trash.remote;
  const bool folder = remote.item.isFolder;
  engine_.service()->trash(remote.item);
  engine_.service()->index()->removeBase(state_.root.id, trash.key, folder);
  engine_.statusDatabase()->remove(trash.itemPath, true);
  bestEffort(logger(), "writing the activity row of a cloud trash", [&] {
    engine_.service()->index()->log("sync", "Moved to cloud trash", remote.relativePath, false);
  });
}

// Looks the key up afresh, as a failure can come from any step of its visit. The three views are
// all asked for the kind because some may be missing. A failed folder is marked as handled, so its
// contents are not worked on without it.
void PathDecisions::fail(const std::string& key, const std::string& message) {
  const Visit v = viewOf(key);
  logger().error("syncing " + v.relPath + " failed: " + message);
  appendRow(v, PathStatus::error, v.remote ? std::optional(v.remote->item.id) : std::nullopt);
  const bool folder = (v.local && v.local->stat.isDirectory) ||
                      (v.remote && v.remote->item.isFolder) || (v.base && v.base->isFolder);
  if (folder) state_.handledFolders.insert(key);
  bestEffort(logger(), "writing the activity row of a failed item", [&] {
    engine_.service()->index()->log("sync", "Sync error", v.relPath + ": " + message, true);
  });
}

void PathDecisions::createRemoteFolder(const Visit& v, const std::string& parentId) {
  const std::string name = leafOf(v.local->rel);
  const auto& service = engine_.service();
  std::string folderId;
  // Takes a folder of that name if the index already has one, so that running again after a
  // failure between creation and setBase does not make a second.
  if (const auto existing = service->index()->child(parentId, name);
      existing && existing->isFolder) {
    folderId = existing->id;
  } else {
    const IndexItem created = service->createFolder(name, parentId, randomUUIDString());
    folderId = created.id;
    // The cloud gave the folder another name than it has here, which another pass has to settle.
    if (created.name != name) state_.rerun = true;
  }
  // Lets parentFolderId place the keys below this folder within the same pass.
  state_.createdFolders[v.key] = folderId;
  service->index()->setBase(state_.root.id, folderBase(v.key, folderId, v.local->stat.inode));
  appendRow(v, PathStatus::synced, folderId);
}

void PathDecisions::makeLocalFolder(const Visit& v) {
  const IndexItem& item = v.remote->item;
  if (!contained(v, [&] { indexes_->files.createDirectories(v.relPath); })) return;
  const std::string path = itemPath(v.relPath);
  const std::optional<LocalStat> stat = LocalStat::of(path);
  state_.madeDirectories[v.key] = v.relPath;
  // If the directory has already vanished there is no inode to store, so neither a base nor an own
  // write is recorded.
  if (stat) {
    engine_.ownWrites().registerWrite(path, *stat);
    engine_.service()->index()->setBase(state_.root.id, folderBase(v.key, item.id, stat->inode));
  }
  appendRow(v, PathStatus::synced, item.id);
}

// Frees the path by renaming the local item; the cloud's item is not fetched here but in the pass
// that rerun asks for. By the time the bases are forgotten the move is done, so a failure there
// must not fail the key.
void PathDecisions::moveAside(const Visit& v, bool forgetSubtree) {
  if (!contained(v, [&] { makeConflictedCopy(v.local->rel); })) return;
  if (forgetSubtree) {
    bestEffort(logger(), "forgetting the base of a conflicted copy",
               [&] { engine_.service()->index()->removeBase(state_.root.id, v.key, true); });
  }
  state_.rerun = true;
}

// Tries to bring the cloud file back so that the local edit becomes a new version of it and not a
// separate file.
void PathDecisions::restoreAndUpload(const Visit& v) {
  const LocalIndex::BaseEntry& base = *v.base;
  const auto& service = engine_.service();
  std::optional<IndexItem> restored;
  bestEffort(logger(), "restoring a file deleted in the cloud", [&] {
    restored = service->index()->apply(service->api()->restoreFile(base.itemId), state_.masterKey);
  });
  if (restored) {
    const auto components =
        service->index()->pathComponents(restored->id, state_.root.remoteFolderId);
    // The restored file must sit at this key again. If the key is docs/a.txt and the file came
    // back as old/a.txt, uploading to it would change an item at another path.
    if (components && SyncRoot::key(joined(*components)) == v.key) {
      // Uses the version after the restore, as the one in the base may be out of date.
      enqueueUpload(v.local->rel, restored->parentId.value_or(state_.root.remoteFolderId),
                    &*restored, restored->version);
      appendRow(v, PathStatus::queued, base.itemId);
      return;
    }
  }
  // Purged, or back at another path: the next pass uploads the local file as a new one.
  service->index()->removeBase(state_.root.id, v.key, false);
  appendRow(v, PathStatus::queued, base.itemId);
  state_.rerun = true;
}

void PathDecisions::makeConflictedCopy(const std::string& relPath) {
  // The name holds the day (on the engine's clock), so a second conflict of one day finds it
  // taken.
  const std::string name = Naming::conflictCopyName(
      leafOf(relPath), engine_.service()->deviceName(), engine_.clock()->now());
  // The callback supplies numbered variants of the name for when the plain one is taken, with
  // kMaxConflictNumber as the limit.
  indexes_->files.moveToFreeName(
      relPath, name, [&name](std::int64_t n) { return Naming::numbered(name, n); },
      DownloadPlacement::kMaxConflictNumber);
}

// Returns the path the file has once queued, which differs from the one passed in after a
// respelling. A null existing item means a new file.
std::string PathDecisions::enqueueUpload(const std::string& localRelPath,
                                         const std::string& folderId, const IndexItem* existing,
                                         std::optional<std::int64_t> baseVersion) {
  std::string relPath = localRelPath;
  std::string fileName = leafOf(relPath);
  // Only a new file is respelled, for example from docs/ a.txt to docs/a.txt. An update goes to
  // the cloud item's own name, whatever the local spelling.
  if (const std::string cloudName = UploadJob::sanitizedName(fileName);
      !existing && cloudName != fileName) {
    // The cloud trims the name: the file takes that name here too, unless another file has it.
    const std::string parent = parentOf(relPath);
    const std::string respelled = parent.empty() ? cloudName : parent + "/" + cloudName;
    // A rename raises events for both paths. The old one is registered before the move, while the
    // new one has to wait until its state can be read.
    engine_.ownWrites().registerRemoval(itemPath(relPath));
    bool moved = false;
    bestEffort(logger(), "giving a file the cloud's spelling of its name",
               [&] { moved = indexes_->files.moveWithoutReplacing(relPath, respelled); });
    // If the name is taken or the move fails, the path and name stay as they were and the upload
    // goes ahead with them.
    if (moved) {
      if (const auto stat = LocalStat::of(itemPath(respelled))) {
        engine_.ownWrites().registerWrite(itemPath(respelled), *stat);
      }
      bestEffort(logger(), "writing the activity row of a respelled name", [&] {
        engine_.service()->index()->log("sync",
                                        "Renamed \"" + fileName + "\" to \"" + cloudName +
                                            "\": names cannot begin or end with a space",
                                        respelled, false);
      });
      relPath = respelled;
      fileName = cloudName;
    }
  }
  const std::string path = itemPath(relPath);
  // Read after the possible rename, so it describes the file at its final path. A file that has
  // vanished meanwhile is still queued, without a modification time.
  const std::optional<LocalStat> stat = LocalStat::of(path);
  const UploadJob job(UploadRequest{
      .sourcePath = path,
      .deleteSourceWhenDone = false,
      .folderId = folderId,
      .name = existing ? existing->name : fileName,
      .mime = Naming::mimeType(fileName),
      .mtime = stat ? std::optional(Date{stat->mtime}) : std::nullopt,
      .fileId = existing ? std::optional(existing->id) : std::nullopt,
      .baseVersion = baseVersion,
      // The key is the cloud item's, so this device did not rename it: another device may have.
      .keepsCloudName = existing != nullptr,
      .clientFileId = randomUUIDString(),
      .origin = TransferOrigin::sync(state_.root.id, relPath),
      .requiresUnmetered = false,
  });
  engine_.service()->queue()->enqueueUpload(job, randomUUIDString());
  return relPath;
}

}  // namespace tw
