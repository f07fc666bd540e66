// The drop manager end to end against the local test server, with a test sender that drops files
// the way a web uploader does.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/foundation/Encoding.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ThrownBy.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sharing/DropManager.h"
#include "crypto/CryptoContext.h"
#include "crypto/MetaJSON.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

using testing::LoggedRequest;
using testing_support::DropSend;
using testing_support::thrownBy;
using Kind = APIError::Kind;

// The sizes asserted below fix this at 10 MiB: a file of kChunk + 1 bytes takes two chunks.
constexpr std::int64_t kChunk = TWCrypto::effectiveChunkSize;

// Each test signs up a fresh account and works on its own DropManager, which shares the service's
// API client and index but runs on a manual clock. Files arrive through send(), a drain is run
// with processInbox(), and the outcome is read from three sides: the returned result, the local
// index with its activity rows, and the server's request log. Tests call clearLog() just before
// the step they measure, so that set-up requests do not count.
class DropManagerE2ETest : public testing_support::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    service_ = makeService();
    signUp(*service_, freshEmail("drops"));
    root_ = *service_->rootFolderId();
    // The manager's clock is the real time, which the server's expiry check also reads.
    clock_ = std::make_shared<ManualClock>(SystemClock::shared()->now());
    // The provider captures the vault and reads the master key when the manager calls it, so no
    // key is copied here at set-up.
    manager_ = managerWith([vault = service_->vault()] { return vault->masterKey(); });
  }

  // Takes the key provider as a parameter so that a test can build a manager that has no master
  // key while everything else stays the same.
  std::shared_ptr<DropManager> managerWith(MasterKeyProvider masterKey) {
    return std::make_shared<DropManager>(std::make_shared<APIClientDrops>(service_->api()),
                                         std::make_shared<LocalIndexDrops>(service_->index()),
                                         std::move(masterKey), configuration(), clock_);
  }

  // Requests of the drop endpoints since the log was last cleared, as "METHOD path".
  static std::vector<std::string> dropCalls() {
    std::vector<std::string> calls;
    for (const auto& request : requests()) {
      if (request.path.starts_with("/v1/drops"))
        calls.push_back(request.method + " " + request.path);
    }
    return calls;
  }

  // The pattern has to match the whole path, so "/v1/drops" does not pick up "/v1/drops/key" or
  // the inbox requests.
  static std::vector<LoggedRequest> requestsTo(const std::string& method,
                                               const std::string& pathPattern) {
    std::vector<LoggedRequest> out;
    const std::regex pattern(pathPattern);
    for (auto& request : requests()) {
      if (request.method == method && std::regex_match(request.path, pattern)) {
        out.push_back(std::move(request));
      }
    }
    return out;
  }

  MasterKey masterKey() const { return *service_->vault()->masterKey(); }

  IndexItem folder(const std::string& name, const std::optional<std::string>& parent = {}) {
    return service_->createFolder(name, parent.value_or(root_), randomUUIDString());
  }

  // Creating a link also makes sure that the account has a drop key, which send() relies on. The
  // seven days leave ample room for the seconds by which send() moves the server's clock.
  DropManager::OwnedLink link(const std::string& folderId) {
    return manager_->create("Inbox", folderId, 7, DropManager::defaultMaxBytes,
                            DropManager::defaultMaxFiles, std::nullopt);
  }

  // Drops a file through the link, sealed for `ownerKey` (the account's drop key when absent).
  // The server's clock moves on a second after each, so that the inbox lists them in order.
  std::string send(const DropManager::OwnedLink& owned, const DropSend& item,
                   std::optional<Bytes> ownerKey = std::nullopt) {
    // The account must already have a drop key here, since the answer is dereferenced unchecked;
    // create a link first. The key is fetched over the API, so this adds a request to the log.
    if (!ownerKey) ownerKey = service_->api()->dropKey()->publicKey;
    const std::string id = testing_support::sendDropFile(control(), owned.link.id, *ownerKey, item);
    EXPECT_EQ(control().call("POST", "/__control/clock", JSON{{"advanceSeconds", 1}}).status, 200);
    return id;
  }

  // Filters by title because claims and failed drains are both logged under the kind "drop". A row
  // without a detail shows up as "-", which keeps it distinct from an empty detail.
  std::vector<std::string> activity(const std::string& title) {
    std::vector<std::string> details;
    // The index returns the newest rows first, hence the reversal below.
    for (const auto& row : service_->index()->recentActivity(2000)) {
      if (row.kind == "drop" && row.title == title) details.push_back(row.detail.value_or("-"));
    }
    std::reverse(details.begin(), details.end());  // oldest first
    return details;
  }

  static std::vector<std::string> idsOf(const std::vector<DropItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
  }

  std::shared_ptr<TarnwellService> service_;
  std::string root_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<DropManager> manager_;
};

// A fresh account has no key record, so the first create looks for one, uploads a new one and only
// then posts the link. The upload comes first because the URL's fragment carries the public key.
TEST_F(DropManagerE2ETest, CreateOnAFreshAccountMakesTheKeyAndSendsTheLinkAsSpecified) {
  const IndexItem inbox = folder("Inbox");
  clearLog();
  // The label mixes outer spaces, a tab and a no-break space to exercise the cleaning: the tab is
  // removed rather than turned into a space, giving "Taxforms".
  const DropManager::OwnedLink owned =
      manager_->create("  Tax\tforms\u00a0", inbox.id, 45, 5'000, 7, std::nullopt);
  EXPECT_EQ(dropCalls(),
            (std::vector<std::string>{"GET /v1/drops/key", "PUT /v1/drops/key", "POST /v1/drops"}));

  ASSERT_TRUE(owned.secret);
  const std::string& token = owned.secret->token;
  // Twenty-two characters of the URL-safe alphabet are what 16 bytes take in base64 without
  // padding.
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{22}"))) << token;
  EXPECT_EQ(owned.secret->label, "Taxforms");
  EXPECT_EQ(owned.secret->folderId, inbox.id);
  const Bytes publicKey = service_->api()->dropKey()->publicKey;
  ASSERT_TRUE(owned.url);
  // The key and label sit behind the "#", a part of the URL that browsers do not send to the
  // server.
  EXPECT_EQ(owned.url->string(), configuration().webBaseURL.string() + "/d/" + token + "#" +
                                     DropCrypto::fragment(publicKey, "Taxforms"));

  const auto posted = requestsTo("POST", "/v1/drops");
  ASSERT_EQ(posted.size(), 1u);
  const JSON& body = *posted[0].body;
  // The server gets only the SHA-256 of the token, 32 bytes written as 64 hex digits. The token
  // itself travels inside linkEnc, sealed under the master key.
  EXPECT_EQ(body.at("tokenHash"), Hex::encode(TWCrypto::sha256(bytesOf(token))));
  EXPECT_EQ(body.at("tokenHash").get<std::string>().size(), 64u);
  EXPECT_EQ(body.at("folderId"), inbox.id);
  EXPECT_EQ(body.at("maxTotalBytes"), 5'000);
  EXPECT_EQ(body.at("maxFiles"), 7);
  EXPECT_FALSE(body.contains("passwordSalt"));
  EXPECT_FALSE(body.contains("passwordKey"));
  EXPECT_EQ(DropCrypto::openLink(masterKey().bytes(),
                                 *Base64::decodeStrict(body.at("linkEnc").get<std::string>())),
            *owned.secret);
  // Neither the token nor the label travels in the clear.
  EXPECT_EQ(body.dump().find(token), std::string::npos);
  EXPECT_EQ(body.dump().find("Taxforms"), std::string::npos);

  // The listing rebuilds the same link from its sealed secret.
  const auto listed = manager_->list();
  ASSERT_EQ(listed.size(), 1u);
  // Equal secrets mean that the token, label and folder all survived sealing, storage on the
  // server and reopening.
  EXPECT_EQ(listed[0].secret, owned.secret);
  EXPECT_EQ(listed[0].url, owned.url);
}

// Lifetimes above 30 days are cut to 30, while zero and negative ones are passed on unchanged and
// refused by the server.
TEST_F(DropManagerE2ETest, ExpiryIsCappedAtThirtyDaysAndAPastOneReachesTheServer) {
  // Reading the time once is enough for all cases, because the manual clock does not advance by
  // itself.
  const Date now = clock_->now();
  struct Case {
    std::int64_t days;
    std::optional<double> offset;  // of the expiry sent, when the server accepts it
  };
  // Thirty days are 30 * 86,400 = 2,592,000 seconds, so 45 and 30 days must send the same expiry.
  // INT64_MIN checks that turning days into seconds copes with the extreme value.
  const std::vector<Case> cases = {{45, 2'592'000},    {30, 2'592'000},
                                   {1, 86'400},        {0, std::nullopt},
                                   {-2, std::nullopt}, {INT64_MIN, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    clearLog();
    if (c.offset) {
      manager_->create("", root_, c.days, 1, 1, std::nullopt);
    } else {
      const auto refused =
          thrownBy<APIError>([&] { manager_->create("", root_, c.days, 1, 1, std::nullopt); });
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->kind(), Kind::badRequest);
    }
    const auto posted = requestsTo("POST", "/v1/drops");
    // One posted request is expected for the refused cases too, which shows that the refusal came
    // from the server and not from a local check.
    ASSERT_EQ(posted.size(), 1u);
    // The most negative lifetime gives a date before any the server reads: only refused.
    if (c.days == INT64_MIN) continue;
    const Date sent = *TWJSON::parseDate(posted[0].body->at("expiresAt").get<std::string>());
    if (c.offset) {
      // The tolerance allows for up to a millisecond lost when the date is written as text and
      // parsed back.
      EXPECT_NEAR(sent.secondsSince1970 - now.secondsSince1970, *c.offset, 0.001);
    } else if (c.days == 0) {
      EXPECT_NEAR(sent.secondsSince1970, now.secondsSince1970, 0.001);
    } else {
      // For -2 days the expiry sent lies 172,800 seconds before now.
      EXPECT_NEAR(sent.secondsSince1970 - now.secondsSince1970, c.days * 86'400.0, 0.001);
    }
  }
}

// An empty password counts as none: the link is created without protection instead of with a key
// derived from nothing.
TEST_F(DropManagerE2ETest, OnlyANonEmptyPasswordSendsSaltAndKey) {
  const std::vector<std::optional<std::string>> passwords = {std::nullopt, "", "x"};
  for (const auto& password : passwords) {
    SCOPED_TRACE(password.value_or("(none)"));
    clearLog();
    const auto owned = manager_->create("", root_, 1, 1, 1, password);
    EXPECT_EQ(owned.link.hasPassword, password && !password->empty());
    // Copied rather than bound by reference, because the vector that holds the request is gone at
    // the end of this statement.
    const JSON body = *requestsTo("POST", "/v1/drops").at(0).body;
    if (!owned.link.hasPassword) {
      EXPECT_FALSE(body.contains("passwordSalt"));
      EXPECT_FALSE(body.contains("passwordKey"));
      continue;
    }
    const Bytes salt = *Base64::decodeStrict(body.at("passwordSalt").get<std::string>());
    ASSERT_EQ(salt.size(), 16u);
    // Deriving the key again from "x" and the salt that was sent must give the same bytes. This
    // ties the salt, the password and the default Argon2 parameters together; a change to any of
    // them breaks the match.
    const SecretBytes expected = DropCrypto::derivePasswordKey("x", salt, Argon2Params::defaults());
    EXPECT_EQ(*Base64::decodeStrict(body.at("passwordKey").get<std::string>()),
              Bytes(expected.begin(), expected.end()));
  }
}

// Files may already be sealed for the public key on record, and a new key pair could not open
// them. So a record that the master key cannot unwrap has to surface as an error and stay in
// place.
TEST_F(DropManagerE2ETest, AKeyRecordThatDoesNotOpenIsNeverReplaced) {
  const Bytes otherKey = TWCrypto::randomBytes(32);
  const PairingKeyPair stranger = PairingKeyPair::generate();
  // The private key is wrapped under a random key instead of the account's master key, so the
  // record is well formed but unwrapping it fails.
  const DropKeyRecord foreign{
      stranger.publicKey(),
      DropCrypto::wrapPrivateKey(otherKey, stranger.privateKey().rawRepresentation())};
  service_->api()->putDropKey(foreign.publicKey, foreign.wrappedPrivateKey);
  clearLog();

  EXPECT_TRUE(thrownBy<TWCryptoError>([&] { manager_->create("", root_, 1, 1, 1, std::nullopt); }));
  EXPECT_TRUE(thrownBy<TWCryptoError>([&] { manager_->list(); }));
  // Unlike create() and list(), the drain does not throw. It returns an empty result and leaves an
  // activity row.
  EXPECT_EQ(manager_->processInbox(), DropManager::InboxResult{});
  // A crypto failure has no description for the user.
  EXPECT_EQ(activity("Couldn't check received files"), std::vector<std::string>{"-"});
  EXPECT_TRUE(requestsTo("PUT", "/v1/drops/key").empty());
  EXPECT_EQ(service_->api()->dropKey(), foreign);
}

TEST_F(DropManagerE2ETest, AKeyUploadAnsweredWithoutARecordFails) {
  // The upload is answered with status 200 but an empty object, so success has to be judged by the
  // record in the body and not by the status alone.
  fault({{"action", "raw"},
         {"method", "PUT"},
         {"path", "/v1/drops/key"},
         {"status", 200},
         {"contentType", "application/json"},
         {"body", "{}"}});
  const auto failed =
      thrownBy<APIError>([&] { manager_->create("", root_, 1, 1, 1, std::nullopt); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), Kind::decoding);
  EXPECT_EQ(failed->text(), "drop key missing");
}

TEST_F(DropManagerE2ETest, OverlappingCallersShareOneKeyFetchAndForgetKeyFetchesAgain) {
  clearLog();
  // The delay keeps the first fetch open long enough for the other caller to arrive while it is
  // still under way.
  fault({{"action", "delay"}, {"method", "GET"}, {"path", "/v1/drops/key"}, {"ms", 800}});
  auto first = std::async(std::launch::async, [&] { return manager_->list(); });
  auto second = std::async(std::launch::async, [&] { return manager_->list(); });
  first.get();
  second.get();
  EXPECT_EQ(requestsTo("GET", "/v1/drops/key").size(), 1u);
  // A single upload matters as much as a single fetch: two callers that each found no key could
  // otherwise each create a pair, and one would overwrite the other.
  EXPECT_EQ(requestsTo("PUT", "/v1/drops/key").size(), 1u);

  // Cached: no more key requests, until the key is forgotten.
  manager_->list();
  EXPECT_EQ(requestsTo("GET", "/v1/drops/key").size(), 1u);
  manager_->forgetKey();
  manager_->list();
  // After forgetKey() the record is fetched once more and found, so the count of uploads stays at
  // one.
  EXPECT_EQ(requestsTo("GET", "/v1/drops/key").size(), 2u);
  EXPECT_EQ(requestsTo("PUT", "/v1/drops/key").size(), 1u);
}

// The drain returns an empty result quietly, whereas create() and list() report that nobody is
// signed in. In each case the key is checked before any drop request goes out.
TEST_F(DropManagerE2ETest, WithoutAMasterKeyNothingIsAskedOrLogged) {
  const auto keyless = managerWith([] { return std::optional<MasterKey>(); });
  clearLog();
  EXPECT_EQ(keyless->processInbox(), DropManager::InboxResult{});
  EXPECT_EQ(thrownBy<APIError>([&] { keyless->create("", root_, 1, 1, 1, std::nullopt); }),
            APIError::notSignedIn());
  EXPECT_EQ(thrownBy<APIError>([&] { keyless->list(); }), APIError::notSignedIn());
  EXPECT_TRUE(dropCalls().empty());
  EXPECT_TRUE(service_->index()->recentActivity(10).empty());
}

// Six drops cover both outcomes: three are claimed and three are unreadable, and the unreadable
// ones must neither stop the drain nor be claimed.
TEST_F(DropManagerE2ETest, DrainChecksSizesAndClaimsWhatOpens) {
  const IndexItem inbox = folder("Inbox");
  const auto owned = link(inbox.id);
  // One byte more than a chunk is the smallest file that needs a second chunk.
  const std::string tenMiBAndOne(static_cast<std::size_t>(kChunk) + 1, 'z');
  const std::string empty = send(owned, {.name = "empty.txt", .content = ""});
  const std::string large = send(owned, {.name = "large.bin", .content = tenMiBAndOne});
  // The declared size is one more than the four bytes that were sent, so the comparison of sizes
  // must be exact.
  const std::string offByOne =
      send(owned, {.name = "lie.txt", .content = "four", .declaredSize = 5});
  // Adding anything to this declared size would overflow a signed 64-bit integer, so the size
  // check has to cope with it before doing arithmetic.
  const std::string overflow =
      send(owned, {.name = "huge.txt", .content = "x", .declaredSize = INT64_MAX});
  // Sealed for another owner's key: it does not open.
  const std::string foreign =
      send(owned, {.name = "foreign.txt", .content = "?"}, PairingKeyPair::generate().publicKey());
  // The name tries to climb out of the folder and the type is active content. Only "hello.txt" and
  // a neutral type may reach the index.
  const std::string hello =
      send(owned, {.name = "../../hello.txt", .content = "hello", .mime = "text/html"});

  const auto result = manager_->processInbox();
  EXPECT_EQ(result.claimed, 3);
  EXPECT_EQ(result.waiting, 0);
  EXPECT_EQ(idsOf(result.unreadable), (std::vector<std::string>{offByOne, overflow, foreign}));
  EXPECT_EQ(manager_->lastResult(), result);
  EXPECT_EQ(activity("Received a file"),
            (std::vector<std::string>{"empty.txt", "large.bin", "hello.txt"}));

  // The claimed files are ordinary files of the link's folder, under cleaned names and types.
  const auto claimedEmpty = service_->index()->child(inbox.id, "empty.txt");
  ASSERT_TRUE(claimedEmpty);
  EXPECT_EQ(claimedEmpty->size, 0);
  // Even an empty file has one chunk, whose 16 encrypted bytes are pure overhead.
  EXPECT_EQ(claimedEmpty->chunkCount, 1);
  EXPECT_EQ(claimedEmpty->encryptedSize, 16);
  const auto claimedLarge = service_->index()->child(inbox.id, "large.bin");
  ASSERT_TRUE(claimedLarge);
  EXPECT_EQ(claimedLarge->chunkCount, 2);
  // 10,485,761 bytes of content plus 16 bytes for each of the two chunks make 10,485,793.
  EXPECT_EQ(claimedLarge->encryptedSize, 10'485'793);
  EXPECT_TRUE(claimedLarge->isReceivedThroughDrop());
  const auto claimedHello = service_->index()->child(inbox.id, "hello.txt");
  ASSERT_TRUE(claimedHello);
  EXPECT_EQ(claimedHello->mime, "application/octet-stream");
  const auto copy = scratch() / "hello.txt";
  service_->download(claimedHello->id, copy);
  std::ifstream in(copy);
  // Reading the content back through the normal download shows that the claim left the file's key
  // usable for this account.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");

  // What did not pass stays in the inbox and is reported again.
  clearLog();
  const auto again = manager_->processInbox();
  EXPECT_EQ(again.claimed, 0);
  EXPECT_EQ(idsOf(again.unreadable), (std::vector<std::string>{offByOne, overflow, foreign}));
  // The items are rejected before a claim is attempted, so repeating the drain costs no claim
  // requests.
  EXPECT_TRUE(requestsTo("POST", "/v1/drops/inbox/.*/claim").empty());
}

TEST_F(DropManagerE2ETest, SealedMetadataOverSixtyFourKiBIsUnreadableAndNeverOpened) {
  const IndexItem inbox = folder("Inbox");
  const auto owned = link(inbox.id);
  // The name whose sealed metadata is exactly 64 KiB; one byte more is too much.
  const auto sealedSize = [](const std::string& name) {
    // The size and hash are those of the content "x", which the drops below also use. The random
    // sealing key does not affect the length.
    const FileMeta meta(name, "application/pdf", 1, Hex::encode(TWCrypto::sha256(bytesOf("x"))));
    return TWCrypto::seal(TWCrypto::randomBytes(32), MetaJSON::encode(meta),
                          CryptoContext::dropMeta)
        .size();
  };
  // Each further "n" adds one byte to the metadata, so the fitting length is the one character
  // already measured plus the bytes left up to 65,536.
  const std::size_t fitting = 1 + (64 * 1024 - sealedSize("n"));
  ASSERT_EQ(sealedSize(std::string(fitting, 'n')), 64u * 1024);
  // The suffix takes four characters: fitting - 4 hits the limit exactly, and fitting - 3 in the
  // next drop passes it by one byte.
  send(owned, {.name = std::string(fitting - 4, 'n') + ".txt", .content = "x"});
  const std::string overLimit =
      send(owned, {.name = std::string(fitting - 3, 'o') + ".txt", .content = "x"});
  const std::string huge =
      send(owned, {.name = std::string(4 << 20, 'h') + ".txt", .content = "x"});

  const auto result = manager_->processInbox();
  EXPECT_EQ(result.claimed, 1);
  EXPECT_EQ(result.waiting, 0);
  EXPECT_EQ(idsOf(result.unreadable), (std::vector<std::string>{overLimit, huge}));
  // The one that fits is claimed under a name cut to 200 bytes.
  EXPECT_EQ(activity("Received a file"),
            (std::vector<std::string>{std::string(200, 'n')}));
  // The cut is made at the end of the whole name, so the ".txt" is lost and 200 times "n" remains.
  EXPECT_TRUE(service_->index()->child(inbox.id, std::string(200, 'n')));
  clearLog();
  EXPECT_EQ(idsOf(manager_->processInbox().unreadable),
            (std::vector<std::string>{overLimit, huge}));
  EXPECT_TRUE(requestsTo("POST", "/v1/drops/inbox/.*/claim").empty());
}

TEST_F(DropManagerE2ETest, DeleteItemRemovesEveryDuplicateOfTheIdFromTheLastResult) {
  const auto owned = link(root_);
  // Sealing for a stranger's key keeps both items unreadable, so they stay in the inbox for the
  // deletions below.
  const Bytes strangerKey = PairingKeyPair::generate().publicKey();
  const std::string twice = send(owned, {.name = "a.txt", .content = "a"}, strangerKey);
  const std::string other = send(owned, {.name = "b.txt", .content = "b"}, strangerKey);
  // A server that lists one item twice.
  JSON items = JSON::array();
  // The duplicate is built from the item the server really holds, so that it parses like a genuine
  // answer and its id can be deleted for real.
  for (const auto& item : service_->api()->dropInbox(std::nullopt).items) {
    if (item.id == twice) items = JSON::array({item.toJSON(), item.toJSON()});
  }
  fault({{"action", "raw"},
         {"method", "GET"},
         {"path", "/v1/drops/inbox"},
         {"status", 200},
         {"contentType", "application/json"},
         {"body", JSON{{"items", items}}.dump()}});
  // The drain reports the doubled entry as it was listed, without merging equal ids.
  EXPECT_EQ(idsOf(manager_->processInbox().unreadable), (std::vector<std::string>{twice, twice}));

  manager_->deleteItem(other);  // not in the result: it stays as it is
  EXPECT_EQ(idsOf(manager_->lastResult().unreadable), (std::vector<std::string>{twice, twice}));
  // One deletion on the server has to clear both copies; removing only the first match would leave
  // an entry for an item that no longer exists.
  manager_->deleteItem(twice);
  EXPECT_TRUE(manager_->lastResult().unreadable.empty());
  EXPECT_TRUE(service_->api()->dropInbox(std::nullopt).items.empty());
  // A failed deletion changes nothing.
  EXPECT_TRUE(thrownBy<APIError>([&] { manager_->deleteItem(twice); }));
}

// A drain started while another one runs joins it and gets the same result, so no file is claimed
// twice.
TEST_F(DropManagerE2ETest, TwoOverlappingDrainsAreOne) {
  const auto owned = link(root_);
  send(owned, {.name = "one.txt", .content = "1"});
  send(owned, {.name = "two.txt", .content = "2"});
  manager_->list();  // the key pair is cached
  clearLog();
  fault({{"action", "delay"}, {"method", "GET"}, {"path", "/v1/drops/inbox"}, {"ms", 1500}});
  auto first = std::async(std::launch::async, [&] { return manager_->processInbox(); });
  // Without this wait the second call could come before the first has begun, and the test would
  // not show an overlap.
  ASSERT_TRUE(testing_support::eventually([&] { return manager_->isProcessingInbox(); }));
  const auto second = manager_->processInbox();
  EXPECT_EQ(first.get(), second);
  EXPECT_EQ(second.claimed, 2);
  EXPECT_EQ(requestsTo("GET", "/v1/drops/inbox").size(), 1u);
}

// The existing name differs only in case, which counts as taken. The number goes before the
// extension, and the incoming spelling is kept.
TEST_F(DropManagerE2ETest, ANameTakenInTheIndexIsNumberedBeforeTheFirstOffer) {
  const IndexItem photos = folder("Photos");
  testing_support::uploadFile(*service_, scratch() / "src", photos.id, "Photo.JPEG", "old");
  const auto owned = link(photos.id);
  send(owned, {.name = "photo.jpeg", .content = "new", .mime = "image/jpeg"});
  clearLog();
  EXPECT_EQ(manager_->processInbox().claimed, 1);
  const auto claims = requestsTo("POST", "/v1/drops/inbox/.*/claim");
  ASSERT_EQ(claims.size(), 1u);
  // The claim carries the name's blind index instead of its plain text, so the test computes the
  // expected one with the same master key. The very first claim already uses the numbered name.
  EXPECT_EQ(claims[0].body->at("nameBlindIndex"), masterKey().nameBlindIndex("photo (2).jpeg"));
  EXPECT_EQ(activity("Received a file"), std::vector<std::string>{"photo (2).jpeg"});
}

// An item gets at most 64 claim attempts in one drain, the plain name included. After that it is
// counted as waiting, not unreadable, and stays in the inbox.
TEST_F(DropManagerE2ETest, NameConflictsNumberUpToSixtyFourThenTheItemWaits) {
  const auto owned = link(root_);
  const auto conflicts = [&](int count) {
    fault({{"action", "status"},
           {"method", "POST"},
           {"path", "/v1/drops/inbox/*/claim"},
           {"status", 409},
           {"code", "name_conflict"},
           {"count", count}});
  };
  send(owned, {.name = "a.txt", .content = "a"});
  // Attempt 1 offers "a.txt" and attempt 2 "a (2).txt", so after 63 refusals attempt 64 offers "a
  // (64).txt" and succeeds.
  conflicts(63);
  clearLog();
  EXPECT_EQ(manager_->processInbox().claimed, 1);
  const auto claims = requestsTo("POST", "/v1/drops/inbox/.*/claim");
  ASSERT_EQ(claims.size(), 64u);
  EXPECT_EQ(claims[1].body->at("nameBlindIndex"), masterKey().nameBlindIndex("a (2).txt"));
  EXPECT_EQ(activity("Received a file"), std::vector<std::string>{"a (64).txt"});

  send(owned, {.name = "a.txt", .content = "again"});
  // One more refusal uses up the last attempt too, so nothing is claimed.
  conflicts(64);
  clearLog();
  const auto result = manager_->processInbox();
  EXPECT_EQ(result.claimed, 0);
  EXPECT_EQ(result.waiting, 1);
  EXPECT_EQ(requestsTo("POST", "/v1/drops/inbox/.*/claim").size(), 64u);
  EXPECT_EQ(service_->api()->dropInbox(std::nullopt).items.size(), 1u);
}

TEST_F(DropManagerE2ETest, AMissingLinkFolderSendsTheFileToTheRoot) {
  // Gone on the server only: the server's answer moves the claim to the root.
  const IndexItem goneRemotely = folder("Gone remotely");
  const auto remoteLink = link(goneRemotely.id);
  // Goes straight to the API, so the local index still holds the folder and the manager first
  // tries to claim into it.
  service_->api()->deleteFolder(goneRemotely.id);
  send(remoteLink, {.name = "r.txt", .content = "r"});
  // In the trash locally: the root from the start.
  const IndexItem trashed = folder("Trashed");
  const auto trashedLink = link(trashed.id);
  service_->trash(trashed);
  send(trashedLink, {.name = "t.txt", .content = "t"});

  clearLog();
  EXPECT_EQ(manager_->processInbox().claimed, 2);
  for (const std::string name : {"r.txt", "t.txt"}) {
    EXPECT_TRUE(service_->index()->child(root_, name)) << name;
  }
  std::vector<std::string> destinations;
  for (const auto& claim : requestsTo("POST", "/v1/drops/inbox/.*/claim")) {
    destinations.push_back(claim.body->at("folderId"));
  }
  // The first two claims belong to r.txt, refused in its folder and repeated for the root. The
  // third is t.txt, which needs no failed attempt.
  EXPECT_EQ(destinations, (std::vector<std::string>{goneRemotely.id, root_, root_}));
}

TEST_F(DropManagerE2ETest, WithoutAStoredRootTheClaimNamesTheRootRoot) {
  const IndexItem unknown = folder("Unknown here");
  const auto owned = link(unknown.id);
  // With both the folder and the stored root id gone from the index, the manager has no real
  // folder id left to offer.
  service_->index()->remove(unknown.id);
  service_->index()->setValue(std::nullopt, "rootFolderId");
  send(owned, {.name = "x.txt", .content = "x"});
  clearLog();
  EXPECT_EQ(manager_->processInbox().claimed, 1);
  const auto claims = requestsTo("POST", "/v1/drops/inbox/.*/claim");
  ASSERT_EQ(claims.size(), 1u);
  // The literal "root" stands in for the id in the request, yet the claimed file must be indexed
  // under the real id, as checked below.
  EXPECT_EQ(claims[0].body->at("folderId"), "root");
  const auto file = service_->index()->child(root_, "x.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parentId, root_);
}

// A failure at either step, listing the links or listing the inbox, ends the drain with an empty
// result instead of an exception. Each failed drain adds its own row.
TEST_F(DropManagerE2ETest, ServerFailuresOfTheDrainBecomeAnActivityRow) {
  const auto owned = link(root_);
  send(owned, {.name = "a.txt", .content = "a"});
  fault({{"action", "status"},
         {"method", "GET"},
         {"path", "/v1/drops"},
         {"status", 500},
         {"code", "internal"}});
  EXPECT_EQ(manager_->processInbox(), DropManager::InboxResult{});
  fault({{"action", "status"},
         {"method", "GET"},
         {"path", "/v1/drops/inbox"},
         {"status", 400},
         {"code", "bad_request"},
         {"message", "nope"}});
  EXPECT_EQ(manager_->processInbox(), DropManager::InboxResult{});
  const auto rows = activity("Couldn't check received files");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0], "-");
  // The row's detail is the error's description for the user, built from the server's message.
  EXPECT_EQ(rows[1], APIError::badRequest("nope").errorDescription());
  // With the faults used up the same file is claimed, so the failed drains left it untouched in
  // the inbox.
  EXPECT_EQ(manager_->processInbox().claimed, 1);
}

TEST_F(DropManagerE2ETest, SignOutForgetsTheKeyAndTheLastResult) {
  // Uses the service's own manager instead of manager_, because that is the one signOut() resets.
  const auto& drops = service_->drops();
  const auto owned = drops->create("", root_, 1, DropManager::defaultMaxBytes,
                                   DropManager::defaultMaxFiles, std::nullopt);
  send(owned, {.name = "u.txt", .content = "u"}, PairingKeyPair::generate().publicKey());
  EXPECT_EQ(drops->processInbox().unreadable.size(), 1u);
  EXPECT_EQ(drops->lastResult().unreadable.size(), 1u);

  clearLog();
  service_->signOut(false);
  EXPECT_EQ(drops->lastResult(), DropManager::InboxResult{});
  // This form of sign-out clears the local state without contacting the server.
  EXPECT_TRUE(requests().empty());
}

TEST(DropManagerConstantsTest, NoticesAndLimits) {
  // size() counts bytes, not characters, so any edit to the wording that changes its length must
  // be matched here.
  EXPECT_EQ(DropManager::receivedFileWarning.size(), 210u);
  EXPECT_EQ(DropManager::linksNotice.size(), 213u);
  EXPECT_EQ(DropManager::defaultMaxBytes, 2'000'000'000);
  EXPECT_EQ(DropManager::defaultMaxFiles, 100);
  EXPECT_EQ(DropManager::maxDays, 30);
}

}  // namespace
}  // namespace tw
