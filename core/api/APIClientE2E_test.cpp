/*
 * Drives APIClient over HTTP against a test server process that the whole suite shares and SetUp
 * resets. Clients get in-memory keychains and a lock directory that belongs to the test, so
 * renewals do not touch the app group's lock. Besides the client's own calls, the tests use a
 * control channel to move the server's clock, read or clear its request log and plant drop items.
 * Auth failures of all clients in a test collect in one list. Within a test the steps build on
 * each other, so their order matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/api/APIClient.h"
#include "core/api/APIErrorInfo.h"
#include "core/api/APIRequest.h"
#include "core/api/CurlHTTPSession.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TestAccounts.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/UUID.h"
#include "core/keychain/KeychainStore.h"
#include "core/wire/Changes.h"
#include "core/wire/DropBodies.h"
#include "core/wire/FolderFileBodies.h"
#include "core/wire/ShareBodies.h"
#include "core/wire/UploadBodies.h"
#include "devserver/testing/DevServerProcess.h"

namespace tw {
namespace {

// The client against the local test server: a real peer that issues and checks tokens, keeps
// the tree and pages its listings.
class APIClientE2ETest : public ::testing::Test {
 protected:
  // One server serves all tests of the suite, so its state outlives a single test and SetUp has to
  // clear it.
  static void SetUpTestSuite() { server_ = std::make_unique<testing::DevServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A failed assertion here makes GoogleTest skip the test body, so no test runs on another
    // test's leftovers.
    ASSERT_EQ(control("POST", "/__control/reset").status, 204);
    // The process id and a random number keep parallel runs apart; with a shared directory, a
    // renewal in one run could wait for the lock held by another. Clients of the same test do
    // share it.
    lockDirectory_ =
        std::filesystem::temp_directory_path() /
        ("tw-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  }
  void TearDown() override { std::filesystem::remove_all(lockDirectory_); }

  std::unique_ptr<APIClient> newClient(std::shared_ptr<KeychainStore> keychain) {
    // The null session makes the client create its own CurlHTTPSession, so requests really cross
    // the network stack.
    auto client = std::make_unique<APIClient>(
        TWConfiguration(*URL::parse(server_->baseUrl()), std::nullopt, std::nullopt, "group.e2e"),
        std::move(keychain), nullptr, APIClient::Environment{.lockDirectory = lockDirectory_});
    // The handler may run on the renewal's thread, hence the lock. It captures the fixture, so a
    // client must not outlive its test.
    client->setAuthFailureHandler([this](const APIError& error) {
      std::lock_guard lock(mutex_);
      reported_.push_back(error);
    });
    return client;
  }

  static HTTPResponse control(const std::string& method, const std::string& path,
                              const std::optional<JSON>& body = std::nullopt) {
    return testing::DevServerControl(server_->baseUrl()).call(method, path, body);
  }

  // Requests the server received to this path since the log was last cleared.
  static int countRequests(const std::string& path) {
    return testing::DevServerControl(server_->baseUrl()).countRequests(path);
  }

  // `n` sets both the metadata and the name index, so siblings differ: n = 5 gives 64 times "5".
  // The index repeats after 16 values, as n = 16 gives "0" again.
  static CreateFolderRequest folderRequest(const std::string& parentId, int n) {
    CreateFolderRequest request;
    request.parentId = parentId;
    request.metaEnc = Bytes(48, static_cast<std::uint8_t>(n));
    request.nameBlindIndex = std::string(64, "0123456789abcdef"[n % 16]);
    return request;
  }

  // A signed-in client of a new account and its root folder id.
  std::pair<std::unique_ptr<APIClient>, std::string> signedIn(const std::string& email) {
    auto client = newClient(KeychainStore::inMemory());
    const AuthResponse account = testing::signUpTestAccount(*client, email);
    return {std::move(client), account.user.rootFolderId};
  }

  // A one-part blob uploaded and completed into a new file of `folderId`.
  static RemoteFile uploadFile(APIClient& client, const std::string& folderId, int n) {
    const Bytes part(100, static_cast<std::uint8_t>(n));
    // The first value is built from `n` and is not computed from the part's bytes; 100 is the
    // length of `part` and 1 the number of parts. Use a new `n` for each upload of an account,
    // since a blob the server already stores would not come back as "created".
    const CreateUploadResponse upload =
        client.createUpload({Hex::encode(Bytes(32, static_cast<std::uint8_t>(n))), 100, 1});
    // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_EQ(upload.status, "created");
    client.putPart(upload.parts->front().url, part);
    // `putPart` went to a pre-signed URL outside the pipeline, so this checks that the server
    // linked the bytes to the upload before it is completed.
    EXPECT_EQ(client.uploadStatus(*upload.uploadId).parts.front().uploaded, true);
    CompleteUploadRequest complete;
    complete.folderId = folderId;
    complete.id = randomUUIDString();
    complete.metaEnc = Bytes(48, 0x55);
    complete.nameBlindIndex = Hex::encode(Bytes(32, static_cast<std::uint8_t>(n)));
    complete.wrappedFileKey = Bytes(60, 0x66);
    return client.completeUpload(*upload.uploadId, complete);
  }

  // Sets only what folder and file entries share. The key and blob fields stay unset for the
  // caller to fill in; an absent parent makes the top entry.
  static ShareEntry entry(const std::string& type, const std::string& id,
                          std::optional<std::string> parent) {
    ShareEntry e;
    e.entryId = randomUUIDString();
    e.entityType = type;
    e.entityId = id;
    e.parentEntryId = std::move(parent);
    e.metaEnc = Bytes(40, 0x77);
    return e;
  }

  std::vector<APIError> reported() {
    // Returns a copy made under the lock, so the caller can compare it while a handler may still
    // add to the list.
    std::lock_guard lock(mutex_);
    return reported_;
  }

  static inline std::unique_ptr<testing::DevServerProcess> server_;
  std::filesystem::path lockDirectory_;
  // Guards `reported_`, which handlers fill from other threads.
  std::mutex mutex_;
  std::vector<APIError> reported_;
};

TEST_F(APIClientE2ETest, AccountTreeAndTokenRenewal) {
  const std::string email = "e2e+one@example.com";
  auto keychain = KeychainStore::inMemory();
  auto client = newClient(keychain);

  // Sign up and keep the session's tokens.
  const AuthParams params = client->authParams(email);
  // A server that leaves the field out counts as open for sign-up.
  EXPECT_TRUE(params.signupAvailable.value_or(true));
  const AuthResponse signedUp = client->signup(testing::testSignupRequest(email, params));
  EXPECT_EQ(signedUp.user.email, email);
  client->setTokens(TokenPair{signedUp.accessToken, signedUp.refreshToken});

  const MeResponse me = client->me();
  EXPECT_EQ(me.user.id, signedUp.user.id);
  EXPECT_EQ(me.device.id, signedUp.device.id);

  // A second device signs in with the same password.
  auto other = newClient(KeychainStore::inMemory());
  // `other` has a keychain of its own; with a shared one, its pair would overwrite the first
  // device's.
  LoginRequest login;
  login.email = email;
  login.authKey = testing::testAuthKey();
  login.deviceName = "Second Mac";
  const AuthResponse signedIn = other->login(login);
  other->setTokens(TokenPair{signedIn.accessToken, signedIn.refreshToken});
  EXPECT_EQ(client->devices().size(), 2u);

  // A wrong password is the server's 401, not a session failure.
  login.authKey = Bytes(32, 0x99);
  // Caught by hand instead of with EXPECT_THROW, because the error's value is compared too.
  try {
    other->login(login);
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::unauthorized());
  }

  // A folder with five subfolders, listed in pages of two and all at once.
  const RemoteFolder parent = client->createFolder(folderRequest(me.user.rootFolderId, 0));
  EXPECT_EQ(parent.parentId, me.user.rootFolderId);
  for (int n = 1; n <= 5; ++n) client->createFolder(folderRequest(parent.id, n));
  std::vector<std::string> paged;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    const ChildrenPage page = client->children(parent.id, cursor, 2);
    for (const auto& folder : page.folders) paged.push_back(folder.id);
    cursor = page.nextCursor;
    // Five folders at two a page come as 2, 2 and 1, so the third page has no cursor. The bound of
    // 10 ends the loop if the server keeps returning one.
    ++pages;
  } while (cursor && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(paged.size(), 5u);
  const FolderChildren all = client->allChildren(parent.id);
  // Must stop the test on failure, since the next loop indexes into the list. That loop also shows
  // that the order does not depend on the page size.
  ASSERT_EQ(all.folders.size(), 5u);
  for (std::size_t i = 0; i < paged.size(); ++i) EXPECT_EQ(all.folders[i].id, paged[i]);
  EXPECT_EQ(client->folder(parent.id), parent);

  // The access token expires on the server mid-run: the next call is renewed transparently.
  ASSERT_EQ(control("DELETE", "/__control/log").status, 204);
  // Only the server's clock moves. By the client's own clock the token is still fresh, so it is
  // sent as it is and the renewal is triggered by the 401, not by `renewalMargin`.
  ASSERT_EQ(control("POST", "/__control/clock", JSON{{"advanceSeconds", 3600}}).status, 200);
  EXPECT_EQ(client->me().user.id, signedUp.user.id);
  EXPECT_EQ(countRequests("/v1/auth/refresh"), 1);
  EXPECT_EQ(countRequests("/v1/auth/me"), 2);  // refused once, then repeated
  EXPECT_NE(keychain->tokens()->refreshToken, signedUp.refreshToken);  // rotated and stored
  // Covers both clients: neither the wrong password nor the 401 that a renewal cured counts as an
  // auth failure.
  EXPECT_TRUE(reported().empty());

  // Sign out: the server ends the session, so the stored pair can no longer be renewed. The
  // logout carries the session's own bearer token.
  const std::string accessToken = keychain->tokens()->accessToken;
  client->logout();
  const auto logged = testing::DevServerControl(server_->baseUrl()).requests();
  const auto logout = std::find_if(logged.begin(), logged.end(),
                                   [](const auto& r) { return r.is("POST", "/v1/auth/logout"); });
  ASSERT_NE(logout, logged.end());
  // `accessToken` was read after the renewal, so this expects the renewed token, not the one from
  // sign-up.
  EXPECT_EQ(logout->header("authorization"), "Bearer " + accessToken);
  // `logout` left the pair in the keychain, so the client still has something to send and to
  // renew. The result is therefore deviceRevoked and not notSignedIn.
  try {
    client->me();
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::deviceRevoked());
  }
  EXPECT_EQ(reported(), std::vector<APIError>{APIError::deviceRevoked()});

  // The other device's session is unaffected.
  EXPECT_EQ(other->me().device.id, signedIn.device.id);
}

TEST_F(APIClientE2ETest, ServerFailuresMapToTheErrorModel) {
  auto client = newClient(KeychainStore::inMemory());
  const std::string email = "e2e+two@example.com";
  const AuthResponse signedUp =
      client->signup(testing::testSignupRequest(email, client->authParams(email)));
  client->setTokens(TokenPair{signedUp.accessToken, signedUp.refreshToken});

  // Signing up again: the server's own sentence reaches the caller.
  try {
    client->signup(testing::testSignupRequest(email, client->authParams(email)));
    ADD_FAILURE();
  } catch (const APIErrorInfo& info) {
    EXPECT_EQ(info.status(), 409);
    // The test asks just for some code and does not pin its text.
    EXPECT_FALSE(info.code().empty());
  }

  // The id is well formed but belongs to no folder, so it passes the client's path check and the
  // failure comes from the server.
  EXPECT_THROW(client->folder("00000000-0000-4000-8000-000000000000"), APIError);
  try {
    client->createFolder(folderRequest("00000000-0000-4000-8000-000000000000", 1));
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_TRUE(error.kind() == APIError::Kind::folderMissing ||
                error.kind() == APIError::Kind::notFound)
        << error.what();
  }
}

TEST_F(APIClientE2ETest, TrashUploadsAndChangeFeed) {
  auto [client, root] = signedIn("e2e+trash@example.com");
  const RemoteFile file = uploadFile(*client, root, 1);
  const RemoteFolder folder = client->createFolder(folderRequest(root, 2));

  // An upload that is given up is gone.
  const CreateUploadResponse abandoned = client->createUpload({Hex::encode(Bytes(32, 9)), 100, 1});
  client->abortUpload(*abandoned.uploadId);
  EXPECT_THROW(client->uploadStatus(*abandoned.uploadId), APIError);

  client->deleteFile(file.id);
  client->deleteFolder(folder.id);
  const ChildrenPage trashed = client->trash(std::nullopt, 500);
  ASSERT_EQ(trashed.files.size(), 1u);
  EXPECT_EQ(trashed.files.front().id, file.id);
  ASSERT_EQ(trashed.folders.size(), 1u);
  EXPECT_EQ(trashed.folders.front().id, folder.id);
  // The limit counts files and folders together: two trashed entries fill two pages of one. Adding
  // up all four lists avoids fixing which kind comes first.
  const ChildrenPage first = client->trash(std::nullopt, 1);
  ASSERT_TRUE(first.nextCursor);
  const ChildrenPage second = client->trash(first.nextCursor, 1);
  EXPECT_EQ(first.files.size() + first.folders.size() + second.files.size() + second.folders.size(),
            2u);

  const TrashRestoreResponse restored = client->restoreFromTrash(file.id);
  ASSERT_TRUE(restored.file);
  EXPECT_EQ(restored.file->id, file.id);
  EXPECT_FALSE(restored.folder);
  client->deletePermanently(folder.id);
  EXPECT_TRUE(client->trash(std::nullopt, 500).folders.empty());
  // The file was restored above, so it is deleted again to give `emptyTrash` something to remove.
  client->deleteFile(file.id);
  client->emptyTrash();
  const ChildrenPage empty = client->trash(std::nullopt, 500);
  EXPECT_TRUE(empty.files.empty() && empty.folders.empty() && !empty.nextCursor);

  const ChangesPage all = client->changes(0, 500);
  ASSERT_FALSE(all.changes.empty());
  EXPECT_FALSE(all.hasMore);
  EXPECT_EQ(all.latestSeq, all.changes.back().seq);
  // With a limit of 1, `latestSeq` still names the end of the whole feed, not of the page.
  // `hasMore` is what tells a reader to go on.
  const ChangesPage head = client->changes(0, 1);
  EXPECT_EQ(head.changes.size(), 1u);
  EXPECT_TRUE(head.hasMore);
  EXPECT_EQ(head.latestSeq, all.latestSeq);
  // `since` is exclusive: asking from the last number returns nothing, not the last change again.
  EXPECT_TRUE(client->changes(all.latestSeq, 500).changes.empty());
}

TEST_F(APIClientE2ETest, ShareAndDropLinks) {
  auto [client, root] = signedIn("e2e+links@example.com");
  const RemoteFolder folder = client->createFolder(folderRequest(root, 3));
  const RemoteFile file = uploadFile(*client, folder.id, 4);

  // A link to a folder with its file; then one entry replaced, the expiry set and cleared.
  const ShareEntry top = entry("folder", folder.id, std::nullopt);
  // The parent is the id of the top entry within the share, not the id of the folder it stands
  // for.
  ShareEntry child = entry("file", file.id, top.entryId);
  child.wrappedKey = Bytes(60, 0x12);
  child.blobId = file.blobId;
  child.encryptedSize = file.encryptedSize;
  child.chunkCount = file.chunkCount;
  CreateShareRequest request;
  request.entityType = "folder";
  request.entityId = folder.id;
  request.entries = {top, child};
  const Share share = client->createShare(request);
  EXPECT_EQ(share.entityId, folder.id);
  ASSERT_EQ(client->shares().size(), 1u);
  ShareDetail detail = client->share(share.id);
  EXPECT_EQ(detail.entries.size(), 2u);

  const ShareEntry other = entry("file", file.id, top.entryId);
  // One call adds the new entry and deletes the old one. Both stand for the same file, so entries
  // are told apart by entry id, not by entity id.
  client->updateShareEntries(share.id, {other}, {child.entryId});
  detail = client->share(share.id);
  // A set, so that the order in which the server lists entries does not matter.
  std::set<std::string> ids;
  for (const auto& e : detail.entries) ids.insert(e.entryId);
  EXPECT_EQ(ids, (std::set<std::string>{top.entryId, other.entryId}));
  EXPECT_TRUE(client->updateShare(share.id, Date{4'000'000'000}).expiresAt);
  // An absent date is sent as a request to clear the expiry, not as "leave unchanged".
  EXPECT_FALSE(client->updateShare(share.id, std::nullopt).expiresAt);
  client->revokeShare(share.id);
  // A revoked share may vanish from the list or stay with `revokedAt` set; both pass.
  for (const auto& s : client->shares()) EXPECT_TRUE(s.id != share.id || s.revokedAt);

  // The drop key pair, a drop link, and two files arriving through it.
  EXPECT_EQ(client->dropKey(), std::nullopt);
  const DropKeyRecord key{Bytes(32, 0x21), Bytes(60, 0x22)};
  EXPECT_EQ(client->putDropKey(key.publicKey, key.wrappedPrivateKey), key);
  EXPECT_EQ(client->dropKey(), key);

  // The link is created through `send` directly, with a path relative to the API's "/v1" base.
  CreateDropLinkRequest create;
  create.tokenHash = Hex::encode(Bytes(32, 0x31));
  create.folderId = root;
  create.linkEnc = Bytes(40, 0x32);
  create.expiresAt = Date{4'000'000'000};
  const DropLink link =
      decodeAnswer<DropLinkEnvelope>(
          client->send(
              {.method = "POST", .path = "/drops", .body = create.toJSON(), .authenticated = true}))
          .link;
  ASSERT_EQ(client->dropLinks().size(), 1u);
  // Plays the outside sender through the control channel. The ASSERT leaves only this lambda when
  // it fails, and the test goes on to the inbox checks.
  const auto seed = [&] {
    const JSON item = {{"linkId", link.id},
                       {"ephemeralPublicKey", Base64::encode(Bytes(32, 0x41))},
                       {"wrappedKey", Base64::encode(Bytes(60, 0x42))},
                       {"metaEnc", Base64::encode(Bytes(40, 0x43))},
                       {"chunkCount", 1},
                       {"blob", Base64::encode(Bytes(100, 0x44))}};
    ASSERT_EQ(control("POST", "/__control/drops/items", item).status, 201);
  };
  // Two items with equal content: one to claim, one to delete.
  seed();
  seed();
  const DropInboxResponse inbox = client->dropInbox(std::nullopt);
  ASSERT_EQ(inbox.items.size(), 2u);
  EXPECT_FALSE(inbox.nextCursor);
  ClaimDropItemRequest claim{root, Bytes(48, 0x51), Hex::encode(Bytes(32, 0x52)), Bytes(60, 0x53)};
  const RemoteFile claimed = client->claimDropItem(inbox.items[0].id, claim);
  EXPECT_EQ(claimed.folderId, root);
  // 100 is the length of the blob planted by `seed`, so the claimed file took over the item's
  // blob.
  EXPECT_EQ(claimed.encryptedSize, 100);
  client->deleteDropItem(inbox.items[1].id);
  // Empty only if claiming also took its item out of the inbox, as just the other one was deleted.
  EXPECT_TRUE(client->dropInbox(std::nullopt).items.empty());
  client->revokeDropLink(link.id);
  for (const auto& l : client->dropLinks()) EXPECT_TRUE(l.id != link.id || l.revokedAt);
}

}  // namespace
}  // namespace tw
