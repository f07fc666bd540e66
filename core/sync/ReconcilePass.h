#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/index/IndexItem.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/index/TransferRecord.h"
#include "core/sync/LocalScan.h"
#include "core/sync/SyncRoot.h"
#include "crypto/MasterKey.h"

namespace tw {

class SyncEngine;

// A cloud item that the decisions of a pass would move to the cloud trash: the key, the item as
// the index held it, and its path on disk.
struct CloudTrash {
  std::string key;
  IndexedPath remote;
  std::string itemPath;
};

// The working sets of one reconcile pass: what the scan and the inputs gave, and what the
// per-path decisions fill. They live only while the pass runs. Every map is keyed by path key
// (`SyncRoot::key` of the path relative to the root).
struct PassState {
  SyncRoot root;  // a copy; the pass never changes it
  MasterKey masterKey;
  LocalScan scan{};
  std::unordered_map<std::string, IndexedPath> remote{};
  std::unordered_map<std::string, std::string> remoteKeyById{};
  std::unordered_map<std::string, LocalIndex::BaseEntry> bases{};
  std::unordered_map<std::string, TransferRecord::State> transfers{};
  // The change feed's position in the index when the inputs were read: an item with a later
  // sequence number changed after them.
  std::int64_t feedSeq = 0;

  // Filled by the decisions.
  std::unordered_map<std::string, std::string> createdFolders{};  // key → cloud folder id
  // Folders this pass made on disk: key → relative path as spelled there.
  std::unordered_map<std::string, std::string> madeDirectories{};
  // Keys whose whole subtree has been dealt with, or is left alone after a failure at the key.
  std::set<std::string> handledFolders{};
  // What goes to the cloud trash, in the order decided. Nothing is sent while the pass decides:
  // its end sends all of them, or none while a guard holds them back.
  std::vector<CloudTrash> cloudTrashes{};
  std::vector<StatusDatabase::Entry> pendingRows{};
  // What this pass leaves waiting for the user, one sentence each; the root's status shows them.
  std::vector<std::string> notices{};
  bool rerun = false;
};

// One reconcile pass of `root`: the engine's pass. True when the root needs another pass at
// once. Throws APIError::notSignedIn without a master key, CancellationError once `stop` is
// requested, and what ends a pass wherever it happens: a retryable APIError and one that ends
// the session. Any other failure at one key becomes that key's error row and a "Sync error"
// activity row, and the pass goes on with the next key (not below the key when it is a folder).
//
// Nothing goes to the cloud trash before every key is decided, and then only past two guards:
// - the mass-deletion brake: when every file the root's bases hold is missing on disk (at least
//   one), or more than half of them in a root of over `kMassDeletionFiles` files, nothing is
//   trashed in the cloud, the root's folder gets an error row and the root a notice, until the
//   files come back or the host confirms with `SyncEngine::confirmDeletions`;
// - the stale-delete guard: the change feed is pulled once, and when that pull changed an item
//   to be trashed or anything below one (an edit this device had not seen), nothing is trashed
//   and the root runs again, so that the edit comes down instead.
bool reconcile(SyncEngine& engine, const SyncRoot& root, std::stop_token stop);

// Roots over this many files brake when more than half of them are missing, smaller ones only
// when all are.
inline constexpr std::size_t kMassDeletionFiles = 500;

// The files of `state.bases` that the scan found neither on disk nor held back or withheld, of
// those it could have seen (excluded keys are not counted); and how many files the bases hold.
struct MissingFiles {
  std::size_t missing = 0;
  std::size_t total = 0;
  // Whether so many are missing that nothing may be trashed in the cloud unconfirmed.
  bool brakes() const;
};
MissingFiles missingFiles(const PassState& state);

// The text of the root's notice while the brake holds its deletions back.
std::string massDeletionNotice(std::size_t missing, const std::string& folder);

// The relative path to write at for a path built from cloud names: every leading component
// that already exists on disk under another spelling of the same key (a local entry, or a
// folder made earlier in this pass) takes the disk's spelling.
std::string diskRelativePath(const PassState& state, const std::string& cloudRelativePath);

// Whether two paths name the same directory (device and inode, links followed); false when
// either cannot be stat'ed.
bool sameDirectory(const std::filesystem::path& a, const std::filesystem::path& b);

// The key-form relative paths of those of `folders` that lie inside the root, found by device
// and inode, so that the spellings of the root's and the folders' paths do not matter. A
// folder that is the root itself or lies outside it gives nothing.
std::vector<std::string> implicitExclusions(const SyncRoot& root,
                                            const std::vector<std::filesystem::path>& folders);

// The per-path decisions of one pass, visited key by key in the pass's order (depth, then byte
// order of the keys). Building it indexes the working sets once for the subtree tests.
class PathDecisions {
 public:
  PathDecisions(SyncEngine& engine, PassState& state);
  ~PathDecisions();
  PathDecisions(const PathDecisions&) = delete;
  PathDecisions& operator=(const PathDecisions&) = delete;

  // Decides and acts for `key`; a cloud trash it only adds to `cloudTrashes`. Throws what
  // failed.
  void visit(const std::string& key);
  // Moves one decided item to the cloud trash and forgets its bases and status rows. Throws
  // what failed.
  void trashInCloud(const CloudTrash& trash);
  // A failure at `key`: its error row and a "Sync error" activity row naming it; nothing below
  // the key is visited after it.
  void fail(const std::string& key, const std::string& message);

 private:
  struct Indexes;
  // The three views of the key being visited; each may be absent.
  struct Visit {
    const std::string& key;
    const LocalEntry* local;
    const IndexedPath* remote;
    const LocalIndex::BaseEntry* base;
    std::string relPath;  // the disk's spelling of the path, else the cloud's, else the key
  };

  bool belowHandledFolder(const std::string& key) const;
  Visit viewOf(const std::string& key) const;
  void visitWithoutLocal(const Visit& v);
  void visitWithoutRemote(const Visit& v);
  void visitWithoutBase(const Visit& v);
  void visitWithAll(const Visit& v);

  void appendRow(const Visit& v, PathStatus status, const std::optional<std::string>& itemId);
  std::string itemPath(std::string_view relPath) const;
  // Whether the local file's digest equals the cloud item's (both absent counts as equal).
  bool sameContent(const Visit& v) const;
  LocalIndex::BaseEntry fileBase(const Visit& v) const;
  // The cloud folder a new local item goes into; none while its parent is not in the cloud.
  std::optional<std::string> parentFolderId(const std::string& key) const;
  // Runs a write below the root; when a link or a file stands on its way, the key gets an error
  // row instead and false is returned.
  bool contained(const Visit& v, const std::function<void()>& write);

  void forget(const Visit& v);
  void bind(const Visit& v, const LocalIndex::BaseEntry& base);
  void download(const Visit& v, const std::string& relPath,
                const std::optional<LocalStat>& guardLocal, PathStatus status);
  void upload(const Visit& v, PathStatus status);
  void trashLocal(const Visit& v);
  void trashRemote(const Visit& v);
  void createRemoteFolder(const Visit& v, const std::string& parentId);
  void makeLocalFolder(const Visit& v);
  void moveAside(const Visit& v, bool forgetSubtree);
  void restoreAndUpload(const Visit& v);
  // Moves the local item aside under its conflict-copy name, numbered while that is taken.
  void makeConflictedCopy(const std::string& relPath);
  // Queues the upload of the local file at `relPath`, as a new version of `existing` when given.
  // A new file whose name the cloud spells otherwise (white space around it is trimmed) first
  // takes that spelling on disk, with an activity row saying why. Returns the path uploaded.
  std::string enqueueUpload(const std::string& relPath, const std::string& folderId,
                            const IndexItem* existing, std::optional<std::int64_t> baseVersion);

  SyncEngine& engine_;
  PassState& state_;
  std::unique_ptr<Indexes> indexes_;
};

}  // namespace tw
