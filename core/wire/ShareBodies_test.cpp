/*
 * Pins the JSON text of the share-link bodies and the way bad input is reported. Two sample
 * entries, one folder with its optional fields absent and one file with them all set, are reused
 * inside the larger bodies, so their expected texts are spliced into the expected text of those
 * bodies. Bodies that survive a round trip go through expectGolden, while those holding the folder
 * entry are compared in the writing direction only. Failures are checked by error kind and by the
 * path at which they are raised.
 */
#include "core/wire/ShareBodies.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;
using testing::expectFailures;
using testing::expectGolden;
using K = JSONDecodingError::Kind;

// The initialisers are positional, so they must follow the field order of ShareEntry; the five
// absent values are parentEntryId, wrappedKey, blobId, encryptedSize and chunkCount.
const ShareEntry kFolderEntry{"e1",         "folder",     "d1",         std::nullopt, Bytes{1},
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt};
const ShareEntry kFileEntry{"e2", "file", "f1", "e1", Bytes{2}, Bytes{3}, "b1", 20, 1};

// The server expects every key of an entry, in this order.
const char* const kFolderEntryText =
    R"({"entryId":"e1","entityType":"folder","entityId":"d1","parentEntryId":null,)"
    R"("metaEnc":"AQ==","wrappedKey":null,"blobId":null,"encryptedSize":0,"chunkCount":0})";
// Byte fields appear as padded base64: the single byte 2 is "Ag==" and the single byte 3 is
// "Aw==".
const char* const kFileEntryText =
    R"({"entryId":"e2","entityType":"file","entityId":"f1","parentEntryId":"e1",)"
    R"("metaEnc":"Ag==","wrappedKey":"Aw==","blobId":"b1","encryptedSize":20,"chunkCount":1})";

TEST(ShareBodiesTest, EntriesWriteAllNineKeysInOrder) {
  EXPECT_EQ(encodeWire(kFolderEntry), kFolderEntryText);
  EXPECT_EQ(encodeWire(kFileEntry), kFileEntryText);
  EXPECT_EQ(decodeWire<ShareEntry>(kFileEntryText), kFileEntry);

  // Null sizes read as absent and are written again as 0; a read 0 stays a present 0.
  const auto nulls = decodeWire<ShareEntry>(
      R"({"entryId":"e1","entityType":"folder","entityId":"d1","metaEnc":"AQ==",)"
      R"("encryptedSize":null,"chunkCount":null})");
  // The input leaves out parentEntryId, wrappedKey and blobId and gives null for both sizes, so
  // this equality shows that a missing key and a null read alike.
  EXPECT_EQ(nulls, kFolderEntry);
  EXPECT_EQ(encodeWire(nulls), kFolderEntryText);
  const auto zeros = decodeWire<ShareEntry>(kFolderEntryText);
  EXPECT_EQ(zeros.encryptedSize, 0);
  EXPECT_EQ(zeros.chunkCount, 0);
  // An optional holding 0 differs from an empty one, so the folder entry does not equal itself
  // after a round trip even though its text stays the same.
  EXPECT_NE(zeros, kFolderEntry);

  // A missing key is reported at the path of the object that lacks it, here the empty root path,
  // while a bad value is reported at its own key. The fraction 1.5 is refused, not cut to 1 as the
  // push message reader would do.
  expectFailures<ShareEntry>({
      {R"({"entryId":"e1","entityType":"folder","entityId":"d1"})", K::keyNotFound, ""},
      {R"({"entryId":"e1","entityType":"folder","entityId":"d1","metaEnc":"AQ==",)"
       R"("chunkCount":1.5})",
       K::dataCorrupted, "chunkCount"},
  });
}

TEST(ShareBodiesTest, LinksAndRequests) {
  Share bare;
  bare.id = "s1";
  bare.entityType = "file";
  bare.entityId = "f1";
  EXPECT_EQ(decodeWire<Share>(R"({"id":"s1","entityType":"file","entityId":"f1"})"), bare);
  // revokedAt is the one absent field here, so the expected text goes straight from createdAt to
  // entryCount.
  const Share full{"s1",
                   "tok",
                   "folder",
                   "d1",
                   Bytes(16, 7),
                   date("2024-02-01T00:00:00Z"),
                   3,
                   9,
                   date("2024-01-01T00:00:00Z"),
                   std::nullopt,
                   12};
  expectGolden(full, R"({"id":"s1","token":"tok","entityType":"folder","entityId":"d1",)"
                     R"("passwordSalt":"BwcHBwcHBwcHBwcHBwcHBw==",)"
                     R"("expiresAt":"2024-02-01T00:00:00.000Z","downloads":3,"views":9,)"
                     R"("createdAt":"2024-01-01T00:00:00.000Z","entryCount":12})");
  expectGolden(ShareEnvelope{bare}, R"({"share":{"id":"s1","entityType":"file","entityId":"f1"}})");
  expectGolden(SharesResponse{{bare, full}},
               "{\"shares\":[" + encodeWire(bare) + "," + encodeWire(full) + "]}");
  // An absent size is written as 0 and reads back as a present 0, so only the writing is
  // compared for bodies that hold the folder entry.
  EXPECT_EQ(encodeWire(ShareDetail{bare, {kFolderEntry, kFileEntry}}),
            std::string(R"({"share":{"id":"s1","entityType":"file","entityId":"f1"},)") +
                R"("entries":[)" + kFolderEntryText + "," + kFileEntryText + "]}");

  // Absent salt and expiry leave no key behind in this request, whereas UpdateShareRequest writes
  // a null expiry.
  CreateShareRequest create{"folder", "d1", std::nullopt, std::nullopt, {kFolderEntry}};
  EXPECT_EQ(encodeWire(create), std::string(R"({"entityType":"folder","entityId":"d1",)") +
                                    R"("entries":[)" + kFolderEntryText + "]}");
  create.passwordSalt = Bytes{1};
  create.expiresAt = date("2024-02-01T00:00:00Z");
  EXPECT_EQ(encodeWire(create),
            std::string(R"({"entityType":"folder","entityId":"d1",)") +
                R"("passwordSalt":"AQ==","expiresAt":"2024-02-01T00:00:00.000Z",)" +
                R"("entries":[)" + kFolderEntryText + "]}");

  EXPECT_EQ(encodeWire(UpdateShareEntriesRequest{{kFileEntry}, {}}),
            std::string(R"({"upsert":[)") + kFileEntryText + R"(],"delete":[]})");
  expectGolden(UpdateShareEntriesRequest{{}, {"e1", "e2"}},
               R"({"upsert":[],"delete":["e1","e2"]})");

  EXPECT_EQ(encodeWire(UpdateShareRequest{}), R"({"expiresAt":null})");
  EXPECT_EQ(encodeWire(UpdateShareRequest{date("2024-02-01T00:00:00Z")}),
            R"({"expiresAt":"2024-02-01T00:00:00.000Z"})");
  // A missing key and a null both read as no expiry, although the writer only ever produces the
  // null form.
  EXPECT_EQ(decodeWire<UpdateShareRequest>("{}"), UpdateShareRequest{});
  EXPECT_EQ(decodeWire<UpdateShareRequest>(R"({"expiresAt":null})"), UpdateShareRequest{});

  expectFailures<Share>({{R"({"id":"s1","entityType":"file"})", K::keyNotFound, ""}});
  expectFailures<ShareEnvelope>({
      {R"({"share":null})", K::valueNotFound, "share"},
      {"{}", K::keyNotFound, ""},
  });
  // The share itself is complete, so the failure comes from the entry, which has an entryId but no
  // entityType; the path carries the list index.
  expectFailures<ShareDetail>({
      {R"({"share":{"id":"s","entityType":"f","entityId":"x"},"entries":[{"entryId":"e"}]})",
       K::keyNotFound, "entries[0]"},
  });
  expectFailures<UpdateShareRequest>({{R"({"expiresAt":"soon"})", K::dataCorrupted, "expiresAt"}});
}

}  // namespace
}  // namespace tw
