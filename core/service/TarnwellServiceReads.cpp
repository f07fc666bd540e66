// The facade's reads of the remote tree: one folder refreshed, the change feed pulled.

#include <set>
#include <string>

#include "core/index/ChangeFeedClient.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/service/TarnwellService.h"
#include "core/wire/Changes.h"
#include "crypto/MasterKey.h"

namespace tw {

MasterKey TarnwellService::requireMasterKey() const {
  auto mk = vault_->masterKey();
  if (!mk) throw APIError::notSignedIn();
  return std::move(*mk);
}

std::vector<IndexItem> TarnwellService::refreshFolder(const std::string& folderId,
                                                      std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  index_->apply(api_->folder(folderId, stop), mk);
  const FolderChildren listed = api_->allChildren(folderId, stop);

  std::set<std::string> listedIds;
  for (const auto& folder : listed.folders) listedIds.insert(folder.id);
  for (const auto& file : listed.files) listedIds.insert(file.id);
  // One transaction for the whole listing: a folder of thousands is written in a few
  // statements per page rather than two per child.
  index_->writeBatch([&](LocalIndex::Batch& batch) {
    for (const auto& folder : listed.folders) batch.apply(folder, mk);
    for (const auto& file : listed.files) batch.apply(file, mk);
  });

  std::vector<std::string> vanished;
  for (const auto& child : index_->children(folderId)) {
    if (!listedIds.count(child.id)) vanished.push_back(child.id);
  }
  if (!vanished.empty()) {
    const Date now = clock_->now();
    index_->writeBatch([&](LocalIndex::Batch& batch) {
      for (const auto& id : vanished) batch.markDeleted(id, now);
    });
  }
  return index_->children(folderId);
}

std::vector<Change> TarnwellService::syncChanges(std::stop_token stop) const {
  if (index_->lastSeq() == 0) {
    if (const auto root = rootFolderId()) {
      feed_->rebuild(*root, std::move(stop));
      return {};
    }
  }
  return feed_->sync(std::move(stop));
}

}  // namespace tw
