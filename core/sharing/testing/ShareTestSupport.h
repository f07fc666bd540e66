#pragma once

// The end-to-end fixture of the share links: a service signed up on the local test server, share
// managers over its client, index and vault, items on the server and items planted in the local
// index alone (as a change-feed pull would leave them), and the share requests in the server's
// log.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/testing/DevServerControl.h"
#include "core/foundation/URL.h"
#include "core/index/IndexItem.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sharing/ShareManager.h"
#include "core/wire/Entities.h"
#include "core/wire/ShareBodies.h"
#include "crypto/Argon2Params.h"
#include "crypto/MasterKey.h"

namespace tw::testing_support {

class ShareE2E : public ServiceE2E {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A manager of its own over the service's client, index and vault.
  std::shared_ptr<ShareManager> makeManager(Argon2Params argon2 = cheapArgon2()) const;

  // Server items: a folder through the service, an uploaded file, and copies of a file (same
  // blob and key, a new name each) that the local index does not learn.
  IndexItem folder(const std::string& name, const std::optional<std::string>& parent = {});
  RemoteFile upload(const std::string& folderId, const std::string& name,
                    const std::string& content);
  std::vector<RemoteFile> copies(const RemoteFile& file, const std::string& folderId, int count,
                                 const std::string& prefix);

  // Local rows only, as the change feed would write them; the server knows nothing of them.
  IndexItem plantFolder(const std::string& name, const std::string& parentId,
                        const std::optional<std::string>& id = {}, bool trashed = false);
  // A file with a fresh file key, or `wrappedFileKey` as given.
  IndexItem plantFile(const std::string& name, const std::string& parentId,
                      const std::optional<std::string>& id = {}, bool trashed = false,
                      const std::optional<Bytes>& wrappedFileKey = {});

  // The stored key of a share, opened with the master key.
  std::optional<ShareManager::LocalShareKey> localKey(const std::string& shareId) const;
  // Every logged request with that method whose path begins with the prefix, oldest first.
  static std::vector<tw::testing::LoggedRequest> logged(const std::string& method,
                                                        const std::string& pathPrefix);
  // The bodies of the entries calls of one share, oldest first.
  static std::vector<UpdateShareEntriesRequest> entriesCalls(const std::string& shareId);
  // The entries the server holds for a share, in its order.
  std::vector<ShareEntry> serverEntries(const std::string& shareId) const;


  std::shared_ptr<TarnwellService> service_;
  std::string email_;  // the account's, whose password is kPassword
  std::string root_;
  std::optional<MasterKey> mk_;
};

// What the holder of the URL (and the password) reads: every entry's name, and for files the
// decrypted bytes, keyed by the entry's path of names. Every entry the server holds for the
// link counts, whatever its parent: a recipient may read them all.
std::map<std::string, std::string> recipientView(const TarnwellService& owner, const URL& url,
                                                 const std::string& shareId,
                                                 const std::optional<std::string>& password,
                                                 const Argon2Params& argon2);

}  // namespace tw::testing_support
