// Public share links end to end against the local test server: what a create sends, what it
// keeps on the device, and what a recipient who holds only the link can read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api/APIError.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/keychain/KeyVault.h"
#include "core/keychain/KeychainStore.h"
#include "core/sharing/testing/ShareTestSupport.h"
#include "core/wire/FolderFileBodies.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/CryptoContext.h"
#include "crypto/LinkKey.h"
#include "crypto/TWCrypto.h"

namespace tw::testing_support {
namespace {

class ShareManagerE2ETest : public ShareE2E {
 protected:
  void SetUp() override {
    ShareE2E::SetUp();
    manager_ = makeManager();
  }

  // The create request as the server received it.
  static JSON createBody() {
    const auto creates = logged("POST", "/v1/shares");
    EXPECT_EQ(creates.size(), 1u);
    return creates.empty() || !creates[0].body ? JSON() : *creates[0].body;
  }

  // Adds a fault rule answering the create with a share whose token is `token` (none: left out).
  void answerCreateWith(const std::optional<JSON>& token) {
    JSON share = {{"id", randomUUIDString()}, {"entityType", "folder"}, {"entityId", "x"}};
    if (token) share["token"] = *token;
    fault({{"action", "raw"},
           {"method", "POST"},
           {"path", "/v1/shares"},
           {"status", 201},
           {"contentType", "application/json"},
           {"body", JSON{{"share", share}}.dump()}});
  }

  std::shared_ptr<ShareManager> manager_;
};

// What the holder of the URL (and the password) reads: every entry's name, and for files the
// decrypted bytes, keyed by the entry's path of names.
std::map<std::string, std::string> recipientView(const TarnwellService& owner, const URL& url,
                                                 const std::string& shareId,
                                                 const std::optional<std::string>& password,
                                                 const Argon2Params& argon2) {
  const LinkKey linkKey = LinkKey::fromFragment(url.fragment.value_or(""));
  const ShareDetail detail = owner.api()->share(shareId);
  const SecretBytes entryKey = linkKey.entryKey(detail.share.passwordSalt ? password : std::nullopt,
                                                detail.share.passwordSalt, argon2);
  std::map<std::string, std::string> paths;  // entry id -> path
  std::map<std::string, std::string> view;
  for (const ShareEntry& entry : detail.entries) {
    const EntryMeta meta = openLinkMeta(entryKey, entry.metaEnc);
    paths[entry.entryId] = meta.name();
  }
  for (const ShareEntry& entry : detail.entries) {
    std::string path = paths[entry.entryId];
    for (auto parent = entry.parentEntryId; parent;) {
      path = paths[*parent] + "/" + path;
      const auto up = std::find_if(detail.entries.begin(), detail.entries.end(),
                                   [&](const ShareEntry& e) { return e.entryId == *parent; });
      parent = up == detail.entries.end() ? std::nullopt : up->parentEntryId;
    }
    if (entry.entityType == "folder") {
      view[path] = "<folder>";
      continue;
    }
    const SecretBytes fk = unwrapLinkKey(entryKey, *entry.wrappedKey);
    const DownloadInfo info = owner.api()->downloadInfo(entry.entityId);
    const Bytes cipher = owner.api()->getRange(info.url, ByteRange{0, *entry.encryptedSize});
    const ByteBuffer plain = ChunkCrypto::decryptChunk(fk, 0, *entry.chunkCount, cipher);
    view[path] = std::string(plain.begin(), plain.end());
  }
  return view;
}

TEST_F(ShareManagerE2ETest, EmptyPasswordMakesALinkWithoutPassword) {
  const IndexItem shared = folder("Trip");
  upload(shared.id, "a.txt", "alpha");
  clearLog();
  const auto created = manager_->create(shared.id, std::string(), std::nullopt);

  EXPECT_FALSE(createBody().contains("passwordSalt"));
  EXPECT_FALSE(created.share.passwordSalt.has_value());
  const auto key = localKey(created.share.id);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->entryKey, key->linkKey);
  EXPECT_EQ(key->token, created.share.token);
  EXPECT_EQ(key->entityId, shared.id);
  EXPECT_EQ(key->entityType, "folder");
  EXPECT_EQ(recipientView(*service_, created.url, created.share.id, std::nullopt, cheapArgon2()),
            (std::map<std::string, std::string>{{"Trip", "<folder>"}, {"Trip/a.txt", "alpha"}}));
}

TEST_F(ShareManagerE2ETest, OneCharacterPasswordMakesASaltAndADerivedKey) {
  const IndexItem shared = folder("Locked");
  const auto manager = makeManager(Argon2Params::defaults());
  clearLog();
  const auto created = manager->create(shared.id, std::string("x"), std::nullopt);

  const JSON body = createBody();
  ASSERT_TRUE(body.contains("passwordSalt"));
  const Bytes salt = JSONReader(body).required<Bytes>("passwordSalt");
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(created.share.passwordSalt, salt);
  const auto key = localKey(created.share.id);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->entryKey.size(), 32u);
  EXPECT_NE(key->entryKey, key->linkKey);
}

TEST_F(ShareManagerE2ETest, RecipientReadsEveryNameAndFileFromTheLinkAlone) {
  const IndexItem shared = folder("Album");
  const IndexItem inner = folder("Inner", shared.id);
  upload(shared.id, "top.txt", "top bytes");
  upload(inner.id, "deep.bin", std::string("\x00\x01\xff deep", 8));
  const auto created = manager_->create(shared.id, std::string("pässword"), std::nullopt);

  EXPECT_EQ(recipientView(*service_, created.url, created.share.id, "pässword", cheapArgon2()),
            (std::map<std::string, std::string>{
                {"Album", "<folder>"},
                {"Album/Inner", "<folder>"},
                {"Album/Inner/deep.bin", std::string("\x00\x01\xff deep", 8)},
                {"Album/top.txt", "top bytes"}}));
  // Without the password the entries stay shut.
  EXPECT_ANY_THROW(recipientView(*service_, created.url, created.share.id, "wrong", cheapArgon2()));
}

TEST_F(ShareManagerE2ETest, FileShareMakesOneEntryAndNoEntriesCall) {
  const RemoteFile file = upload(root_, "single.txt", "just me");
  clearLog();
  const auto created = manager_->create(file.id, std::nullopt, std::nullopt);

  const JSON body = createBody();
  EXPECT_EQ(body["entityType"], "file");
  ASSERT_EQ(body["entries"].size(), 1u);
  EXPECT_TRUE(body["entries"][0]["parentEntryId"].is_null());
  EXPECT_EQ(body["entries"][0]["blobId"], file.blobId);
  EXPECT_TRUE(logged("PUT", "/v1/shares/").empty());
  EXPECT_EQ(recipientView(*service_, created.url, created.share.id, std::nullopt, cheapArgon2()),
            (std::map<std::string, std::string>{{"single.txt", "just me"}}));
  EXPECT_EQ(manager_->entryCache(created.share.id).size(), 1u);
}

TEST_F(ShareManagerE2ETest, EntriesTravelInBatchesOf500AndALaterFailureRevokesOnce) {
  const IndexItem shared = folder("Many");
  const RemoteFile first = upload(shared.id, "f", "same");
  struct Case {
    int entries;
    std::vector<std::size_t> calls;  // entries per entries call
  };
  int made = 2;  // the folder and its first file
  for (const Case& c : std::vector<Case>{{500, {}}, {501, {1}}, {1000, {500}}, {1001, {500, 1}}}) {
    copies(first, shared.id, c.entries - made, "f" + std::to_string(made) + "-");
    made = c.entries;
    clearLog();
    const auto created = manager_->create(shared.id, std::nullopt, std::nullopt);

    EXPECT_EQ(createBody()["entries"].size(), std::min(c.entries, 500)) << c.entries;
    std::vector<std::size_t> calls;
    for (const auto& call : entriesCalls(created.share.id)) {
      EXPECT_TRUE(call.deleteEntryIds.empty());
      calls.push_back(call.upsert.size());
    }
    EXPECT_EQ(calls, c.calls) << c.entries;
    EXPECT_EQ(serverEntries(created.share.id).size(), static_cast<std::size_t>(c.entries));
    EXPECT_EQ(manager_->entryCache(created.share.id).size(), static_cast<std::size_t>(c.entries));
  }

  // 1001 entries: the second entries call fails, with and without the revocation failing too.
  for (const bool revokeFails : {false, true}) {
    const auto keysBefore = manager_->knownShareIds();
    clearLog();
    fault({{"action", "status"},
           {"method", "PUT"},
           {"path", "/v1/shares/*/entries"},
           {"skip", 1},
           {"status", 422},
           {"code", "too_many"}});
    if (revokeFails) {
      fault(
          {{"action", "status"}, {"method", "DELETE"}, {"path", "/v1/shares/*"}, {"status", 500}});
    }
    try {
      manager_->create(shared.id, std::nullopt, std::nullopt);
      ADD_FAILURE() << "the create succeeded";
    } catch (const APIError& error) {
      // That call's error, not the revocation's.
      EXPECT_EQ(error.status(), 422);
      EXPECT_EQ(error.code(), "too_many");
    }
    EXPECT_EQ(logged("PUT", "/v1/shares/").size(), 2u);
    const auto revokes = logged("DELETE", "/v1/shares/");
    ASSERT_EQ(revokes.size(), 1u) << revokeFails;
    EXPECT_EQ(manager_->knownShareIds(), keysBefore) << "nothing stored";
    const std::string shareId = revokes[0].path.substr(std::string("/v1/shares/").size());
    EXPECT_EQ(service_->api()->share(shareId).share.revokedAt.has_value(), !revokeFails);
    EXPECT_TRUE(manager_->entryCache(shareId).empty());
  }
}

TEST_F(ShareManagerE2ETest, WalkListsEachFolderFoldersFirstAndGoesDepthFirstFromTheLast) {
  const IndexItem shared = folder("Top");
  const IndexItem a = folder("A", shared.id);
  const IndexItem b = folder("B", shared.id);
  const IndexItem b1 = folder("B1", b.id);
  upload(shared.id, "top.txt", "1");
  upload(a.id, "a.txt", "2");
  upload(b.id, "b.txt", "3");
  upload(b1.id, "b1.txt", "4");
  clearLog();
  const auto created = manager_->create(shared.id, std::nullopt, std::nullopt);

  const auto key = localKey(created.share.id);
  ASSERT_TRUE(key.has_value());
  std::vector<std::string> names;
  std::map<std::string, std::string> nameOfEntry;
  std::vector<std::string> parents;
  const JSON body = createBody();
  for (const auto& entry : body["entries"]) {
    const ShareEntry decoded = ShareEntry::fromJSON(JSONReader(entry));
    names.push_back(openLinkMeta(key->entryKey, decoded.metaEnc).name());
    nameOfEntry[decoded.entryId] = names.back();
    parents.push_back(decoded.parentEntryId ? nameOfEntry[*decoded.parentEntryId] : "-");
  }
  // The listing gives A and B in the server's order; the later one's tree comes first.
  const auto listed = service_->api()->allChildren(shared.id).folders;
  ASSERT_EQ(listed.size(), 2u);
  const bool aFirst = listed[0].id == a.id;
  const std::vector<std::string> aTree = {"a.txt"}, aParents = {"A"};
  const std::vector<std::string> bTree = {"B1", "b.txt", "b1.txt"}, bParents = {"B", "B", "B1"};
  std::vector<std::string> expected = {"Top", aFirst ? "A" : "B", aFirst ? "B" : "A", "top.txt"};
  std::vector<std::string> expectedParents = {"-", "Top", "Top", "Top"};
  for (const bool isA : {!aFirst, aFirst}) {
    const auto& tree = isA ? aTree : bTree;
    const auto& treeParents = isA ? aParents : bParents;
    expected.insert(expected.end(), tree.begin(), tree.end());
    expectedParents.insert(expectedParents.end(), treeParents.begin(), treeParents.end());
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(parents, expectedParents);
}

TEST_F(ShareManagerE2ETest, TheAccountsRootFolderIsNamedMyFiles) {
  const auto created = manager_->create(root_, std::nullopt, std::nullopt);
  EXPECT_EQ(recipientView(*service_, created.url, created.share.id, std::nullopt, cheapArgon2()),
            (std::map<std::string, std::string>{{"My Files", "<folder>"}}));
}

TEST_F(ShareManagerE2ETest, FolderWithoutMetadataFailsBeforeAnythingIsSent) {
  const IndexItem shared = folder("Bare");
  fault({{"action", "raw"},
         {"method", "GET"},
         {"path", "/v1/folders/" + shared.id},
         {"status", 200},
         {"contentType", "application/json"},
         {"body", JSON{{"folder", {{"id", shared.id}, {"parentId", root_}}}}.dump()}});
  clearLog();
  EXPECT_EQ(thrownBy<APIError>([&] { manager_->create(shared.id, std::nullopt, std::nullopt); }),
            APIError::decoding("folder metadata missing"));
  EXPECT_TRUE(logged("POST", "/v1/shares").empty());
  EXPECT_TRUE(manager_->knownShareIds().empty());
}

TEST_F(ShareManagerE2ETest, AMissingOrUnsafeTokenStoresNothing) {
  const IndexItem shared = folder("Tokens");
  for (const std::optional<JSON>& token : std::vector<std::optional<JSON>>{
           std::nullopt, JSON(nullptr), JSON(""), JSON("a/b"), JSON("x#k=evil"), JSON("q?r"),
           JSON("sp ace"), JSON("%41"), JSON(std::string(257, 'a'))}) {
    answerCreateWith(token);
    EXPECT_EQ(thrownBy<APIError>([&] { manager_->create(shared.id, std::nullopt, std::nullopt); }),
              APIError::decoding("share token missing"))
        << (token ? token->dump() : "absent");
    EXPECT_TRUE(service_->index()->shareKeys().empty());
  }
  // The longest and most varied token that is allowed.
  const std::string longest = "Az09-_.~" + std::string(248, 'z');
  answerCreateWith(JSON(longest));
  const auto created = manager_->create(shared.id, std::nullopt, std::nullopt);
  EXPECT_TRUE(created.url.path.ends_with("/s/" + longest)) << created.url.path;
}

TEST_F(ShareManagerE2ETest, TheURLIsTheWebBaseTokenAndKeyFragment) {
  const IndexItem shared = folder("Link");
  const auto created = manager_->create(shared.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(created.share.token.has_value());
  const std::string text = created.url.string();
  const std::string prefix =
      service_->configuration().webBaseURL.string() + "/s/" + *created.share.token + "#k=";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex("[A-Za-z0-9_-]{43}")));
  const auto key = localKey(created.share.id);
  EXPECT_EQ(LinkKey::fromFragment(*created.url.fragment).bytes(), key->linkKey);
  EXPECT_EQ(manager_->linkURL(created.share.id), created.url);
  EXPECT_EQ(manager_->existingLink(shared.id), created.url);

  const auto activity = service_->index()->recentActivity(1);
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].kind, "share");
  EXPECT_EQ(activity[0].title, "Created link");
  EXPECT_EQ(activity[0].detail, created.url.host);
  EXPECT_FALSE(activity[0].isError);
}

TEST_F(ShareManagerE2ETest, NoURLWithoutARowAKeyOrARowThatOpens) {
  const IndexItem shared = folder("Gone");
  const auto created = manager_->create(shared.id, std::nullopt, std::nullopt);

  EXPECT_EQ(manager_->linkURL(randomUUIDString()), std::nullopt);
  EXPECT_EQ(manager_->existingLink(randomUUIDString()), std::nullopt);

  ShareManager keyless(std::make_shared<APIClientShares>(service_->api()),
                       std::make_shared<LocalIndexShares>(service_->index()),
                       std::make_shared<KeyVault>(KeychainStore::inMemory()),
                       service_->configuration());
  EXPECT_EQ(keyless.linkURL(created.share.id), std::nullopt);
  EXPECT_EQ(keyless.existingLink(shared.id), std::nullopt);

  // A row sealed under another account's key: known, but it gives no link.
  const std::string foreignId = randomUUIDString();
  const auto foreign = MasterKey::generate();
  service_->index()->saveShareKey(
      foreignId, shared.id,
      TWCrypto::seal(foreign.bytes(), viewOf(localKey(created.share.id)->serialized()),
                     CryptoContext::localShareKey));
  EXPECT_EQ(manager_->knownShareIds(), (std::set<std::string>{created.share.id, foreignId}));
  EXPECT_EQ(manager_->linkURL(foreignId), std::nullopt);
  EXPECT_EQ(manager_->existingLink(shared.id), created.url);
}

TEST_F(ShareManagerE2ETest, RevokeForgetsTheKeysOnlyOnceTheServerRevoked) {
  const IndexItem shared = folder("Revoked");
  const auto created = manager_->create(shared.id, std::nullopt, std::nullopt);

  fault({{"action", "status"}, {"method", "DELETE"}, {"path", "/v1/shares/*"}, {"status", 500}});
  EXPECT_THROW(manager_->revoke(created.share.id), APIError);
  EXPECT_EQ(manager_->linkURL(created.share.id), created.url);
  EXPECT_FALSE(manager_->entryCache(created.share.id).empty());

  manager_->revoke(created.share.id);
  EXPECT_TRUE(service_->api()->share(created.share.id).share.revokedAt.has_value());
  EXPECT_EQ(manager_->linkURL(created.share.id), std::nullopt);
  EXPECT_TRUE(manager_->knownShareIds().empty());
  EXPECT_TRUE(manager_->entryCache(created.share.id).empty());
}

TEST_F(ShareManagerE2ETest, ListAndExpiry) {
  const IndexItem shared = folder("Expiring");
  const auto created = manager_->create(shared.id, std::nullopt, Date{2000000000});
  EXPECT_EQ(created.share.expiresAt, Date{2000000000});

  clearLog();
  EXPECT_EQ(manager_->setExpiry(created.share.id, Date{2100000000}).expiresAt, Date{2100000000});
  EXPECT_EQ(manager_->setExpiry(created.share.id, std::nullopt).expiresAt, std::nullopt);
  const auto patches = logged("PATCH", "/v1/shares/" + created.share.id);
  ASSERT_EQ(patches.size(), 2u);
  ASSERT_TRUE(patches[1].body && patches[1].body->contains("expiresAt"));
  EXPECT_TRUE((*patches[1].body)["expiresAt"].is_null());

  const auto listed = manager_->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, created.share.id);
}

// Passes every call through and reports when the create first reads the index, which it does
// just before the password derivation.
class WatchedIndex final : public ShareIndex {
 public:
  explicit WatchedIndex(std::shared_ptr<ShareIndex> inner) : inner_(std::move(inner)) {}
  std::optional<IndexItem> item(std::string_view id) override {
    lookedUp.store(true);
    return inner_->item(id);
  }
  void saveShareKey(std::string_view shareId, std::string_view entityId,
                    const Bytes& sealed) override {
    inner_->saveShareKey(shareId, entityId, sealed);
  }
  std::vector<LocalIndex::ShareKey> shareKeys() override { return inner_->shareKeys(); }
  void removeShareKey(std::string_view shareId) override { inner_->removeShareKey(shareId); }
  void log(std::string_view kind, std::string_view title, const std::optional<std::string>& detail,
           bool isError) override {
    inner_->log(kind, title, detail, isError);
  }

  std::atomic<bool> lookedUp{false};

 private:
  const std::shared_ptr<ShareIndex> inner_;
};

TEST_F(ShareManagerE2ETest, KnownShareIdsAnswerWhileAPasswordIsDerived) {
  const IndexItem shared = folder("Slow");
  auto index =
      std::make_shared<WatchedIndex>(std::make_shared<LocalIndexShares>(service_->index()));
  ShareManager manager(std::make_shared<APIClientShares>(service_->api()), index, service_->vault(),
                       service_->configuration());
  clearLog();
  auto creating = std::async(std::launch::async, [&] {
    return manager.create(shared.id, std::string("secret"), std::nullopt);
  });
  ASSERT_TRUE(eventually([&] { return index->lookedUp.load(); }));
  EXPECT_TRUE(manager.knownShareIds().empty());
  // The answer came while the derivation ran: the create had not yet asked the server anything.
  EXPECT_TRUE(requests().empty());
  const auto created = creating.get();
  EXPECT_EQ(manager.knownShareIds(), (std::set<std::string>{created.share.id}));
}

}  // namespace
}  // namespace tw::testing_support
