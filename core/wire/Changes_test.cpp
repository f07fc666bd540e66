/*
 * Checks how change feed records decode, and where tolerance ends. The helpers build JSON text for
 * a change and wrap it in a page, so that each case varies only the part under test. The tests
 * cover the choice of entity record by type, the reading of unknown texts, and whole pages with
 * the path at which each failure is reported.
 */
#include "core/wire/Changes.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;
using testing::expectFailures;
using K = JSONDecodingError::Kind;

const std::string kFile =
    R"({"id":"f1","folderId":"d1","metaEnc":"AQID","blobId":"b1","encryptedSize":20,)"
    R"("chunkCount":1,"wrappedFileKey":"+/8=","version":1})";

// The type and operation are raw JSON, quotes included, so that a case can also pass 7, null or
// []. An empty entity leaves the key out, which differs from passing null.
std::string change(const std::string& entityType, const std::string& op,
                   const std::string& entity) {
  return R"({"seq":5,"entityType":)" + entityType + R"(,"entityId":"e1","op":)" + op +
         (entity.empty() ? "" : R"(,"entity":)" + entity) + "}";
}

// Takes the inside of the list, so several changes are joined with commas by the caller.
std::string page(const std::string& changes) {
  return R"({"changes":[)" + changes + R"(],"latestSeq":9,"hasMore":true})";
}

TEST(ChangesTest, EntitiesAreReadByTheirType) {
  struct Case {
    std::string type;
    std::string entity;
    std::optional<ChangeEntity> expected;
  };
  Share share;
  share.id = "s1";
  share.entityType = "folder";
  share.entityId = "d1";
  const ChangeEntity other{ChangeEntity::Other{}};
  // The type alone picks the record: the printer row carries a valid file record and still reads
  // as Other.
  const std::vector<Case> cases = {
      {R"("file")", kFile, ChangeEntity{decodeWire<RemoteFile>(kFile)}},
      {R"("folder")", R"({"id":"d1","parentId":"r"})",
       ChangeEntity{decodeWire<RemoteFolder>(R"({"id":"d1","parentId":"r"})")}},
      {R"("share")", R"({"id":"s1","entityType":"folder","entityId":"d1"})", ChangeEntity{share}},
      {R"("device")", R"({"id":"v","name":"n","platform":"ios"})",
       ChangeEntity{
           Device{"v", "n", "ios", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      // A share or device record that does not decode is kept as an opaque entity.
      {R"("share")", R"({"id":"s1","entityType":"folder"})", other},
      {R"("device")", R"({"id":"v","name":"n","platform":7})", other},
      {R"("device")", "[]", other},
      {R"("account")", R"({"anything":true})", other},
      {R"("account")", "5", other},
      {R"("printer")", kFile, other},
      // A null or missing entity is absent whatever the type.
      {R"("file")", "null", std::nullopt},
      {R"("file")", "", std::nullopt},
      {R"("printer")", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = change(c.type, R"("update")", c.entity);
    const auto decoded = decodeWire<Change>(text);
    EXPECT_EQ(decoded.entity, c.expected) << text;
  }
}

TEST(ChangesTest, UnknownTextsReadAsUnknown) {
  const auto c = decodeWire<Change>(
      R"({"seq":7,"entityType":"printer","entityId":"p","op":"explode","deviceId":null,)"
      R"("createdAt":"2024-01-02T03:04:05.123Z","entity":{"x":1}})");
  EXPECT_EQ(c.seq, 7);
  EXPECT_EQ(c.entityType, EntityType::unknown);
  EXPECT_EQ(c.op, ChangeOp::unknown);
  EXPECT_EQ(c.deviceId, std::nullopt);
  EXPECT_EQ(c.createdAt, date("2024-01-02T03:04:05.123Z"));
  // Stops the test here if the entity is absent, since the next line dereferences it.
  ASSERT_TRUE(c.entity);
  EXPECT_TRUE(c.entity->isOther());

  // Matching is exact in case, so "Delete" reads as unknown, and so does the empty text.
  const std::vector<std::pair<std::string, ChangeOp>> ops = {
      {"create", ChangeOp::create},   {"update", ChangeOp::update},   {"move", ChangeOp::move},
      {"delete", ChangeOp::delete_},  {"restore", ChangeOp::restore}, {"purge", ChangeOp::purge},
      {"version", ChangeOp::version}, {"unknown", ChangeOp::unknown}, {"Delete", ChangeOp::unknown},
      {"", ChangeOp::unknown},
  };
  for (const auto& [text, op] : ops) {
    // No entity is attached, so the file type does not call for a file record and only the
    // operation matters.
    EXPECT_EQ(decodeWire<Change>(change(R"("file")", '"' + text + '"', "")).op, op) << text;
  }
  EXPECT_EQ(rawText(ChangeOp::delete_), "delete");
  EXPECT_EQ(fromRawText<ChangeOp>("explode"), std::nullopt);  // exact outside JSON
  EXPECT_EQ(fromRawText<EntityType>("device"), EntityType::device);
  EXPECT_EQ(fromRawText<EntityType>("printer"), std::nullopt);
}

TEST(ChangesTest, PagesReadInOrderAndFailAsAWhole) {
  // The share lacks its entity keys and becomes Other, yet the page still decodes and keeps both
  // changes in order.
  const auto p =
      decodeWire<ChangesPage>(page(change(R"("file")", R"("create")", kFile) + "," +
                                   change(R"("share")", R"("update")", R"({"id":"s"})")));
  ASSERT_EQ(p.changes.size(), 2u);
  EXPECT_NE(p.changes[0].entity->file(), nullptr);
  EXPECT_TRUE(p.changes[1].entity->isOther());
  EXPECT_EQ(p.latestSeq, 9);
  EXPECT_TRUE(p.hasMore);

  const auto empty = decodeWire<ChangesPage>(R"({"changes":[],"latestSeq":0,"hasMore":false})");
  EXPECT_TRUE(empty.changes.empty());
  EXPECT_FALSE(empty.hasMore);

  // Tolerance covers unknown strings only: a number, a null or a list in place of the type or
  // operation fails the page. A latestSeq of 0.5 is a number but not an integer, so it is corrupt
  // data and not a type mismatch. In the last row the second change has only seq, so the path
  // names that change, changes[1], and not the key.
  expectFailures<ChangesPage>({
      {R"({"changes":[],"latestSeq":0})", K::keyNotFound, ""},
      {R"({"changes":[],"latestSeq":0,"hasMore":0})", K::typeMismatch, "hasMore"},
      {R"({"changes":[],"latestSeq":0.5,"hasMore":false})", K::dataCorrupted, "latestSeq"},
      {page(change("7", R"("create")", "")), K::typeMismatch, "changes[0].entityType"},
      {page(change("null", R"("create")", "")), K::valueNotFound, "changes[0].entityType"},
      {page(change(R"("file")", "[]", "")), K::typeMismatch, "changes[0].op"},
      {page(change(R"("file")", R"("create")", R"({"id":"f"})")), K::keyNotFound,
       "changes[0].entity"},
      {page(change(R"("folder")", R"("create")", R"({"id":"d","seq":"1"})")), K::typeMismatch,
       "changes[0].entity.seq"},
      {page(change(R"("file")", R"("create")", "") + R"(,{"seq":6})"), K::keyNotFound,
       "changes[1]"},
  });
}

}  // namespace
}  // namespace tw
