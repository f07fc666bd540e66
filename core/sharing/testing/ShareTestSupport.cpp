/*
 * Sets up an account with share managers and items, then reads back what sharing did from the
 * local index, the server and the link holder's position. SetUp has to run first, because the
 * other fixture members work through the service, root folder id and master key it stores. Items
 * take one of two routes: through the service or its API client to the server, or sealed here and
 * applied straight to the index. The free function recipientView closes the loop by decrypting a
 * share's entries with keys derived from the link.
 */
#include "core/sharing/testing/ShareTestSupport.h"

#include <algorithm>

#include "core/foundation/Encoding.h"
#include "core/foundation/UUID.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/wire/FolderFileBodies.h"
#include "crypto/B64.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/CryptoContext.h"
#include "crypto/EntryMeta.h"
#include "crypto/LinkKey.h"
#include "crypto/TWCrypto.h"

namespace tw::testing_support {

void ShareE2E::SetUp() {
  ServiceE2E::SetUp();
  service_ = makeService();
  email_ = freshEmail("share");
  root_ = signUp(*service_, email_).session.rootFolderId;
  mk_ = service_->vault()->masterKey();
  // A fatal failure here makes the test framework skip the test body, so the helpers can
  // dereference mk_ without checking it.
  ASSERT_TRUE(mk_.has_value());
}

void ShareE2E::TearDown() {
  // Released before the base class tears down, in the reverse order of SetUp.
  service_.reset();
  ServiceE2E::TearDown();
}

// Each call builds a new manager with new adapters, so a test can run several over the same
// account data.
std::shared_ptr<ShareManager> ShareE2E::makeManager(Argon2Params argon2) const {
  return std::make_shared<ShareManager>(std::make_shared<APIClientShares>(service_->api()),
                                        std::make_shared<LocalIndexShares>(service_->index()),
                                        service_->vault(), service_->configuration(),
                                        ShareManager::Options{.argon2 = argon2});
}

IndexItem ShareE2E::folder(const std::string& name, const std::optional<std::string>& parent) {
  return service_->createFolder(name, parent.value_or(root_), randomUUIDString());
}

RemoteFile ShareE2E::upload(const std::string& folderId, const std::string& name,
                            const std::string& content) {
  return uploadFile(*service_, scratch() / "uploads", folderId, name, content);
}

std::vector<RemoteFile> ShareE2E::copies(const RemoteFile& file, const std::string& folderId,
                                         int count, const std::string& prefix) {
  // The metadata is opened once and only its name changes per copy. With prefix "f" and count 3
  // the names are f0, f1 and f2; a count of zero returns an empty list.
  FileMeta meta = *mk_->openMeta(file.metaEnc).fileMeta();
  std::vector<RemoteFile> made;
  for (int i = 0; i < count; ++i) {
    meta.name = prefix + std::to_string(i);
    CreateFileRequest request;
    request.folderId = folderId;
    request.metaEnc = mk_->sealMeta(meta);
    // Computed from the new name, so that it agrees with the name just sealed into metaEnc.
    request.nameBlindIndex = mk_->nameBlindIndex(meta.name);
    request.blobId = file.blobId;
    // The shared blob is encrypted under this file key, so a newly generated key could not decrypt
    // it.
    request.wrappedFileKey = file.wrappedFileKey;
    request.chunkCount = file.chunkCount;
    request.encryptedSize = file.encryptedSize;
    made.push_back(service_->api()->createFile(request));
  }
  return made;
}

IndexItem ShareE2E::plantFolder(const std::string& name, const std::string& parentId,
                                const std::optional<std::string>& id, bool trashed) {
  RemoteFolder folder;
  folder.id = id.value_or(randomUUIDString());
  folder.parentId = parentId;
  folder.metaEnc = mk_->sealMeta(FolderMeta(name));
  if (trashed) folder.deletedAt = Date{1.7e9};
  return service_->index()->apply(folder, *mk_);
}

IndexItem ShareE2E::plantFile(const std::string& name, const std::string& parentId,
                              const std::optional<std::string>& id, bool trashed,
                              const std::optional<Bytes>& wrappedFileKey) {
  RemoteFile file;
  file.id = id.value_or(randomUUIDString());
  file.folderId = parentId;
  // The content hash is taken from the name: different names give different hashes, and planting a
  // name twice repeats its hash.
  file.metaEnc =
      mk_->sealMeta(FileMeta(name, "text/plain", 5, hexString(TWCrypto::sha256(viewOf(name)))));
  file.blobId = hexString(TWCrypto::randomBytes(32));
  file.encryptedSize = 21;
  file.chunkCount = 1;
  // A key passed in is stored without being unwrapped here, so a test can choose one the master
  // key does not open.
  file.wrappedFileKey =
      wrappedFileKey ? *wrappedFileKey : mk_->wrapFileKey(TWCrypto::randomBytes(32));
  file.version = 1;
  if (trashed) file.deletedAt = Date{1.7e9};
  return service_->index()->apply(file, *mk_);
}

std::optional<ShareManager::LocalShareKey> ShareE2E::localKey(const std::string& shareId) const {
  for (const auto& row : service_->index()->shareKeys()) {
    // Other shares' rows are skipped before any decryption; without a matching row the result is
    // nullopt.
    if (row.shareId != shareId) continue;
    const SecretBytes json = TWCrypto::open(mk_->bytes(), row.sealed, CryptoContext::localShareKey);
    return ShareManager::LocalShareKey::parse(
        std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  }
  return std::nullopt;
}

std::vector<tw::testing::LoggedRequest> ShareE2E::logged(const std::string& method,
                                                         const std::string& pathPrefix) {
  std::vector<tw::testing::LoggedRequest> found;
  for (auto& request : requests()) {
    if (request.is(method, pathPrefix)) found.push_back(std::move(request));
  }
  return found;
}

std::vector<UpdateShareEntriesRequest> ShareE2E::entriesCalls(const std::string& shareId) {
  std::vector<UpdateShareEntriesRequest> calls;
  for (const auto& request : logged("PUT", "/v1/shares/" + shareId + "/entries")) {
    // Fatal assertions need a void function, so a missing body is recorded as a failure and
    // skipped, leaving the result shorter than the number of calls.
    EXPECT_TRUE(request.body.has_value()) << "the entries call's body was not logged";
    if (request.body)
      calls.push_back(UpdateShareEntriesRequest::fromJSON(JSONReader(*request.body)));
  }
  return calls;
}

std::vector<ShareEntry> ShareE2E::serverEntries(const std::string& shareId) const {
  return service_->api()->share(shareId).entries;
}

std::map<std::string, std::string> recipientView(const TarnwellService& owner, const URL& url,
                                                 const std::string& shareId,
                                                 const std::optional<std::string>& password,
                                                 const Argon2Params& argon2) {
  const LinkKey linkKey = LinkKey::fromFragment(url.fragment.value_or(""));
  const ShareDetail detail = owner.api()->share(shareId);
  // The password counts only if the share has a salt. The Argon2 parameters must then equal those
  // the share was made with, or a different key results.
  const SecretBytes entryKey = linkKey.entryKey(detail.share.passwordSalt ? password : std::nullopt,
                                                detail.share.passwordSalt, argon2);
  std::map<std::string, std::string> paths;  // entry id -> path
  std::map<std::string, std::string> view;
  // All names are collected first, because an entry may be listed before its parent.
  for (const ShareEntry& entry : detail.entries) {
    const EntryMeta meta = openLinkMeta(entryKey, entry.metaEnc);
    paths[entry.entryId] = meta.name();
  }
  for (const ShareEntry& entry : detail.entries) {
    std::string path = paths[entry.entryId];
    for (auto parent = entry.parentEntryId; parent;) {
      // Names are prepended going upwards: "c" becomes "b/c", then "a/b/c". A parent absent from
      // the list gets an empty name and ends the walk, so "x.txt" below it appears as "/x.txt".
      path = paths[*parent] + "/" + path;
      const auto up = std::find_if(detail.entries.begin(), detail.entries.end(),
                                   [&](const ShareEntry& e) { return e.entryId == *parent; });
      parent = up == detail.entries.end() ? std::nullopt : up->parentEntryId;
    }
    if (entry.entityType == "folder") {
      view[path] = "<folder>";
      continue;
    }
    // From here on the entry is a file and must carry a wrapped key, an encrypted size and a chunk
    // count.
    const SecretBytes fk = unwrapLinkKey(entryKey, *entry.wrappedKey);
    // The owner's client fetches the bytes, but the key that decrypts them comes from the link.
    const DownloadInfo info = owner.api()->downloadInfo(entry.entityId);
    const Bytes cipher = owner.api()->getRange(info.url, ByteRange{0, *entry.encryptedSize});
    // The whole blob is handed over as chunk 0, so shared test files must fit in one chunk.
    const ByteBuffer plain = ChunkCrypto::decryptChunk(fk, 0, *entry.chunkCount, cipher);
    view[path] = std::string(plain.begin(), plain.end());
  }
  return view;
}

}  // namespace tw::testing_support
