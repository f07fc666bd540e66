/*
 * Pins the JSON form of the drop link and inbox bodies, working in both directions through the
 * helpers of WireTesting.h. Golden checks hold a filled record against its exact text, key lists
 * show which fields are written, and failure tables give the error kind and path for a broken
 * body. The tests share only the constant link text, so they can run in any order.
 */
#include "core/wire/DropBodies.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;
using testing::expectFailures;
using testing::expectGolden;
using testing::writtenKeys;
using K = JSONDecodingError::Kind;
using Keys = std::vector<std::string>;

// Leaves out the two optional fields that the matching record holds as nullopt. The envelope
// checks paste this text into larger bodies, so it must stay one complete JSON object.
const char* const kLink =
    R"({"id":"l1","linkEnc":"AQ==","hasPassword":true,"expiresAt":"2024-02-01T00:00:00.000Z",)"
    R"("maxTotalBytes":1073741824,"maxFiles":100,"usedBytes":5,"usedFiles":1,"pendingCount":1})";

TEST(DropBodiesTest, KeyPairBodies) {
  // A missing key and a null key both read as the empty envelope, which is written back without
  // the key.
  EXPECT_EQ(decodeWire<DropKeyEnvelope>("{}"), DropKeyEnvelope{});
  EXPECT_EQ(decodeWire<DropKeyEnvelope>(R"({"key":null})"), DropKeyEnvelope{});
  EXPECT_EQ(encodeWire(DropKeyEnvelope{}), "{}");
  expectGolden(DropKeyEnvelope{DropKeyRecord{{1}, {2}}},
               R"({"key":{"publicKey":"AQ==","wrappedPrivateKey":"Ag=="}})");
  // Required byte fields are written even when they hold no bytes.
  EXPECT_EQ(writtenKeys(PutDropKeyRequest{{}, {}}), (Keys{"publicKey", "wrappedPrivateKey"}));
  // For a missing key the path names the object that lacks it, here "key", not the absent
  // wrappedPrivateKey.
  expectFailures<DropKeyEnvelope>({{R"({"key":{"publicKey":"AQ=="}})", K::keyNotFound, "key"}});
}

TEST(DropBodiesTest, LinksAndInbox) {
  const DropLink link{"l1",       {1},          true,        date("2024-02-01T00:00:00Z"),
                      1073741824, 100,          5,           1,
                      1,          std::nullopt, std::nullopt};
  expectGolden(link, kLink);
  expectGolden(DropLinkEnvelope{link}, std::string(R"({"link":)") + kLink + "}");
  expectGolden(DropLinksResponse{{link}}, std::string(R"({"links":[)") + kLink + "]}");

  // Lacks only pendingCount. Placed after a good link, it shows that the path carries the
  // element's index, links[1].
  const std::string link2 = R"({"id":"l2","linkEnc":"AQ==","hasPassword":false,)"
                            R"("expiresAt":"2024-02-01T00:00:00Z","maxTotalBytes":1,"maxFiles":1,)"
                            R"("usedBytes":0,"usedFiles":0})";
  // The second body also lacks expiresAt, yet the wrong type of hasPassword is what gets reported,
  // because that field is read first.
  expectFailures<DropLinksResponse>({
      {std::string(R"({"links":[)") + kLink + "," + link2 + "]}", K::keyNotFound, "links[1]"},
      {R"({"links":[{"id":"l1","linkEnc":"AQ==","hasPassword":1}]})", K::typeMismatch,
       "links[0].hasPassword"},
  });

  CreateDropLinkRequest create;
  create.tokenHash = "ab";
  create.folderId = "d1";
  create.linkEnc = {1};
  create.expiresAt = date("2024-02-01T00:00:00Z");
  create.maxTotalBytes = 1073741824;
  create.maxFiles = 100;
  // Checked before the password fields are set, so their keys must be missing here and appear only
  // in the golden text below.
  EXPECT_EQ(writtenKeys(create),
            (Keys{"tokenHash", "folderId", "linkEnc", "expiresAt", "maxTotalBytes", "maxFiles"}));
  create.passwordSalt = Bytes{2};
  create.passwordKey = Bytes{3};
  expectGolden(create, R"({"tokenHash":"ab","folderId":"d1","linkEnc":"AQ==",)"
                       R"("expiresAt":"2024-02-01T00:00:00.000Z","maxTotalBytes":1073741824,)"
                       R"("maxFiles":100,"passwordSalt":"Ag==","passwordKey":"Aw=="})");

  // The three byte fields hold different values (AQ==, Ag==, Aw==), so two swapped keys would
  // show.
  const DropItem item{"i1", "l1", 20, 1, {1}, {2}, {3}, date("2024-01-01T00:00:00Z"), std::nullopt};
  const std::string itemText =
      R"({"id":"i1","linkId":"l1","encryptedSize":20,"chunkCount":1,"ephemeralPublicKey":"AQ==",)"
      R"("wrappedKey":"Ag==","metaEnc":"Aw==","createdAt":"2024-01-01T00:00:00.000Z"})";
  expectGolden(DropInboxResponse{{item}, std::nullopt}, R"({"items":[)" + itemText + "]}");
  // An empty items array is a valid page, while a body without items fails, as the table below
  // shows.
  const auto page = decodeWire<DropInboxResponse>(R"({"items":[],"nextCursor":"c2"})");
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.nextCursor, "c2");
  expectFailures<DropInboxResponse>({
      {R"({"nextCursor":"c"})", K::keyNotFound, ""},
      {R"({"items":[{"id":"i1"}]})", K::keyNotFound, "items[0]"},
  });

  expectGolden(ClaimDropItemRequest{"d1", {1}, "ab", {2}},
               R"({"folderId":"d1","metaEnc":"AQ==","nameBlindIndex":"ab",)"
               R"("wrappedFileKey":"Ag=="})");
}

}  // namespace
}  // namespace tw
