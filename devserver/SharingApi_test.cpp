/*
 * Runs share links and drop links end to end through requests to the dev server, signed in as an
 * account that each test's fixture creates afresh. Each test is one ordered scenario: later steps
 * use the ids and stored records that earlier steps left behind, so moving a step changes what the
 * next ones see. Drop items enter through the control API, as an anonymous sender's would, and the
 * account's own requests then list, claim or delete them. The checks go beyond the direct answer
 * to the change feed, the account's usage and the stored bytes.
 */
#include "devserver/SharingApi.h"

#include "devserver/WireFormat.h"
#include "devserver/testing/DevServerTest.h"

namespace tw::devserver {
namespace {

// Signs up one account before each test; a second account is made inside the test that needs it.
class SharingApiE2ETest : public DevServerTest {
 protected:
  // The base fixture's SetUp comes first, because signup already sends requests through it.
  void SetUp() override {
    DevServerTest::SetUp();
    alice_ = signup("alice@example.com");
  }

  // Sends with alice's access token. Calls for another account or to the control API use `send`
  // directly, so that her token does not go along.
  Reply as(const std::string& method, const std::string& target,
           const std::optional<json>& body = std::nullopt) {
    return send(method, target, body, alice_.accessToken);
  }

  // An entry exactly as the client's encoder writes it: every key, nulls and zeros included.
  static json entry(const std::string& entryId, const std::string& type, const std::string& id,
                    const json& parent) {
    // A folder entry has null for wrappedKey and blobId and zero for both counts; a file entry has
    // real values. Both arms of each choice are wrapped in json because they need a common type. A
    // test compares a second call's result with what the server returns, so equal arguments must
    // give equal output.
    return {{"entryId", entryId},
            {"entityType", type},
            {"entityId", id},
            {"parentEntryId", parent},
            {"metaEnc", sealed("link meta " + id)},
            {"wrappedKey", type == "file" ? json(sealed("link key")) : json()},
            {"blobId", type == "file" ? json("ab12") : json()},
            {"encryptedSize", type == "file" ? 116 : 0},
            {"chunkCount", type == "file" ? 1 : 0}};
  }

  Session alice_;
};

TEST_F(SharingApiE2ETest, ShareLinkLifecycle) {
  const auto folder = createFolder(alice_, alice_.rootFolderId, "Shared");
  const auto file = uploadFile(alice_, folder["id"], "a.txt", ciphertext(116));
  const std::string rootEntry = "11111111-1111-4111-8111-111111111111";
  const std::string fileEntry = "22222222-2222-4222-8222-222222222222";
  // The root entry comes first with a null parent, and the file entry names it as its parent. No
  // expiresAt is sent, which the check for the missing key below depends on.
  const Reply created = as("POST", "/v1/shares",
                           json{{"entityType", "folder"},
                                {"entityId", folder["id"]},
                                {"passwordSalt", wire::base64Encode(std::string(16, 'p'))},
                                {"entries",
                                 {entry(rootEntry, "folder", folder["id"], nullptr),
                                  entry(fileEntry, "file", file["id"], rootEntry)}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const auto share = created.value()["share"];
  const std::string shareId = share["id"];
  EXPECT_TRUE(share["token"].is_string());
  EXPECT_EQ(share["entryCount"], 2);
  EXPECT_FALSE(share.contains("expiresAt"));

  const auto detail = as("GET", "/v1/shares/" + shareId).value();
  ASSERT_EQ(detail["entries"].size(), 2u);
  // The null parent, null key and zero sizes must come back as they were sent, not be dropped as
  // unset.
  EXPECT_EQ(detail["entries"][0], entry(rootEntry, "folder", folder["id"], nullptr));

  const std::string addedEntry = "33333333-3333-4333-8333-333333333333";
  // One request both adds and deletes: 2 entries + 1 - 1 leaves 2, so the count alone proves
  // nothing and the id at position 1 is checked too.
  ASSERT_EQ(as("PUT", "/v1/shares/" + shareId + "/entries",
               json{{"upsert", {entry(addedEntry, "file", file["id"], rootEntry)}},
                    {"delete", {fileEntry}}})
                .status,
            204);
  const auto entries = as("GET", "/v1/shares/" + shareId).value()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["entryId"], addedEntry);

  // A date sets the expiry and an explicit null clears it; once cleared, the key is absent from
  // the answer rather than null.
  const Reply dated =
      as("PATCH", "/v1/shares/" + shareId, json{{"expiresAt", "2030-01-02T03:04:05.000Z"}});
  EXPECT_EQ(dated.value()["share"]["expiresAt"], "2030-01-02T03:04:05.000Z");
  const Reply cleared = as("PATCH", "/v1/shares/" + shareId, json{{"expiresAt", nullptr}});
  EXPECT_FALSE(cleared.value()["share"].contains("expiresAt"));

  EXPECT_EQ(as("GET", "/v1/shares").value()["shares"].size(), 1u);
  const Session bob = signup("bob@example.com");
  // Shares belong to one account: for bob the id answers 404 and his own list is empty.
  EXPECT_EQ(send("GET", "/v1/shares/" + shareId, std::nullopt, bob.accessToken).status, 404);
  EXPECT_EQ(send("GET", "/v1/shares", std::nullopt, bob.accessToken).value()["shares"].size(), 0u);

  // Revoking keeps the record: the share is still listed, now with revokedAt, while the change
  // feed reports it as a delete.
  ASSERT_EQ(as("DELETE", "/v1/shares/" + shareId).status, 204);
  EXPECT_TRUE(as("GET", "/v1/shares").value()["shares"][0]["revokedAt"].is_string());
  const auto feed = as("GET", "/v1/changes?since=0").value()["changes"];
  EXPECT_EQ(feed.back()["entityType"], "share");
  EXPECT_EQ(feed.back()["op"], "delete");

  // This entry has nothing but its entryId, so the request must be refused as malformed.
  const Reply badEntry = as("POST", "/v1/shares",
                            json{{"entityType", "folder"},
                                 {"entityId", folder["id"]},
                                 {"entries", {{{"entryId", rootEntry}}}}});
  EXPECT_EQ(badEntry.status, 400);
}

TEST_F(SharingApiE2ETest, DropKeyLinksAndInbox) {
  // Before a key pair is stored the answer is an empty object, without a "key" member.
  EXPECT_EQ(as("GET", "/v1/drops/key").value(), json::object());
  const std::string publicKey = wire::base64Encode(std::string(32, 'k'));
  const Reply stored = as("PUT", "/v1/drops/key",
                          json{{"publicKey", publicKey}, {"wrappedPrivateKey", sealed("private")}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(as("GET", "/v1/drops/key").value()["key"]["publicKey"], publicKey);

  const auto inbox = createFolder(alice_, alice_.rootFolderId, "Inbox");
  // The limits leave room for the three small items below, and the expiry lies far beyond the few
  // seconds by which the clock is moved.
  const Reply created = as("POST", "/v1/drops",
                           json{{"tokenHash", blindIndex("token")},
                                {"folderId", inbox["id"]},
                                {"linkEnc", sealed("link secret")},
                                {"expiresAt", "2099-01-01T00:00:00.000Z"},
                                {"maxTotalBytes", 1000000},
                                {"maxFiles", 10}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string linkId = created.value()["link"]["id"];
  // The request carried no password salt, which is what hasPassword is derived from.
  EXPECT_EQ(created.value()["link"]["hasPassword"], false);

  std::vector<std::string> blobs;
  for (int i = 0; i < 3; ++i) {
    // The blobs are 40, 41 and 42 bytes long, so a size is enough to tell which item a later check
    // is looking at.
    blobs.push_back(ciphertext(40 + i, 'd'));
    const Reply seeded = send("POST", "/__control/drops/items",
                              json{{"linkId", linkId},
                                   {"ephemeralPublicKey", wire::base64Encode(std::string(32, 'e'))},
                                   {"wrappedKey", sealed("drop key")},
                                   {"metaEnc", sealed("drop meta")},
                                   {"chunkCount", 1},
                                   {"blob", wire::base64Encode(blobs.back())}});
    ASSERT_EQ(seeded.status, 201) << seeded.body;
    // The inbox lists oldest first; a second apart keeps the order plain.
    ASSERT_EQ(send("POST", "/__control/clock", json{{"advanceSeconds", 1}}).status, 200);
  }
  const auto link = as("GET", "/v1/drops").value()["links"][0];
  EXPECT_EQ(link["pendingCount"], 3);
  EXPECT_EQ(link["usedFiles"], 3);

  // Three items with a limit of 2 give pages of 2 and 1. The last page has no nextCursor, and its
  // 42-byte item is the newest, which confirms the oldest-first order.
  const auto first = as("GET", "/v1/drops/inbox?limit=2").value();
  ASSERT_EQ(first["items"].size(), 2u);
  const auto rest =
      as("GET", "/v1/drops/inbox?limit=2&cursor=" + first["nextCursor"].get<std::string>()).value();
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_FALSE(rest.contains("nextCursor"));
  EXPECT_EQ(rest["items"][0]["encryptedSize"], 42);

  // The first item listed is the oldest, so its content is blobs[0].
  const std::string itemId = first["items"][0]["id"];
  const Reply claimed = as("POST", "/v1/drops/inbox/" + itemId + "/claim",
                           json{{"folderId", inbox["id"]},
                                {"metaEnc", sealed("claimed")},
                                {"nameBlindIndex", blindIndex("claimed")},
                                {"wrappedFileKey", sealed("fk")}});
  ASSERT_EQ(claimed.status, 201) << claimed.body;
  const auto file = claimed.value()["file"];
  EXPECT_TRUE(file["blobId"].get<std::string>().starts_with("d40bb10b"));
  EXPECT_EQ(file["folderId"], inbox["id"]);
  // Claiming must leave the sealed bytes as the sender made them: the download is compared with
  // the seeded blob. The fetch passes no access token and uses the URL as given.
  const auto info = as("GET", "/v1/files/" + file["id"].get<std::string>() + "/download").value();
  EXPECT_EQ(sendBytes("GET", targetOf(info["url"]), "").body, blobs[0]);

  const std::string other = rest["items"][0]["id"];
  ASSERT_EQ(as("DELETE", "/v1/drops/inbox/" + other).status, 204);
  EXPECT_EQ(as("GET", "/v1/drops/inbox").value()["items"].size(), 1u);
  // The claimed 40-byte file and the 41-byte item still in the inbox both count; the deleted
  // 42-byte item does not.
  EXPECT_EQ(as("GET", "/v1/account/usage").value()["usedBytes"], 40 + 41);

  // As with shares, a revoked link stays in the list and gains revokedAt.
  ASSERT_EQ(as("DELETE", "/v1/drops/" + linkId).status, 204);
  EXPECT_TRUE(as("GET", "/v1/drops").value()["links"][0]["revokedAt"].is_string());
}

TEST_F(SharingApiE2ETest, DropClaimNamesTheRootFolderRoot) {
  // maxTotalBytes and maxFiles are left out here, and the link must still be created.
  const Reply created = as("POST", "/v1/drops",
                           json{{"tokenHash", blindIndex("root token")},
                                {"folderId", alice_.rootFolderId},
                                {"linkEnc", sealed("link secret")},
                                {"expiresAt", "2099-01-01T00:00:00.000Z"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const Reply seeded = send("POST", "/__control/drops/items",
                            json{{"linkId", created.value()["link"]["id"]},
                                 {"ephemeralPublicKey", wire::base64Encode(std::string(32, 'e'))},
                                 {"wrappedKey", sealed("drop key")},
                                 {"metaEnc", sealed("drop meta")},
                                 {"chunkCount", 1},
                                 {"blob", wire::base64Encode(ciphertext(40, 'd'))}});
  ASSERT_EQ(seeded.status, 201) << seeded.body;
  const std::string claimPath =
      "/v1/drops/inbox/" + seeded.value()["id"].get<std::string>() + "/claim";
  // Each call claims the same item, so a refused claim has to leave it in the inbox for the last
  // one to succeed.
  const auto claim = [&](const std::string& folderId) {
    return as("POST", claimPath,
              json{{"folderId", folderId},
                   {"metaEnc", sealed("claimed")},
                   {"nameBlindIndex", blindIndex("claimed")},
                   {"wrappedFileKey", sealed("fk")}});
  };

  // Only the exact word names the root; anything else must still be a folder id.
  for (const std::string refused : {"Root", "ROOT", "root/", ""}) {
    EXPECT_EQ(claim(refused).status, 400) << refused;
  }
  const Reply claimed = claim("root");
  ASSERT_EQ(claimed.status, 201) << claimed.body;
  // The word "root" is accepted only as input: the stored file carries the root folder's real id.
  EXPECT_EQ(claimed.value()["file"]["folderId"], alice_.rootFolderId);
  EXPECT_EQ(as("GET", "/v1/drops/inbox").value()["items"].size(), 0u);
}

}  // namespace
}  // namespace tw::devserver
