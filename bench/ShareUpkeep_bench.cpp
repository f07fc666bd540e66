// Share upkeep: `maintain` with 1,000 changed files of a shared folder that holds 10,000 entries
// (the folder, 99 subfolders of 100 files each), over a real local index and an in-memory server
// that keeps the share's entries, so that the client's own work is what is measured. Each
// round builds a fresh manager (empty entry cache, so the entries are read once) and is timed
// against the raw sealing work of the same round: one sealLinkMeta and one wrapLinkKey per
// changed file. Prints the local-index queries per changed id and the ratio of the fastest raw
// round to the fastest maintain round (1.0 would mean no cost beyond the sealing).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/foundation/TWConfiguration.h"
#include "core/foundation/URL.h"
#include "core/foundation/UUID.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/keychain/KeychainStore.h"
#include "core/sharing/ShareManager.h"
#include "crypto/B64.h"
#include "crypto/CryptoContext.h"
#include "crypto/EntryMeta.h"
#include "crypto/LinkKey.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"

namespace {

using namespace tw;

// The counts behind the link's size: 99 subfolders of 100 files give 9,900 files, and with the
// subfolders and the shared folder itself 1 + 99 + 9,900 = 10,000 entries.
constexpr int kSubfolders = 99;
constexpr int kFilesPerFolder = 100;
// Must not exceed the number of files. The stride between picked files is an integer division,
// 9,900 / 1,000 = 9; with fewer files than changes it would be 0 and the picking loop would insert
// the same id forever.
constexpr std::size_t kChanged = 1000;
constexpr int kRounds = 5;

// The share endpoints the upkeep uses, in memory.
class MemoryShareServer final : public ShareAPI {
 public:
  explicit MemoryShareServer(ShareDetail detail) : detail_(std::move(detail)) {}

  // Answers with a copy of the entries given at construction. Updates go to a separate map and
  // don't show up here.
  ShareDetail share(const std::string&, std::stop_token) override { return detail_; }
  void updateShareEntries(const std::string&, const std::vector<ShareEntry>& upsert,
                          const std::vector<std::string>& deleteEntryIds,
                          std::stop_token) override {
    // Upserts come before deletions, so an id in both lists ends up absent. A repeated upsert
    // keeps the last entry, and deleting an unknown id does nothing.
    for (const auto& entry : upsert) byEntryId_[entry.entryId] = entry;
    for (const auto& id : deleteEntryIds) byEntryId_.erase(id);
  }
  // The endpoints from here on throw instead of returning an invented answer, so the upkeep has to
  // get what it needs about folders and files from the local index.
  RemoteFolder folder(const std::string&, std::stop_token) override { throw unused(); }
  RemoteFile file(const std::string&, std::stop_token) override { throw unused(); }
  FolderChildren allChildren(const std::string&, std::stop_token) override { throw unused(); }
  Share createShare(const CreateShareRequest&, std::stop_token) override { throw unused(); }
  std::vector<Share> shares(std::stop_token) override { throw unused(); }
  Share updateShare(const std::string&, const std::optional<Date>&, std::stop_token) override {
    throw unused();
  }
  void revokeShare(const std::string&, std::stop_token) override { throw unused(); }

 private:
  static std::logic_error unused() { return std::logic_error("not used by the upkeep"); }

  const ShareDetail detail_;
  std::map<std::string, ShareEntry> byEntryId_;
};

// Counts every call into the local index.
class CountingIndex final : public ShareIndex {
 public:
  // Wraps an index that outlives the round: the rounds share one database, while each wrapper
  // starts its own count at zero.
  explicit CountingIndex(std::shared_ptr<LocalIndex> index) : inner_(std::move(index)) {}
  std::optional<IndexItem> item(std::string_view id) override {
    ++queries;
    return inner_.item(id);
  }
  void saveShareKey(std::string_view shareId, std::string_view entityId,
                    const Bytes& sealed) override {
    ++queries;
    inner_.saveShareKey(shareId, entityId, sealed);
  }
  std::vector<LocalIndex::ShareKey> shareKeys() override {
    ++queries;
    return inner_.shareKeys();
  }
  void removeShareKey(std::string_view shareId) override {
    ++queries;
    inner_.removeShareKey(shareId);
  }
  void log(std::string_view kind, std::string_view title, const std::optional<std::string>& detail,
           bool isError) override {
    ++queries;
    inner_.log(kind, title, detail, isError);
  }

  // Counts calls, not SQL statements, and counts a call before it is forwarded, so one that throws
  // is included. It is a plain integer and needs calls to come from one thread at a time.
  std::int64_t queries = 0;

 private:
  LocalIndexShares inner_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const auto directory =
      std::filesystem::temp_directory_path() / ("share-upkeep-bench-" + randomUUIDString());
  std::filesystem::create_directories(directory);
  {
    const MasterKey mk = MasterKey::generate();
    auto keychain = KeychainStore::inMemory();
    // The vault handed to the manager sits on this keychain, so it has to hold the same master key
    // that seals the metadata and the stored share key below.
    keychain->saveMasterKey(mk);
    auto vault = std::make_shared<KeyVault>(keychain);
    auto index = std::make_shared<LocalIndex>(directory / "index.sqlite");

    // The tree in the index and the link's entries on the server.
    const LinkKey linkKey = LinkKey::generate();
    const SecretBytes entryKey = linkKey.bytes();
    ShareDetail detail;
    detail.share.id = randomUUIDString();
    // Adds the link entry for an indexed item and returns its new entry id, which the children
    // need as their parent. Parents therefore have to be added before their children. The metadata
    // is random bytes, not something sealed with the link's key.
    const auto addEntry = [&](const IndexItem& item, const std::optional<std::string>& parent) {
      ShareEntry entry;
      entry.entryId = randomUUIDString();
      entry.entityType = item.isFolder ? "folder" : "file";
      entry.entityId = item.id;
      entry.parentEntryId = parent;
      entry.metaEnc = TWCrypto::randomBytes(64);
      detail.entries.push_back(entry);
      return entry.entryId;
    };
    RemoteFolder root;
    root.id = randomUUIDString();
    // The root goes into the index only. The link starts one level down, at the shared folder,
    // whose entry has no parent.
    index->apply(root, mk);
    RemoteFolder shared;
    shared.id = randomUUIDString();
    shared.parentId = root.id;
    shared.metaEnc = mk.sealMeta(FolderMeta("Shared"));
    const std::string sharedEntry = addEntry(index->apply(shared, mk), std::nullopt);
    std::vector<std::string> files;
    for (int f = 0; f < kSubfolders; ++f) {
      RemoteFolder sub;
      sub.id = randomUUIDString();
      sub.parentId = shared.id;
      sub.metaEnc = mk.sealMeta(FolderMeta("Folder " + std::to_string(f)));
      const std::string subEntry = addEntry(index->apply(sub, mk), sharedEntry);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string name = "file " + std::to_string(f) + "-" + std::to_string(i) + ".txt";
        RemoteFile file;
        file.id = randomUUIDString();
        file.folderId = sub.id;
        // No file content exists: the hash is taken from the name, and the blob id and the file
        // key are random.
        file.metaEnc = mk.sealMeta(
            FileMeta(name, "text/plain", 100, hexString(TWCrypto::sha256(viewOf(name)))));
        file.blobId = hexString(TWCrypto::randomBytes(32));
        file.encryptedSize = 116;
        file.chunkCount = 1;
        file.wrappedFileKey = mk.wrapFileKey(TWCrypto::randomBytes(32));
        file.version = 1;
        addEntry(index->apply(file, mk), subEntry);
        files.push_back(file.id);
      }
    }
    ShareManager::LocalShareKey key{"token", linkKey.bytes(), entryKey, shared.id, "folder"};
    // Written straight to the index, so it isn't counted as a query. The record is sealed with the
    // master key and has to be stored before the first round.
    index->saveShareKey(
        detail.share.id, shared.id,
        TWCrypto::seal(mk.bytes(), viewOf(key.serialized()), CryptoContext::localShareKey));

    // Spread evenly, so that the changes reach every subfolder.
    std::set<std::string> changed;
    const std::size_t stride = files.size() / kChanged;
    for (std::size_t i = 0; i < files.size() && changed.size() < kChanged; i += stride) {
      changed.insert(files[i]);
    }
    std::vector<IndexItem> items;
    // Read before any timing and past the counting wrapper, so these lookups affect neither the
    // query count nor the raw figure. The dereference relies on each id having been applied to the
    // index above.
    for (const auto& id : changed) items.push_back(*index->item(id));

    const TWConfiguration configuration(*URL::parse("http://127.0.0.1:8787"), std::nullopt,
                                        std::nullopt, "group.bench");
    const SecretBytes fileKey(32, 0x5a);
    // Start values in seconds, far above a real round, so the first round replaces them. The two
    // minimums are kept independently and may come from different rounds.
    double fastestMaintain = 1e9;
    double fastestRaw = 1e9;
    std::int64_t queries = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto counting = std::make_shared<CountingIndex>(index);
      // The server copies the whole entry list here, before the clock starts. Each round gets its
      // own server, so updates sent in one round don't carry over to the next.
      ShareManager manager(std::make_shared<MemoryShareServer>(detail), counting, vault,
                           configuration);
      auto start = std::chrono::steady_clock::now();
      manager.maintain(changed);
      fastestMaintain = std::min(fastestMaintain, secondsSince(start));
      // Overwritten each round: the figure printed is the last round's, not a sum.
      queries = counting->queries;

      start = std::chrono::steady_clock::now();
      for (const IndexItem& item : items) {
        // Only file ids were picked, so the file metadata is expected to be present.
        const Bytes sealed = sealLinkMeta(entryKey, EntryMeta::file(*item.fileMeta()));
        const Bytes wrapped = wrapLinkKey(entryKey, fileKey);
        // An empty result ends the program with status 1 before any figure is printed.
        if (sealed.empty() || wrapped.empty()) return 1;
      }
      fastestRaw = std::min(fastestRaw, secondsSince(start));
    }
    std::printf(
        "maintain of %zu changed ids in a link of %zu entries: %.1f ms, raw sealing %.1f "
        "ms, %lld index queries\n",
        changed.size(), detail.entries.size(), fastestMaintain * 1e3, fastestRaw * 1e3,
        static_cast<long long>(queries));
    // For example, 2,000 calls for 1,000 changed ids would print 2.000.
    std::printf("ratio share_upkeep_index_queries_per_changed_id %.3f\n",
                static_cast<double>(queries) / static_cast<double>(changed.size()));
    // Higher is better: 5 ms of raw sealing against a 20 ms maintain would print 0.250.
    std::printf("ratio share_upkeep_raw_sealing_vs_maintain %.3f\n", fastestRaw / fastestMaintain);
  }
  // The block above has ended, so its references to the index are released before the database's
  // directory is deleted.
  std::filesystem::remove_all(directory);
  return 0;
}
