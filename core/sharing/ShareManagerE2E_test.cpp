// Public share links end to end against the local test server: what a create sends, what it
// keeps on the device, and what a recipient who holds only the link can read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api/APIError.h"
#include "core/api/testing/Gate.h"
#include "core/api/testing/ScriptedServer.h"
#include "core/api/testing/TestTokens.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ThrownBy.h"
#include "core/keychain/KeyVault.h"
#include "core/keychain/KeychainStore.h"
#include "core/keychain/SessionInfo.h"
#include "core/sharing/testing/ShareTestSupport.h"
#include "core/wire/Envelopes.h"
#include "core/wire/FolderFileBodies.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/CryptoContext.h"
#include "crypto/LinkKey.h"
#include "crypto/TWCrypto.h"

namespace tw::testing_support {
namespace {

// Each test makes a link through a ShareManager and checks it from up to three sides: the request
// the server logged, the key row or cached entries kept on the device, and what recipientView()
// opens from the URL alone. Tests that count requests call clearLog() after their setup, so that
// only the requests of the tested call are in the log.
class ShareManagerE2ETest : public ShareE2E {
 protected:
  void SetUp() override {
    ShareE2E::SetUp();
    manager_ = makeManager();
  }

  // The create request as the server received it.
  static JSON createBody() {
    // Works only if exactly one create was logged since the last clearLog(). The check is an
    // EXPECT because ASSERT macros need a void function; the null JSON returned for a missing
    // create or body lets the caller's own checks fail instead of reading past the end.
    const auto creates = logged("POST", "/v1/shares");
    EXPECT_EQ(creates.size(), 1u);
    return creates.empty() || !creates[0].body ? JSON() : *creates[0].body;
  }

  // Adds a fault rule answering the create with a share whose token is `token` (none: left out).
  void answerCreateWith(const std::optional<JSON>& token) {
    // Only the token varies. An absent optional leaves the key out, while JSON(nullptr) sends
    // "token": null, so the two forms of a missing token can be tested apart.
    JSON share = {{"id", randomUUIDString()}, {"entityType", "folder"}, {"entityId", "x"}};
    if (token) share["token"] = *token;
    fault({{"action", "raw"},
           {"method", "POST"},
           {"path", "/v1/shares"},
           {"status", 201},
           {"contentType", "application/json"},
           {"body", JSON{{"share", share}}.dump()}});
  }

  // Password links made here open only if recipientView() gets the same Argon2 cost this manager
  // derives with, because the share record does not carry the cost.
  std::shared_ptr<ShareManager> manager_;
};

// An empty string, unlike std::nullopt, arrives as a password that is present. It must still count
// as none on both sides: no salt is sent or returned, the entry key is the link key itself, and
// the recipient opens the link with no password at all.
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
  // The view maps each path, starting with the shared item's own name, to the file's plain bytes,
  // or to "<folder>" for a folder.
  EXPECT_EQ(recipientView(*service_, created.url, created.share.id, std::nullopt, cheapArgon2()),
            (std::map<std::string, std::string>{{"Trip", "<folder>"}, {"Trip/a.txt", "alpha"}}));
}

// One character is the shortest password that counts as one. This manager derives with the default
// Argon2 cost instead of the cheap one, so the parameters real devices use are run here as well.
TEST_F(ShareManagerE2ETest, OneCharacterPasswordMakesASaltAndADerivedKey) {
  const IndexItem shared = folder("Locked");
  const auto manager = makeManager(Argon2Params::defaults());
  clearLog();
  const auto created = manager->create(shared.id, std::string("x"), std::nullopt);

  const JSON body = createBody();
  ASSERT_TRUE(body.contains("passwordSalt"));
  const Bytes salt = JSONReader(body).required<Bytes>("passwordSalt");
  EXPECT_EQ(salt.size(), 16u);
  // The salt has to come back unchanged in the share record: the recipient derives the entry key
  // from the password and this salt, and a different salt would give a different key.
  EXPECT_EQ(created.share.passwordSalt, salt);
  const auto key = localKey(created.share.id);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->entryKey.size(), 32u);
  EXPECT_NE(key->entryKey, key->linkKey);
}

// The password holds a non-ASCII letter, so both sides must derive from the same UTF-8 bytes. The
// nested folder shows that names and file keys open at each depth, not just directly below the
// shared folder.
TEST_F(ShareManagerE2ETest, RecipientReadsEveryNameAndFileFromTheLinkAlone) {
  const IndexItem shared = folder("Album");
  const IndexItem inner = folder("Inner", shared.id);
  upload(shared.id, "top.txt", "top bytes");
  // The length 8 is needed because the text starts with a NUL byte; without it the string would be
  // empty. The space after \xff ends the hex escape, which would otherwise take in the "dee" of
  // "deep" as further digits.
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
  // The shared item's entry is the top of the link, so it has no parent entry even though the file
  // lies in a folder of the drive.
  EXPECT_TRUE(body["entries"][0]["parentEntryId"].is_null());
  // The entry points at the blob that is already stored; sharing a file does not upload its
  // content a second time.
  EXPECT_EQ(body["entries"][0]["blobId"], file.blobId);
  // The single entry fits into the create request, so no separate entries call may follow.
  EXPECT_TRUE(logged("PUT", "/v1/shares/").empty());
  EXPECT_EQ(recipientView(*service_, created.url, created.share.id, std::nullopt, cheapArgon2()),
            (std::map<std::string, std::string>{{"single.txt", "just me"}}));
  EXPECT_EQ(manager_->entryCache(created.share.id).size(), 1u);
}

// The create request carries the first 500 entries and entries calls carry the rest. Once the
// create request has succeeded the share exists on the server, so a failure in a later batch has
// to revoke it, and the caller must still get the error of the failed batch.
TEST_F(ShareManagerE2ETest, EntriesTravelInBatchesOf500AndALaterFailureRevokesOnce) {
  const IndexItem shared = folder("Many");
  const RemoteFile first = upload(shared.id, "f", "same");
  struct Case {
    int entries;
    std::vector<std::size_t> calls;  // entries per entries call
  };
  // Each case tops up the same folder instead of building a new one: 498 copies bring it to 500
  // entries, then 1, 499 and 1 more bring it to 501, 1000 and 1001. The shared folder itself
  // counts as an entry.
  int made = 2;  // the folder and its first file
  // The cases sit on both sides of the batch limit. 1000 entries make one create with 500 and one
  // call with 500, with no empty call after it; 1001 make a further call with the single entry
  // left over.
  for (const Case& c : std::vector<Case>{{500, {}}, {501, {1}}, {1000, {500}}, {1001, {500, 1}}}) {
    // The running count in the prefix ("f2-", "f500-", "f501-", "f1000-") keeps the names of one
    // round apart from those of the others.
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
    // The four links made above still have their rows, so "nothing stored" means the same set of
    // ids as before, not an empty set.
    const auto keysBefore = manager_->knownShareIds();
    clearLog();
    // Skipping one match lets the first entries call through, so 1000 of the 1001 entries are on
    // the server when the call with the last one is refused.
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
    // One call that went through and one that was refused: the 422 is not retried.
    EXPECT_EQ(logged("PUT", "/v1/shares/").size(), 2u);
    // One revocation is attempted whether it succeeds or gets the 500; a failed one is not
    // repeated.
    const auto revokes = logged("DELETE", "/v1/shares/");
    ASSERT_EQ(revokes.size(), 1u) << revokeFails;
    EXPECT_EQ(manager_->knownShareIds(), keysBefore) << "nothing stored";
    // The create threw and returned no share, so the path of the revocation is where the test
    // learns the id.
    const std::string shareId = revokes[0].path.substr(std::string("/v1/shares/").size());
    EXPECT_EQ(service_->api()->share(shareId).share.revokedAt.has_value(), !revokeFails);
    EXPECT_TRUE(manager_->entryCache(shareId).empty());
  }
}

// The walk appends the whole listing of a folder, subfolders before files, then goes on with the
// folder found last. If the server lists A before B, the order is Top, A, B, top.txt, then B1,
// b.txt, b1.txt from B's tree, and a.txt at the end.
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

  // Names travel sealed, so the test opens them with the entry key from the device's own row.
  const auto key = localKey(created.share.id);
  ASSERT_TRUE(key.has_value());
  std::vector<std::string> names;
  // Filled while the entries are read in order, so a parent's name is found only if the parent
  // came earlier. A child sent before its parent would get an empty name here and fail the
  // comparison of parents.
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
  // Visits the tree of the folder listed last first. With A listed first the values are false,
  // true, which appends B's tree and then A's; with B listed first it is the other way round.
  for (const bool isA : {!aFirst, aFirst}) {
    const auto& tree = isA ? aTree : bTree;
    const auto& treeParents = isA ? aParents : bParents;
    expected.insert(expected.end(), tree.begin(), tree.end());
    expectedParents.insert(expectedParents.end(), treeParents.begin(), treeParents.end());
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(parents, expectedParents);
}

// The root can be shared like any folder, and its entry carries the fixed name "My Files". Nothing
// was added to the drive, so the view holds that one row.
TEST_F(ShareManagerE2ETest, TheAccountsRootFolderIsNamedMyFiles) {
  const auto created = manager_->create(root_, std::nullopt, std::nullopt);
  EXPECT_EQ(recipientView(*service_, created.url, created.share.id, std::nullopt, cheapArgon2()),
            (std::map<std::string, std::string>{{"My Files", "<folder>"}}));
}

TEST_F(ShareManagerE2ETest, FolderWithoutMetadataFailsBeforeAnythingIsSent) {
  const IndexItem shared = folder("Bare");
  // The answer leaves out the folder's sealed metadata, so there is no name to seal for the link.
  // The create must stop at this point, before the server has a share that would need revoking.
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

// The token becomes part of the URL path, so characters that would change how the URL is read are
// refused: "/" adds a segment, "?" starts a query, "#" starts the fragment where the key belongs,
// and "%41" reads as "A". Absent, null, empty and overlong tokens fail with the same error.
TEST_F(ShareManagerE2ETest, AMissingOrUnsafeTokenStoresNothing) {
  const IndexItem shared = folder("Tokens");
  for (const std::optional<JSON>& token : std::vector<std::optional<JSON>>{
           std::nullopt, JSON(nullptr), JSON(""), JSON("a/b"), JSON("x#k=evil"), JSON("q?r"),
           JSON("sp ace"), JSON("%41"), JSON(std::string(257, 'a'))}) {
    answerCreateWith(token);
    EXPECT_EQ(thrownBy<APIError>([&] { manager_->create(shared.id, std::nullopt, std::nullopt); }),
              APIError::decoding("share token missing"))
        << (token ? token->dump() : "absent");
    // Looks at the index itself rather than asking the manager, so a row would be seen even if the
    // manager could not open it.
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
  // A 32-byte key has 256 bits; at 6 bits a character, unpadded base64url needs 43 characters.
  EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex("[A-Za-z0-9_-]{43}")));
  const auto key = localKey(created.share.id);
  // Decoding the fragment must give back the very key that was stored; otherwise linkURL() would
  // later show a different link from the one handed out.
  EXPECT_EQ(LinkKey::fromFragment(*created.url.fragment).bytes(), key->linkKey);
  EXPECT_EQ(manager_->linkURL(created.share.id), created.url);
  EXPECT_EQ(manager_->existingLink(shared.id), created.url);

  const auto activity = service_->index()->recentActivity(1);
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].kind, "share");
  EXPECT_EQ(activity[0].title, "Created link");
  // The activity row names only the host. The full URL contains the link key, which must not reach
  // an activity row.
  EXPECT_EQ(activity[0].detail, created.url.host);
  EXPECT_FALSE(activity[0].isError);
}

TEST_F(ShareManagerE2ETest, NoURLWithoutARowAKeyOrARowThatOpens) {
  const IndexItem shared = folder("Gone");
  const auto created = manager_->create(shared.id, std::nullopt, std::nullopt);

  EXPECT_EQ(manager_->linkURL(randomUUIDString()), std::nullopt);
  EXPECT_EQ(manager_->existingLink(randomUUIDString()), std::nullopt);

  // Shares the server and the index with manager_ but has an empty vault. The key row is there,
  // yet without a master key it cannot be opened, so both lookups give no URL instead of failing.
  ShareManager keyless(std::make_shared<APIClientShares>(service_->api()),
                       std::make_shared<LocalIndexShares>(service_->index()),
                       std::make_shared<KeyVault>(KeychainStore::inMemory()),
                       service_->configuration());
  EXPECT_EQ(keyless.linkURL(created.share.id), std::nullopt);
  EXPECT_EQ(keyless.existingLink(shared.id), std::nullopt);

  // A row sealed under another account's key: known, but it gives no link.
  const std::string foreignId = randomUUIDString();
  const auto foreign = MasterKey::generate();
  // The row holds a valid record for the same item, sealed in the right context; only the sealing
  // key is wrong. It therefore tests that a row that does not open is passed over.
  service_->index()->saveShareKey(
      foreignId, shared.id,
      TWCrypto::seal(foreign.bytes(), viewOf(localKey(created.share.id)->serialized()),
                     CryptoContext::localShareKey));
  // Ids are reported without opening the rows, so the foreign one is listed too.
  EXPECT_EQ(manager_->knownShareIds(), (std::set<std::string>{created.share.id, foreignId}));
  EXPECT_EQ(manager_->linkURL(foreignId), std::nullopt);
  // The foreign row names the same item and its random id may sort before or after the good one;
  // the lookup must find the good link in either case.
  EXPECT_EQ(manager_->existingLink(shared.id), created.url);
}

// The server comes first: if the keys were dropped before a failed revocation, the link would stay
// live while this device could no longer show it. After the 500 the URL and the cached entries are
// intact, and the same call can be repeated.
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
  // Removing the expiry has to send "expiresAt" as an explicit null; a body without the key would
  // not tell the server to change anything.
  ASSERT_TRUE(patches[1].body && patches[1].body->contains("expiresAt"));
  EXPECT_TRUE((*patches[1].body)["expiresAt"].is_null());

  const auto listed = manager_->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, created.share.id);
}

TEST_F(ShareManagerE2ETest, KnownShareIdsAnswerWhileAPasswordIsDerived) {
  // The derivation is held until the test lets it end: whatever answers meanwhile does not wait
  // for it, and would not answer at all if the create held a lock of the manager across it.
  tw::testing::Gate derivationMayEnd;
  std::atomic<bool> deriving{false};
  ShareManager::Options options{.argon2 = cheapArgon2()};
  // Raises the flag, waits at the gate, then runs the real derivation, so the create ends with a
  // proper key. The gate and the flag are captured by reference and are declared before the
  // manager and the futures, so they outlive both.
  options.runDerivation = [&](const std::function<SecretBytes()>& derive) {
    deriving.store(true);
    derivationMayEnd.wait();
    return derive();
  };
  ShareManager manager(std::make_shared<APIClientShares>(service_->api()),
                       std::make_shared<LocalIndexShares>(service_->index()), service_->vault(),
                       service_->configuration(), options);
  // Made while the gate is still closed: a derivation for this link would block the test here.
  const IndexItem earlierFolder = folder("Earlier");
  const auto earlier = manager.create(earlierFolder.id, std::nullopt, std::nullopt);
  EXPECT_FALSE(deriving.load()) << "a link without password derives nothing";
  // Added after the link was made, so the link has no entry for it yet. This gives maintain()
  // exactly one entry to send while the other create is held.
  const IndexItem inside = plantFile("x.txt", earlierFolder.id);

  clearLog();
  auto creating = std::async(std::launch::async, [&] {
    return manager.create(folder("Slow").id, std::string("secret"), std::nullopt);
  });
  ASSERT_TRUE(eventually([&] { return deriving.load(); }));
  // Collected on the answering thread while the derivation is held, and compared only after the
  // gate has opened.
  struct Answers {
    std::set<std::string> ids;
    std::size_t cached = 0;
    std::size_t upkeepCalls = 0;
    std::size_t createCalls = 0;
  };
  // Runs on a thread of its own, so that a manager that blocks shows up as a timeout below instead
  // of hanging the test.
  auto answering = std::async(std::launch::async, [&] {
    Answers answers;
    answers.ids = manager.knownShareIds();
    answers.cached = manager.entryCache(earlier.share.id).size();
    manager.maintain({inside.id});
    answers.upkeepCalls = entriesCalls(earlier.share.id).size();
    answers.createCalls = logged("POST", "/v1/shares").size();
    return answers;
  });
  const bool answered =
      answering.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The gate must open before the first ASSERT that can return. A future from std::async waits for
  // its task when destroyed, so leaving the test with the gate closed would never end.
  derivationMayEnd.open();
  ASSERT_TRUE(answered) << "the manager waited for the derivation";
  const Answers answers = answering.get();
  EXPECT_EQ(answers.ids, (std::set<std::string>{earlier.share.id}));
  // Read before maintain() ran, so only the folder's own entry is cached.
  EXPECT_EQ(answers.cached, 1u);
  EXPECT_EQ(answers.upkeepCalls, 1u);
  // The entries are sealed under the derived key, so the create request cannot go out before the
  // derivation has ended.
  EXPECT_EQ(answers.createCalls, 0u) << "the create was still deriving";

  const auto created = creating.get();
  EXPECT_EQ(manager.knownShareIds(), (std::set<std::string>{earlier.share.id, created.share.id}));
}

TEST_F(ShareManagerE2ETest, AListingThatLeadsBackIntoTheWalkFailsBeforeAnythingIsSent) {
  // A server whose tree is not a tree: the shared folder "Top" (below "Parent", below "Grand",
  // as the local index knows them) lists its children A and B as each case says.
  const std::string top = randomUUIDString(), parent = randomUUIDString(),
                    grand = randomUUIDString(), a = randomUUIDString(), b = randomUUIDString(),
                    c = randomUUIDString();
  struct Case {
    std::string what;
    std::map<std::string, std::vector<std::string>> subfolders;  // listing of each folder
    std::size_t listings;  // the walk ends with the listing that leads back
  };
  // The listing counts follow from the walk taking the last folder first. With A and B both
  // listing C, the order is Top, B, C, A, and A's listing names C again: 4 listings. When B lists
  // "Grand", A is never reached: 2. A name repeated within Top's own listing is caught at once: 1.
  const std::vector<Case> cases = {
      {"a folder listing itself", {{top, {a}}, {a, {a}}}, 2},
      {"a folder listing the shared folder", {{top, {a}}, {a, {top}}}, 2},
      {"a folder listing the shared folder's parent", {{top, {a}}, {a, {parent}}}, 2},
      {"a folder listing an ancestor the index knows", {{top, {a, b}}, {b, {grand}}}, 2},
      {"two folders listing the same folder", {{top, {a, b}}, {a, {c}}, {b, {c}}}, 4},
      {"one listing naming a folder twice", {{top, {a, a}}}, 1},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    tw::testing::ScriptedServer scripted;
    // A device of its own, so that its session does not replace the fixture's.
    const std::string name = randomUUIDString();
    const DevicePlace device(scratch() / name);
    const auto service =
        placeService(place(), scripted.baseURL(), name + ".sqlite", {}, device.keychain());
    service->keychain()->saveSession(SessionInfo{"user", "a@example.com", "device-1", "Mac", grand});
    service->api()->setTokens(
        TokenPair{tw::testing::makeAccessToken("user", 4'000'000'000), "refresh"});
    // The fixture's master key also seals the folder records below, so their metadata opens on
    // this device.
    service->vault()->set(*mk_);
    const auto record = [&](const std::string& id, const std::optional<std::string>& parentId) {
      RemoteFolder folder;
      folder.id = id;
      folder.parentId = parentId;
      folder.metaEnc = mk_->sealMeta(FolderMeta("folder " + id.substr(0, 4)));
      return folder;
    };
    // The ancestors are known from the local index alone; the scripted server answers 404 for
    // their own records. The walk can thus recognise "Parent" and "Grand" only by looking up what
    // lies above the shared folder.
    service->index()->apply(record(grand, std::nullopt), *mk_);
    service->index()->apply(record(parent, grand), *mk_);
    service->index()->apply(record(top, parent), *mk_);
    scripted.setHandler([&](const tw::testing::RecordedRequest& request) {
      const std::string prefix = "/v1/folders/";
      const std::string path = request.path();
      if (request.method == "GET" && path.starts_with(prefix)) {
        const std::string rest = path.substr(prefix.size());
        if (rest == top) {
          return tw::testing::ScriptedResponse::json(200,
                                                     FolderEnvelope{record(top, parent)}.toJSON());
        }
        if (rest.ends_with("/children")) {
          const std::string id = rest.substr(0, rest.size() - std::string("/children").size());
          ChildrenPage page;
          if (const auto found = each.subfolders.find(id); found != each.subfolders.end()) {
            // Each child names the folder that lists it as its parent, so a record looks
            // consistent by itself and only the ids already met give the loop away.
            for (const auto& child : found->second) page.folders.push_back(record(child, id));
          }
          return tw::testing::ScriptedResponse::json(200, page.toJSON());
        }
      }
      // Any other request gets a 404 but is still recorded, so an attempt to create the share
      // would show up in the check for GET below.
      return tw::testing::ScriptedResponse::error(404, "not_found");
    });

    const auto error = thrownBy<APIError>([&] {
      service->shares()->create(top, std::nullopt, std::nullopt);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), APIError::Kind::decoding);
    std::size_t listings = 0;
    for (const auto& request : scripted.requests()) {
      EXPECT_EQ(request.method, "GET") << request.path();
      if (request.path().ends_with("/children")) ++listings;
    }
    EXPECT_EQ(listings, each.listings);
    EXPECT_TRUE(service->shares()->knownShareIds().empty());
  }
}

}  // namespace
}  // namespace tw::testing_support
