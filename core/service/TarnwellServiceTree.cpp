// The facade's changes to the cloud tree on behalf of one item.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/BestEffort.h"
#include "core/foundation/Log.h"
#include "core/foundation/Naming.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "core/index/ChangeFeedClient.h"
#include "core/index/IndexItem.h"
#include "core/index/LocalIndex.h"
#include "core/service/TarnwellService.h"
#include "core/sharing/ShareManager.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/FolderFileBodies.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/EntryMeta.h"
#include "crypto/MasterKey.h"

namespace tw {

namespace {

constexpr std::int64_t kFolderNameAttempts = 50;

const Logger& treeLog() {
  static const Logger log("TarnwellService");
  return log;
}

// A folder name as the server stores it: sealed metadata (name in NFC) and its blind index.
struct SealedFolderName {
  Bytes metaEnc;
  std::string nameBlindIndex;
};

SealedFolderName sealFolderName(const MasterKey& mk, const std::string& name) {
  return {mk.sealMeta(FolderMeta(Text::nfc(name))), mk.nameBlindIndex(name)};
}

}  // namespace

IndexItem TarnwellService::createFolder(const std::string& named, const std::string& parentId,
                                        const std::string& id, std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  const std::string safe = Naming::sanitized(named);
  for (std::int64_t attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? safe : Naming::numbered(safe, attempt);
    try {
      SealedFolderName sealed = sealFolderName(mk, name);
      CreateFolderRequest request;
      request.id = id;
      request.parentId = parentId;
      request.metaEnc = std::move(sealed.metaEnc);
      request.nameBlindIndex = std::move(sealed.nameBlindIndex);
      IndexItem created = index_->apply(api_->createFolder(request, stop), mk);
      shares_->maintain({created.id}, stop);
      return created;
    } catch (const APIError& error) {
      if (error.kind() != APIError::Kind::nameConflict || attempt >= kFolderNameAttempts) throw;
    }
  }
}

void TarnwellService::trash(const IndexItem& item, std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  if (!item.isFolder) {
    index_->apply(api_->deleteFile(item.id, stop), mk);
    shares_->maintain({item.id}, stop);
    return;
  }
  // Read before the call: once the trashed folder is applied its contents are no longer live
  // in the index and could not be found.
  const std::vector<IndexedPath> descendants = index_->descendants(item.id);
  index_->apply(api_->deleteFolder(item.id, stop), mk);
  // The server trashed the contents with the folder; until the change feed reports them, the
  // stamps keep them out of every listing of live items.
  std::set<std::string> changed{item.id};
  for (const auto& descendant : descendants) changed.insert(descendant.item.id);
  bestEffort(treeLog(), "marking a trashed folder's items deleted", [&] {
    const Date now = clock_->now();
    index_->writeBatch([&](LocalIndex::Batch& batch) {
      for (const auto& descendant : descendants) batch.markDeleted(descendant.item.id, now);
    });
  });
  shares_->maintain(changed, stop);
}

void TarnwellService::restore(const IndexItem& item, std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  const TrashRestoreResponse restored = api_->restoreFromTrash(item.id, stop);
  if (restored.file) index_->apply(*restored.file, mk);
  if (restored.folder) index_->apply(*restored.folder, mk);
  // What else came back with the item (a folder's contents) arrives through the feed; the
  // restore itself is done, so a failed pull is left to the next one.
  bestEffort(treeLog(), "pulling changes after a restore", [&] { feed_->sync(stop); });
}

IndexItem TarnwellService::renameOrMove(const IndexItem& item,
                                        const std::optional<std::string>& newName,
                                        const std::optional<std::string>& newParentId,
                                        std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  const std::optional<std::string> name =
      newName ? std::optional(Naming::sanitized(*newName)) : std::nullopt;
  if (item.isFolder) {
    UpdateFolderRequest request;
    request.parentId = newParentId;
    if (name) {
      SealedFolderName sealed = sealFolderName(mk, *name);
      request.metaEnc = std::move(sealed.metaEnc);
      request.nameBlindIndex = std::move(sealed.nameBlindIndex);
    }
    request.baseUpdatedAt = item.updatedAt;
    return maintainedTree(index_->apply(api_->updateFolder(item.id, request, stop), mk), stop);
  }
  UpdateFileRequest request;
  request.folderId = newParentId;
  // Only the name changes: type, size, digest and time stay as the row holds them. A row
  // without a digest cannot give back complete metadata, so the server keeps the old.
  if (name) {
    if (auto meta = item.fileMeta()) {
      meta->name = Text::nfc(*name);
      request.metaEnc = mk.sealMeta(*meta);
      request.nameBlindIndex = mk.nameBlindIndex(*name);
    }
  }
  request.baseVersion = item.version;
  return maintainedTree(index_->apply(api_->updateFile(item.id, request, stop), mk), stop);
}

IndexItem TarnwellService::maintainedTree(IndexItem item, std::stop_token stop) const {
  // A move can carry a whole tree into or out of a link: every item below it is handed over.
  std::set<std::string> changed{item.id};
  for (const auto& descendant : index_->descendants(item.id)) changed.insert(descendant.item.id);
  shares_->maintain(changed, std::move(stop));
  return item;
}

std::optional<Bytes> TarnwellService::thumbnail(const IndexItem& item, std::stop_token stop) const {
  if (!item.hasThumbnail || !item.wrappedFileKey) return std::nullopt;
  std::optional<Bytes> image;
  bestEffort(treeLog(), "reading a thumbnail", [&] {
    const auto mk = vault_->masterKey();
    if (!mk) return;
    const auto sealed = api_->thumbnail(item.id, stop);
    if (!sealed) return;
    image = ChunkCrypto::openThumbnail(mk->unwrapFileKey(*item.wrappedFileKey), *sealed);
  });
  return image;
}

std::string TarnwellService::upload(const std::filesystem::path& file, const std::string& folderId,
                                    const std::optional<std::string>& name,
                                    const std::optional<IndexItem>& existing,
                                    bool deleteSourceWhenDone, const TransferOrigin& origin,
                                    bool requiresUnmetered) const {
  const std::string displayName = name ? *name : file.filename().string();
  // The job makes the name safe itself; the type comes from the name as given.
  const UploadJob job(UploadRequest{
      .sourcePath = file.string(),
      .deleteSourceWhenDone = deleteSourceWhenDone,
      .folderId = folderId,
      .name = displayName,
      .mime = Naming::mimeType(displayName),
      .mtime = std::nullopt,
      .fileId = existing ? std::optional(existing->id) : std::nullopt,
      .baseVersion = existing ? std::optional(existing->version) : std::nullopt,
      .clientFileId = randomUUIDString(),
      .origin = origin,
      .requiresUnmetered = requiresUnmetered,
  });
  return queue_->enqueueUpload(job, randomUUIDString());
}

}  // namespace tw
