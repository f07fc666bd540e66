/*
 * Checks how an index row becomes the identifier, parent, versions, type, size and dates handed to
 * the system. Each test builds a row, often by changing the one `file` returns, wraps it in a new
 * FileProviderItem and compares a computed property with a fixed expectation. An item holds its
 * own constant copy of the row, so a row changed later needs a new item. No server, index or
 * system service takes part.
 */
#include "core/fileprovider/FileProviderItem.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tw {
namespace {

using platform::FileProviderItemVersion;
using platform::UTType;

// The three ids must differ: an item counts as the root exactly when its id equals `rootId`, so a
// file sharing that id would be reported as the root container.
const std::string rootId = "0a0a0a0a-0000-4000-8000-000000000000";
const std::string folderId = "1b1b1b1b-0000-4000-8000-000000000000";
const std::string fileId = "2c2c2c2c-0000-4000-8000-000000000000";

// The base row has no dates, no MIME type and no deletion date, so unchanged it gives the content
// version "<fileId>:7:b" and the metadata version "Report.pdf|<folderId>|0.0|false".
IndexItem file(std::string name = "Report.pdf") {
  IndexItem item;
  item.id = fileId;
  item.parentId = folderId;
  item.name = std::move(name);
  item.size = 12;
  item.version = 7;
  item.blobId = "b";
  return item;
}

// The metadata half stays empty because `serverVersion` reads the content half alone. Bytes are
// copied unchecked, which lets a case pass in text that is not UTF-8.
FileProviderItemVersion contentVersion(std::string_view text) {
  return {Bytes(text.begin(), text.end()), {}};
}

TEST(FileProviderItemTest, IdentifierRuleBothWays) {
  EXPECT_EQ(FileProviderItem::identifier(rootId, rootId), "container.root");
  EXPECT_EQ(FileProviderItem::identifier(fileId, rootId), fileId);
  EXPECT_EQ(FileProviderItem::serverId("container.root", rootId), rootId);
  EXPECT_EQ(FileProviderItem::serverId(fileId, rootId), fileId);
  // Only the root container is translated. The trash identifier comes back unchanged, so a result
  // of `serverId` is not proof that the server knows such an id.
  EXPECT_EQ(FileProviderItem::serverId("container.trash", rootId), "container.trash");

  IndexItem root;
  root.id = rootId;
  root.isFolder = true;
  // A name other than the expected one, to show that the root's file name does not come from its
  // row.
  root.name = "root";
  const FileProviderItem rootItem(root, rootId);
  EXPECT_EQ(rootItem.itemIdentifier(), "container.root");
  EXPECT_EQ(rootItem.parentItemIdentifier(), "container.root");
  EXPECT_EQ(rootItem.filename(), "Tarnwell");
  EXPECT_EQ(FileProviderItem(file(), rootId).itemIdentifier(), fileId);
  EXPECT_EQ(FileProviderItem(file(), rootId).filename(), "Report.pdf");
}

TEST(FileProviderItemTest, Parents) {
  struct Case {
    std::string name;
    std::optional<std::string> parentId;
    bool deleted;
    std::string parent;
  };
  // Both trashed rows keep their `parentId`. Deletion is decided before the parent, so even a
  // child of the root, which would otherwise answer "container.root", is placed in the trash.
  const std::vector<Case> cases = {
      {"in a folder", folderId, false, folderId},
      {"child of the root", rootId, false, "container.root"},
      {"without parent", std::nullopt, false, "container.root"},
      {"trashed", folderId, true, "container.trash"},
      {"trashed child of the root", rootId, true, "container.trash"},
  };
  for (const auto& c : cases) {
    auto item = file();
    item.parentId = c.parentId;
    if (c.deleted) item.deletedAt = Date{1'700'000'100};
    EXPECT_EQ(FileProviderItem(item, rootId).parentItemIdentifier(), c.parent) << c.name;
  }
}

TEST(FileProviderItemTest, CapabilitiesAreTheSameForEveryItem) {
  auto root = file();
  root.id = rootId;
  root.isFolder = true;
  // 63 is 1+2+4+8+16+32: six bits, one for each of the six capabilities. The root gets them too.
  EXPECT_EQ(FileProviderItem(root, rootId).capabilities(), 63u);
  EXPECT_EQ(FileProviderItem(file(), rootId).capabilities(), 63u);
}

// The expected texts are spelled out instead of being built with `versionText`, so a change of
// format fails here. Such a change would make unchanged items look changed to whoever kept the
// earlier bytes.
TEST(FileProviderItemTest, VersionTextsArePinned) {
  struct Case {
    std::string name;
    std::function<void(IndexItem&)> change;
    std::string content;
    std::string metadata;
  };
  const std::string id = fileId;
  const std::vector<Case> cases = {
      {"plain", [](IndexItem& item) { item.updatedAt = Date{1'700'000'000.25}; }, id + ":7:b",
       "Report.pdf|" + folderId + "|1700000000.25|false"},
      {"whole seconds", [](IndexItem& item) { item.updatedAt = Date{1'700'000'000}; }, id + ":7:b",
       "Report.pdf|" + folderId + "|1700000000.0|false"},
      {"no parent, no blob",
       [](IndexItem& item) {
         // Missing values leave their separators in place: "||" in the metadata and a closing ":"
         // in the content. The version number therefore stays the second piece, where
         // `serverVersion` looks for it.
         item.parentId.reset();
         item.blobId.reset();
         item.updatedAt = Date{1'700'000'000.25};
       },
       id + ":7:", "Report.pdf||1700000000.25|false"},
      {"no update time", [](IndexItem&) {}, id + ":7:b", "Report.pdf|" + folderId + "|0.0|false"},
      {"deleted",
       [](IndexItem& item) {
         // The new number 12 shows in the content version. Deletion shows only as "true" in the
         // metadata; the deletion date itself, 1700000001, appears in neither text.
         item.version = 12;
         item.updatedAt = Date{1'700'000'000.5};
         item.deletedAt = Date{1'700'000'001};
       },
       id + ":12:b", "Report.pdf|" + folderId + "|1700000000.5|true"},
  };
  for (const auto& c : cases) {
    auto item = file();
    c.change(item);
    const auto version = FileProviderItem(item, rootId).itemVersion();
    EXPECT_EQ(stringOf(version.contentVersion), c.content) << c.name;
    EXPECT_EQ(stringOf(version.metadataVersion), c.metadata) << c.name;
  }
  // The id is written out once here, since the cases above join theirs from `fileId`.
  EXPECT_EQ(stringOf(FileProviderItem(file(), rootId).itemVersion().contentVersion),
            "2c2c2c2c-0000-4000-8000-000000000000:7:b");
}

TEST(FileProviderItemTest, VersionTextOfDatesIsShortestFixedNotation) {
  // 1e-7 and 1e21 are sizes at which common number formatting switches to an exponent, which fixed
  // notation must not do. 0.1 has no exact double, yet the shortest text that reads back to it is
  // "0.1", without a tail of further digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0.0"},
      {1'700'000'000, "1700000000.0"},
      {1'700'000'000.25, "1700000000.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
      {-1.5, "-1.5"},
      {-62135769600, "-62135769600.0"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(FileProviderItem::versionText(seconds), text) << text;
  }
}

TEST(FileProviderItemTest, ServerVersionFromAVersion) {
  // 9223372036854775807 is the largest 64-bit value; one more is rejected, not cut to the limit.
  // The whole piece must be a number, so a leading space or a trailing "x" gives nothing. The byte
  // 0xFF never occurs in UTF-8, so that text is refused although its 7 is readable.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"id:7:b", 7},
      {"id:7:", 7},
      {"id:7", 7},
      {"id:+7:b", 7},
      {"id:-3:b", -3},
      {"id:9223372036854775807:b", 9223372036854775807},
      {"id:9223372036854775808:b", std::nullopt},
      {"no colon", std::nullopt},
      {"id::b", std::nullopt},
      {"id: 7:b", std::nullopt},
      {"id:7x:b", std::nullopt},
      {"\xFF:7:b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(FileProviderItem::serverVersion(contentVersion(text)), expected) << text;
  }
  EXPECT_EQ(FileProviderItem::serverVersion(std::nullopt), std::nullopt);
  // The round trip works because the id contains dashes but no colon, which keeps 7 the second
  // piece.
  EXPECT_EQ(FileProviderItem::serverVersion(FileProviderItem(file(), rootId).itemVersion()), 7);
}

TEST(FileProviderItemTest, ContentTypes) {
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    bool folder;
    std::optional<UTType> expected;  // nullopt: a dynamic data type
  };
  // "Thing.app" has a directory type as its extension, so the MIME type decides, and without one
  // plain data. The unknown "xyzq" still beats image/png, because a dynamic type counts as found.
  // "name." has an empty extension and falls through to the MIME type.
  const std::vector<Case> cases = {
      {"photo.JPG", "application/pdf", false, UTType::forExtension("jpg")},
      {"Thing.app", "application/zip", false, UTType::forExtension("zip")},
      {"Thing.app", std::nullopt, false, UTType::data()},
      {"file.xyzq", "image/png", false, std::nullopt},
      {"README", std::nullopt, false, UTType::data()},
      {"README", "image/png", false, UTType::forExtension("png")},
      {"README", "application/octet-stream", false, UTType::data()},
      {"name.", "text/plain", false, UTType::forExtension("txt")},
      {"Photos.jpg", "image/jpeg", true, UTType::folder()},
  };
  for (const auto& c : cases) {
    auto item = file(c.name);
    item.mime = c.mime;
    item.isFolder = c.folder;
    const auto type = FileProviderItem(item, rootId).contentType();
    if (c.expected) {
      EXPECT_EQ(type, *c.expected) << c.name << " " << c.mime.value_or("-");
    } else {
      // A dynamic type is checked by its traits; it must also keep the extension it was made from.
      EXPECT_TRUE(type.isDynamic()) << c.name;
      EXPECT_TRUE(type.conforms(UTType::data())) << c.name;
      EXPECT_EQ(type.fileExtensions(), std::vector<std::string>{"xyzq"});
    }
  }
  // An unknown MIME type without a usable extension gives a dynamic data type.
  auto unknown = file("README");
  unknown.mime = "application/x-tarnwell-test";
  const auto type = FileProviderItem(unknown, rootId).contentType();
  EXPECT_TRUE(type.isDynamic());
  EXPECT_TRUE(type.conforms(UTType::data()));
}

TEST(FileProviderItemTest, SizesAndDates) {
  auto item = file();
  item.createdAt = Date{100};
  item.updatedAt = Date{200};
  EXPECT_EQ(FileProviderItem(item, rootId).documentSize(), 12);
  EXPECT_EQ(FileProviderItem(item, rootId).creationDate(), Date{100});
  EXPECT_EQ(FileProviderItem(item, rootId).contentModificationDate(), Date{200});
  // 150 lies before `updatedAt` (200), so the answer shows that `mtime` has precedence and that
  // the later date is not simply chosen.
  item.mtime = Date{150};
  EXPECT_EQ(FileProviderItem(item, rootId).contentModificationDate(), Date{150});

  auto folder = file("Folder");
  folder.isFolder = true;
  // A size is set on purpose: its absence in the answer must come from the folder rule. The dates
  // below are absent because this row has none.
  folder.size = 99;
  EXPECT_EQ(FileProviderItem(folder, rootId).documentSize(), std::nullopt);
  EXPECT_EQ(FileProviderItem(folder, rootId).creationDate(), std::nullopt);
  EXPECT_EQ(FileProviderItem(folder, rootId).contentModificationDate(), std::nullopt);
}

}  // namespace
}  // namespace tw
