// The facade's trash view and version history.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/CheckedArithmetic.h"
#include "core/index/IndexItem.h"
#include "core/index/LocalIndex.h"
#include "core/service/TarnwellService.h"
#include "core/sharing/ShareManager.h"
#include "core/wire/FolderFileBodies.h"
#include "crypto/EntryMeta.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"

namespace tw {

namespace {

// The most entries asked for in one request; 1,001 trashed items take three.
constexpr std::int64_t kTrashPageSize = 500;

// The file metadata of a version; none when it does not open under this key or is a folder's.
std::optional<FileMeta> versionMeta(const MasterKey& mk, const FileVersion& version) {
  // A failed open becomes "none", so one unreadable version cannot hide the rest of the history.
  try {
    return mk.openMeta(ByteView(version.metaEnc)).fileMeta();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Follows the cursor until a page comes without one, storing each record in the index on the way.
// If a later page fails, the call throws but the rows already applied stay.
std::vector<IndexItem> TarnwellService::trashListing(std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  std::vector<IndexItem> items;
  std::optional<std::string> cursor;
  do {
    const ChildrenPage page = api_->trash(cursor, kTrashPageSize, stop);
    // Folders go before files within a page; this is the order the stable sort keeps for equal
    // times.
    for (const auto& folder : page.folders) items.push_back(index_->apply(folder, mk));
    for (const auto& file : page.files) items.push_back(index_->apply(file, mk));
    cursor = page.nextCursor;
  } while (cursor);
  // Newest deletion first; equal times keep the server's order, no time counts as oldest.
  std::stable_sort(items.begin(), items.end(), [](const IndexItem& a, const IndexItem& b) {
    return a.deletedAt.value_or(distantPast) > b.deletedAt.value_or(distantPast);
  });
  return items;
}

void TarnwellService::deletePermanently(const IndexItem& item, std::stop_token stop) const {
  // The server goes first: if it refuses, the exception leaves the row in place.
  api_->deletePermanently(item.id, stop);
  // The contents' rows stay until the change feed reports them purged.
  index_->remove(item.id);
}

// The index is not touched, so the rows of the purged items remain after this call.
void TarnwellService::emptyTrash(std::stop_token stop) const { api_->emptyTrash(stop); }

std::vector<TarnwellService::VersionInfo> TarnwellService::versions(const std::string& fileId,
                                                                    std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  std::vector<VersionInfo> infos;
  for (const FileVersion& version : api_->versions(fileId, stop)) {
    VersionInfo info;
    info.version = version.version;
    info.createdAt = version.createdAt;
    info.deviceId = version.createdByDeviceId;
    if (const auto meta = versionMeta(mk, version)) {
      info.name = meta->name;
      info.size = meta->size;
    } else {
      info.name = "?";
      // Each chunk carries one tag on top of its content: 1000 bytes in 2 chunks give 1000 - 2 *
      // 16 = 968. The result can fall below zero; saturation only guards against overflow.
      info.size = saturatingSubtract(version.encryptedSize,
                                     saturatingMultiply(TWCrypto::gcmTagSize, version.chunkCount));
    }
    infos.push_back(std::move(info));
  }
  std::stable_sort(infos.begin(), infos.end(), [](const VersionInfo& a, const VersionInfo& b) {
    return a.version > b.version;
  });
  return infos;
}

void TarnwellService::restoreVersion(const std::string& fileId, std::int64_t version,
                                     std::stop_token stop) const {
  // Asked for first, so without a key nothing is restored on the server that could not be applied
  // here.
  const MasterKey mk = requireMasterKey();
  index_->apply(api_->restoreVersion(fileId, version, stop), mk);
  // The restored version may carry another name and key, so links showing the file are brought up
  // to date after the index is.
  shares_->maintain({fileId}, stop);
}

}  // namespace tw
