#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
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

  // Filled by the decisions.
  std::unordered_map<std::string, std::string> createdFolders{};  // key → cloud folder id
  // Folders this pass made on disk: key → relative path as spelled there.
  std::unordered_map<std::string, std::string> madeDirectories{};
  std::set<std::string> handledFolders{};  // keys whose whole subtree has been dealt with
  std::vector<StatusDatabase::Entry> pendingRows{};
  bool rerun = false;
};

// One reconcile pass of `root`: the engine's pass. True when the root needs another pass at
// once. Throws APIError::notSignedIn without a master key, a retryable APIError of a local
// move, CancellationError once `stop` is requested, and what the decisions throw.
bool reconcile(SyncEngine& engine, const SyncRoot& root, std::stop_token stop);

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

  // Decides and acts for `key`; throws what ends the pass.
  void visit(const std::string& key);

 private:
  struct Indexes;
  SyncEngine& engine_;
  PassState& state_;
  std::unique_ptr<Indexes> indexes_;
};

}  // namespace tw
