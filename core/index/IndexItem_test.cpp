/*
 * Checks how rows become items, how titles, dates and metadata are derived, and how lists are
 * sorted and hashed; the last test does the same for the row reader of transfers. Rows are built
 * in memory by `rowOf`, so no database is opened. The sorting tests build items with `named` and
 * compare the ids that `idsOf` extracts, which keeps the expected orders short. The test of titles
 * pins locale and time zone, because its dates are formatted text.
 */
#include "core/index/IndexItem.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/foundation/TWJSON.h"
#include "core/foundation/testing/FixedLocale.h"
#include "core/index/TransferRecord.h"

namespace tw {
namespace {

// The list's pairs are converted to `SQLRow::Column` one by one and keep their order.
SQLRow rowOf(std::initializer_list<std::pair<const std::string, SQLValue>> columns) {
  return SQLRow(std::vector<SQLRow::Column>(columns.begin(), columns.end()));
}

// The integers, dates and blobs all differ from one another, so a reader that swapped two columns
// of the same type would fail. `name_lower` is present but has no field to fill, and `created_at`
// is an integer on purpose: it has to read as a date as well as a real does.
TEST(IndexItemTest, RowReaderFillsEveryFieldFromItsColumn) {
  const auto row = rowOf({{"id", SQLValue::text("i1")},
                          {"is_folder", SQLValue::integer(0)},
                          {"parent_id", SQLValue::text("p")},
                          {"name", SQLValue::text("a.txt")},
                          {"name_lower", SQLValue::text("a.txt")},
                          {"mime", SQLValue::text("text/plain")},
                          {"size", SQLValue::integer(12)},
                          {"sha256", SQLValue::text("ab")},
                          {"mtime", SQLValue::real(10.5)},
                          {"blob_id", SQLValue::text("b")},
                          {"encrypted_size", SQLValue::integer(28)},
                          {"chunk_count", SQLValue::integer(1)},
                          {"wrapped_file_key", SQLValue::blob({1, 2})},
                          {"version", SQLValue::integer(3)},
                          {"has_thumbnail", SQLValue::integer(1)},
                          {"meta_enc", SQLValue::blob({9})},
                          {"name_blind_index", SQLValue::text("nb")},
                          {"created_at", SQLValue::integer(100)},
                          {"updated_at", SQLValue::real(200.25)},
                          {"deleted_at", SQLValue::real(300)},
                          {"created_by_device", SQLValue::text("dev")},
                          {"seq", SQLValue::integer(77)}});
  // Aggregate initialisation follows the declaration order of the struct, so moving a field in the
  // header means moving its value here.
  IndexItem expected{"i1",
                     false,
                     "p",
                     "a.txt",
                     "text/plain",
                     12,
                     "ab",
                     Date{10.5},
                     "b",
                     28,
                     1,
                     Bytes{1, 2},
                     3,
                     true,
                     Bytes{9},
                     "nb",
                     Date{100},
                     Date{200.25},
                     Date{300},
                     "dev",
                     77};
  EXPECT_EQ(IndexItem::fromRow(row), expected);
  EXPECT_TRUE(expected.isDeleted());
}

// Each case stores a value of an unusual type, or none, in one column, and its `check` looks at
// the effect. The first case compares the whole item with a default one.
TEST(IndexItemTest, RowReaderNullAndMissingRules) {
  struct Case {
    const char* what;
    SQLRow row;
    std::function<void(const IndexItem&)> check;
  };
  // Conversions differ by target. An integer id becomes text, but a real name does not and reads
  // as empty. A real size loses its fraction toward zero, so -7.9 gives -7 and not -8, and text
  // with a sign such as "+15" still counts as an integer.
  const std::vector<Case> cases = {
      {"empty row gives empty fields", SQLRow{},
       [](const IndexItem& item) { EXPECT_EQ(item, IndexItem{}); }},
      {"is_folder 2 is a folder", rowOf({{"is_folder", SQLValue::integer(2)}}),
       [](const IndexItem& item) { EXPECT_TRUE(item.isFolder); }},
      {"has_thumbnail NULL is false", rowOf({{"has_thumbnail", SQLValue::null()}}),
       [](const IndexItem& item) { EXPECT_FALSE(item.hasThumbnail); }},
      {"meta_enc NULL is empty bytes", rowOf({{"meta_enc", SQLValue::null()}}),
       [](const IndexItem& item) { EXPECT_TRUE(item.metaEnc.empty()); }},
      {"integer id reads as its decimal text", rowOf({{"id", SQLValue::integer(42)}}),
       [](const IndexItem& item) { EXPECT_EQ(item.id, "42"); }},
      {"real size is truncated", rowOf({{"size", SQLValue::real(-7.9)}}),
       [](const IndexItem& item) { EXPECT_EQ(item.size, -7); }},
      {"text seq is parsed", rowOf({{"seq", SQLValue::text("+15")}}),
       [](const IndexItem& item) { EXPECT_EQ(item.seq, 15); }},
      {"real name is no name", rowOf({{"name", SQLValue::real(1.5)}}),
       [](const IndexItem& item) { EXPECT_EQ(item.name, ""); }},
      {"text mtime is no date", rowOf({{"mtime", SQLValue::text("2024")}}),
       [](const IndexItem& item) { EXPECT_FALSE(item.mtime); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas shared by the loop, so the trace is what tells which case
    // failed.
    SCOPED_TRACE(c.what);
    c.check(IndexItem::fromRow(c.row));
  }
}

TEST(IndexItemTest, FileMetaRebuildsThePlaintextMetadata) {
  IndexItem item;
  // The bytes CC 81 are the combining acute accent U+0301 after a plain "e". The metadata must
  // hold the single character U+00E9, bytes C3 A9, as expected below.
  item.name = "Cafe\xCC\x81.txt";  // decomposed
  item.size = 12;
  item.sha256 = std::string(64, 'b');
  // The quarter second is exact in binary, so the text must end in ".250Z" with no rounding
  // involved.
  item.mtime = Date{1709288430.25};
  const auto meta = item.fileMeta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->v, 1);
  EXPECT_EQ(meta->name, "Caf\xC3\xA9.txt");
  EXPECT_EQ(meta->mime, "application/octet-stream");
  EXPECT_EQ(meta->size, 12);
  EXPECT_EQ(meta->sha256, item.sha256);
  EXPECT_EQ(meta->mtime, "2024-03-01T10:20:30.250Z");

  item.mime = "text/plain";
  item.mtime.reset();
  EXPECT_EQ(item.fileMeta()->mime, "text/plain");
  EXPECT_FALSE(item.fileMeta()->mtime);
  item.sha256.reset();
  EXPECT_FALSE(item.fileMeta());
  // The digest is put back first, so that the folder flag alone has to account for the missing
  // metadata.
  item.sha256 = "00";
  item.isFolder = true;
  EXPECT_FALSE(item.fileMeta());
}

TEST(IndexItemTest, DisplayModifiedFallsBackToUpdatedThenDistantPast) {
  IndexItem item;
  EXPECT_EQ(item.displayModified(), distantPast);
  item.updatedAt = Date{5};
  EXPECT_EQ(item.displayModified(), Date{5});
  // The `mtime` is earlier than `updatedAt` (3 against 5) and still wins: the rule is a fixed
  // precedence, not the latest date.
  item.mtime = Date{3};
  EXPECT_EQ(item.displayModified(), Date{3});
}

TEST(IndexItemTest, DisplayNameTitlesFilesNamedByAUUID) {
  // Month names and the calendar day depend on locale and zone, so both are fixed for the life of
  // this object.
  const testing_support::FixedLocale pinned("en_US", "UTC");
  const Date march5 = *TWJSON::parseDate("2025-03-05T12:00:00Z");
  const Date april9 = *TWJSON::parseDate("2025-04-09T12:00:00Z");
  const std::string uuid = "3f2a9c1e-8b4d-4e6f-a1b2-c3d4e5f60718";
  const std::string upper = "3F2A9C1E-8B4D-4E6F-A1B2-C3D4E5F60718";
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    std::optional<Date> mtime;
    std::optional<Date> createdAt;
    bool isFolder;
    std::string expected;
  };
  // The first row has both dates, and March from `mtime` must win over April from `createdAt`; the
  // ".mov" row has only `createdAt` and falls back to it. The rows that keep their name each miss
  // one condition: a second extension, an ordinary name, a UUID short of its first digit, a
  // leading dot, and a folder.
  const std::vector<Case> cases = {
      {uuid + ".jpg", "image/jpeg", march5, april9, false, "Photo, Mar 5, 2025"},
      {upper + ".JPG", "image/jpeg", march5, std::nullopt, false, "Photo, Mar 5, 2025"},
      {uuid + ".jpg", "application/pdf", march5, std::nullopt, false, "File, Mar 5, 2025"},
      {uuid + ".mov", "video/quicktime", std::nullopt, april9, false, "Video, Apr 9, 2025"},
      {uuid, std::nullopt, std::nullopt, std::nullopt, false, "File"},
      {uuid + ".tar.gz", "image/png", march5, std::nullopt, false, uuid + ".tar.gz"},
      {"holiday.jpg", "image/jpeg", march5, std::nullopt, false, "holiday.jpg"},
      {uuid.substr(1) + ".jpg", "image/jpeg", march5, std::nullopt, false, uuid.substr(1) + ".jpg"},
      {"." + uuid, "image/jpeg", march5, std::nullopt, false, "." + uuid},
      {uuid, std::nullopt, march5, std::nullopt, true, uuid},
  };
  for (const auto& c : cases) {
    IndexItem item;
    item.name = c.name;
    item.mime = c.mime;
    item.mtime = c.mtime;
    item.createdAt = c.createdAt;
    item.isFolder = c.isFolder;
    EXPECT_EQ(item.displayName(), c.expected) << c.name;
  }

  // The date part follows the locale.
  const testing_support::FixedLocale german("de_DE", "UTC");
  IndexItem photo;
  photo.name = uuid + ".jpg";
  photo.mime = "image/jpeg";
  photo.mtime = march5;
  // The date takes the German form while the word "Photo" stays, because `displayName` takes the
  // kind from fixed text and not from the locale.
  EXPECT_EQ(photo.displayName(), "Photo, 05.03.2025");
}

TEST(IndexItemTest, ReceivedThroughDropByTheBlobPrefix) {
  // The prefix has to stand at the very start and in lower case: the same characters in upper
  // case, or two places further on, do not count, nor does a missing blob id.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {{"d40bb10b0123", true},
                                                                          {"D40BB10B0123", false},
                                                                          {"00d40bb10b", false},
                                                                          {std::nullopt, false}};
  for (const auto& [blobId, expected] : cases) {
    IndexItem item;
    item.blobId = blobId;
    EXPECT_EQ(item.isReceivedThroughDrop(), expected) << blobId.value_or("(none)");
  }
}

TEST(IndexItemTest, EqualityAndHashCoverSeq) {
  IndexItem a;
  a.id = "x";
  a.seq = 1;
  IndexItem b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<IndexItem>{}(a), std::hash<IndexItem>{}(b));
  // Now the two differ in `seq` alone, the last field of the struct, so an equality that stopped
  // early would show here.
  b.seq = 2;
  EXPECT_NE(a, b);
  // The set keeps both items because equality tells them apart, even if their hashes should fall
  // into one bucket.
  std::unordered_set<IndexItem> set{a, b};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE((IndexedPath{"p", a}), (IndexedPath{"q", a}));
}

// Everything else stays at its default, so items built this way have size 0 and no dates until a
// test sets them.
IndexItem named(std::string id, std::string name, bool folder = false) {
  IndexItem item;
  item.id = std::move(id);
  item.name = std::move(name);
  item.isFolder = folder;
  return item;
}

std::vector<std::string> idsOf(const std::vector<IndexItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

TEST(IndexItemTest, SortedForDisplayWithoutComparators) {
  // The folder "b" comes first although "a" sorts before it by name. "File 2" precedes "file 10"
  // since 2 is less than 10 and case does not separate them. The two items called "same" are given
  // with id 6 before id 5, so the id rule has to swap them.
  const std::vector<IndexItem> items = {named("1", "file 10"), named("2", "a"),
                                        named("3", "b", true), named("4", "File 2"),
                                        named("6", "same"),    named("5", "same")};
  const auto sorted = sortedForDisplay(items, {});
  EXPECT_EQ(idsOf(sorted), (std::vector<std::string>{"3", "2", "4", "1", "5", "6"}));
  EXPECT_EQ(items.front().id, "1");  // the input is left alone
}

TEST(IndexItemTest, SortedForDisplayAppliesComparatorsInOrder) {
  // Here `a` and `b` share size 5, and their dates come from different fields, 10 from `mtime` and
  // 20 from `updatedAt`, so that ties and the date fallback are both exercised.
  auto a = named("a", "x");
  a.size = 5;
  a.mtime = Date{10};
  auto b = named("b", "y");
  b.size = 5;
  b.updatedAt = Date{20};
  auto c = named("c", "z");  // no dates: the distant past
  c.size = 1;
  auto folder = named("f", "zz", true);
  folder.size = 0;

  // Newest first gives b (20), a (10), then the undated c. The folder is undated too, yet leads
  // because folders are separated before any comparator runs.
  EXPECT_EQ(idsOf(sortedForDisplay({a, b, c, folder},
                                   {ItemComparator::displayModified(SortOrder::descending)})),
            (std::vector<std::string>{"f", "b", "a", "c"}));
  // The sizes 5 and 5 tie, so the second comparator decides and puts "y" before "x" in descending
  // order; c follows with size 1.
  EXPECT_EQ(
      idsOf(sortedForDisplay({a, b, c, folder}, {ItemComparator::size(SortOrder::descending),
                                                 ItemComparator::name(SortOrder::descending)})),
      (std::vector<std::string>{"f", "b", "a", "c"}));
  // c leads with size 1. The tie between a and b falls through to the built-in name order, which
  // puts "x" before "y" although b was given first.
  EXPECT_EQ(idsOf(sortedForDisplay({b, a, c}, {ItemComparator::size()})),
            (std::vector<std::string>{"c", "a", "b"}));
}

TEST(TransferRecordTest, RowReaderRules) {
  // A fixed time with a fraction, so the fallback dates below can be recognised exactly.
  const Date now{1234.5};
  struct Case {
    const char* what;
    SQLRow row;
    TransferRecord::Kind kind;
    TransferRecord::State state;
  };
  // Numbers outside the known range must not fail the read: the state becomes pending and the kind
  // upload. Most cases leave out the other column, which shows that a missing value takes the same
  // default.
  const std::vector<Case> cases = {
      {"state 7 is pending", rowOf({{"state", SQLValue::integer(7)}}), TransferRecord::Kind::upload,
       TransferRecord::State::pending},
      {"state -1 is pending", rowOf({{"state", SQLValue::integer(-1)}}),
       TransferRecord::Kind::upload, TransferRecord::State::pending},
      {"state 4 is paused", rowOf({{"state", SQLValue::integer(4)}}), TransferRecord::Kind::upload,
       TransferRecord::State::paused},
      {"kind 2 is an upload", rowOf({{"kind", SQLValue::integer(2)}}), TransferRecord::Kind::upload,
       TransferRecord::State::pending},
      {"kind 1 is a download",
       rowOf({{"kind", SQLValue::integer(1)}, {"state", SQLValue::integer(3)}}),
       TransferRecord::Kind::download, TransferRecord::State::done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = TransferRecord::fromRow(c.row, now);
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(record.state, c.state);
  }
  // `next_attempt` is NULL and `created_at` is not in the row at all; both take the time passed
  // in.
  const auto empty = TransferRecord::fromRow(rowOf({{"next_attempt", SQLValue::null()}}), now);
  EXPECT_EQ(empty.nextAttempt, now);
  EXPECT_EQ(empty.createdAt, now);
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_EQ(empty.title, "");
  // The raw converters themselves report an unknown number as absent; the defaults tested above
  // are applied by `fromRow`.
  EXPECT_FALSE(TransferRecord::stateFromRaw(5));
  EXPECT_FALSE(TransferRecord::kindFromRaw(2));
}

}  // namespace
}  // namespace tw
