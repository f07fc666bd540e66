/*
 * Puts two abstract interfaces between the share manager and the things it depends on, the server
 * client and the local index, so that either side can be swapped for another implementation. Each
 * interface has a final adapter that holds a shared pointer and forwards every call with its
 * arguments unchanged. The adapters add no caching, locking or error handling, so results and
 * exceptions of the wrapped object reach the caller as they are. Server calls carry the caller's
 * stop token down to the client, while index calls take none.
 */
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/APIClient.h"
#include "core/index/IndexItem.h"
#include "core/index/LocalIndex.h"
#include "core/wire/Entities.h"
#include "core/wire/ShareBodies.h"

namespace tw {

// What the share manager needs of the server: the shared item's records, a folder's listing and
// the share endpoints. Every call may throw the client's APIError or CancellationError.
class ShareAPI {
 public:
  // Lets an implementation be destroyed through a ShareAPI pointer, which would be undefined
  // behaviour without a virtual destructor.
  virtual ~ShareAPI() = default;
  // The token is required here and in the calls below. A default-constructed one can never request
  // a stop, so a caller with nothing to cancel can pass that.
  virtual RemoteFolder folder(const std::string& id, std::stop_token stop) = 0;
  virtual RemoteFile file(const std::string& id, std::stop_token stop) = 0;
  virtual FolderChildren allChildren(const std::string& folderId, std::stop_token stop) = 0;
  virtual Share createShare(const CreateShareRequest& request, std::stop_token stop) = 0;
  virtual std::vector<Share> shares(std::stop_token stop) = 0;
  virtual ShareDetail share(const std::string& shareId, std::stop_token stop) = 0;
  // Additions are whole entries, but removals name entry ids, not the ids of the shared items.
  // Nothing is returned, so a failure shows only as an exception.
  virtual void updateShareEntries(const std::string& shareId, const std::vector<ShareEntry>& upsert,
                                  const std::vector<std::string>& deleteEntryIds,
                                  std::stop_token stop) = 0;
  // The expiry has no default, so callers must spell out std::nullopt when they have no date to
  // give.
  virtual Share updateShare(const std::string& shareId, const std::optional<Date>& expiresAt,
                            std::stop_token stop) = 0;
  virtual void revokeShare(const std::string& shareId, std::stop_token stop) = 0;
};

// The share manager's view of the API client.
class APIClientShares final : public ShareAPI {
 public:
  // Precondition: the pointer is not null. It is stored unchecked and every method dereferences
  // it.
  explicit APIClientShares(std::shared_ptr<APIClient> api) : api_(std::move(api)) {}
  RemoteFolder folder(const std::string& id, std::stop_token stop) override {
    return api_->folder(id, stop);
  }
  RemoteFile file(const std::string& id, std::stop_token stop) override {
    return api_->file(id, stop);
  }
  FolderChildren allChildren(const std::string& folderId, std::stop_token stop) override {
    return api_->allChildren(folderId, stop);
  }
  Share createShare(const CreateShareRequest& request, std::stop_token stop) override {
    return api_->createShare(request, stop);
  }
  std::vector<Share> shares(std::stop_token stop) override { return api_->shares(stop); }
  ShareDetail share(const std::string& shareId, std::stop_token stop) override {
    return api_->share(shareId, stop);
  }
  void updateShareEntries(const std::string& shareId, const std::vector<ShareEntry>& upsert,
                          const std::vector<std::string>& deleteEntryIds,
                          std::stop_token stop) override {
    api_->updateShareEntries(shareId, upsert, deleteEntryIds, stop);
  }
  Share updateShare(const std::string& shareId, const std::optional<Date>& expiresAt,
                    std::stop_token stop) override {
    return api_->updateShare(shareId, expiresAt, stop);
  }
  void revokeShare(const std::string& shareId, std::stop_token stop) override {
    api_->revokeShare(shareId, stop);
  }

 private:
  // Shared ownership keeps the client alive as long as this adapter. The const fixes which client
  // is used, yet still allows non-const calls on it.
  const std::shared_ptr<APIClient> api_;
};

// What the share manager needs of the local index: item rows, the `share_keys` rows and the
// activity log. Reads never throw for a database failure; writes throw SQLiteError.
class ShareIndex {
 public:
  virtual ~ShareIndex() = default;
  virtual std::optional<IndexItem> item(std::string_view id) = 0;
  // Both ids have the same type, so swapped arguments would compile: the share comes first. The
  // bytes arrive already sealed, so this interface needs no key.
  virtual void saveShareKey(std::string_view shareId, std::string_view entityId,
                            const Bytes& sealed) = 0;
  virtual std::vector<LocalIndex::ShareKey> shareKeys() = 0;
  virtual void removeShareKey(std::string_view shareId) = 0;
  // The views are borrowed for the duration of the call, so an implementation that keeps the text
  // has to copy it.
  virtual void log(std::string_view kind, std::string_view title,
                   const std::optional<std::string>& detail, bool isError) = 0;
};

// The share manager's view of the local index.
class LocalIndexShares final : public ShareIndex {
 public:
  // As with the client adapter, the index must not be null, because it is dereferenced without a
  // check.
  explicit LocalIndexShares(std::shared_ptr<LocalIndex> index) : index_(std::move(index)) {}
  std::optional<IndexItem> item(std::string_view id) override { return index_->item(id); }
  void saveShareKey(std::string_view shareId, std::string_view entityId,
                    const Bytes& sealed) override {
    index_->saveShareKey(shareId, entityId, sealed);
  }
  std::vector<LocalIndex::ShareKey> shareKeys() override { return index_->shareKeys(); }
  void removeShareKey(std::string_view shareId) override { index_->removeShareKey(shareId); }
  void log(std::string_view kind, std::string_view title, const std::optional<std::string>& detail,
           bool isError) override {
    index_->log(kind, title, detail, isError);
  }

 private:
  const std::shared_ptr<LocalIndex> index_;
};

}  // namespace tw
