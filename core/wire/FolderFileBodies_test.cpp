/*
 * Checks the JSON form of the folder, file, version, download and trash bodies against small
 * literal texts. Good bodies are decoded and compared field by field or handed to expectGolden
 * together with their JSON, while writtenKeys checks which keys come out and in which order. Bad
 * bodies go to expectFailures as rows of text, error kind and the path where the error is
 * reported. The tests share only constants and can run in any order.
 */
#include "core/wire/FolderFileBodies.h"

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

// A small valid file record that the tests splice into larger bodies. Its key text contains + and
// /, which belong to the standard Base64 alphabet and not to the URL-safe one.
const char* const kFile =
    R"({"id":"f1","folderId":"d1","metaEnc":"AQID","blobId":"b1","encryptedSize":20,)"
    R"("chunkCount":1,"wrappedFileKey":"+/8=","version":1})";

TEST(FolderFileBodiesTest, ListingsAndAnswersReadTheirGoldenBodies) {
  const auto page = decodeWire<ChildrenPage>(R"({"folders":[],"files":[]})");
  EXPECT_TRUE(page.folders.empty());
  EXPECT_TRUE(page.files.empty());
  EXPECT_EQ(page.nextCursor, std::nullopt);
  // An explicit null has to give the same page as a missing cursor.
  EXPECT_EQ(decodeWire<ChildrenPage>(R"({"folders":[],"files":[],"nextCursor":null})"), page);

  ChildrenPage full;
  // Only the two ids are set. The six empty optionals must leave no trace, so the expected folder
  // has just two keys.
  full.folders.push_back(RemoteFolder{"d2", "d1", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt});
  full.files.push_back(decodeWire<RemoteFile>(kFile));
  // The expected text escapes this slash as \/ while the URL in the later golden body has plain
  // slashes. JSON allows both spellings for the same character.
  full.nextCursor = "c/2";
  expectGolden(full, std::string(R"({"folders":[{"id":"d2","parentId":"d1"}],"files":[)") + kFile +
                         R"(],"nextCursor":"c\/2"})");

  EXPECT_TRUE(decodeWire<VersionsResponse>(R"({"versions":[]})").versions.empty());
  // The braces fill the fields in declaration order: version 2, blob "b2", size 40, 1 chunk.
  // FileVersion declares the size before the chunk count and CreateFileRequest the other way
  // round, and swapping two integers would still compile.
  expectGolden(VersionsResponse{{FileVersion{
                   2, "b2", 40, 1, {1}, {2}, date("2024-01-02T03:04:05Z"), "dev"}}},
               R"({"versions":[{"version":2,"blobId":"b2","encryptedSize":40,"chunkCount":1,)"
               R"("wrappedFileKey":"AQ==","metaEnc":"Ag==","createdAt":"2024-01-02T03:04:05.000Z",)"
               R"("createdByDeviceId":"dev"}]})");

  // Only the JSON escape \/ is undone. The percent escape %2F and the query have to come through
  // unchanged, since decoding them would give a different URL.
  const auto info = decodeWire<DownloadInfo>(
      R"({"url":"https:\/\/blobs.example\/b1?sig=a%2Fb&x=1","encryptedSize":20,"chunkCount":1})");
  EXPECT_EQ(info.url, "https://blobs.example/b1?sig=a%2Fb&x=1");
  EXPECT_EQ(info.expiresAt, std::nullopt);
  EXPECT_EQ(info.blobId, std::nullopt);
  EXPECT_EQ(info.wrappedFileKey, std::nullopt);
  EXPECT_EQ(info.version, std::nullopt);
  // Plain http with a numeric host and a port is accepted too, and here each optional member is
  // set.
  expectGolden(DownloadInfo{"http://127.0.0.1:8787/blob/b1", date("2024-01-02T03:04:05Z"), "b1", 20,
                            1, Bytes{1}, 4},
               R"({"url":"http://127.0.0.1:8787/blob/b1","expiresAt":"2024-01-02T03:04:05.000Z",)"
               R"("blobId":"b1","encryptedSize":20,"chunkCount":1,"wrappedFileKey":"AQ==",)"
               R"("version":4})");

  // Neither item is a valid answer, and it is written back as {} without null members.
  const auto restored = decodeWire<TrashRestoreResponse>("{}");
  EXPECT_EQ(restored.file, std::nullopt);
  EXPECT_EQ(restored.folder, std::nullopt);
  EXPECT_EQ(encodeWire(restored), "{}");
  // A null folder next to a file counts as absent and does not disturb the file.
  EXPECT_EQ(
      decodeWire<TrashRestoreResponse>(std::string(R"({"folder":null,"file":)") + kFile + "}").file,
      decodeWire<RemoteFile>(kFile));
}

TEST(FolderFileBodiesTest, RequestsWriteOnlyWhatChanges) {
  CreateFolderRequest folder;
  folder.parentId = "r1";
  folder.metaEnc = {1, 2, 3};
  folder.nameBlindIndex = "ab";
  expectGolden(folder, R"({"parentId":"r1","metaEnc":"AQID","nameBlindIndex":"ab"})");
  folder.id = "d9";
  expectGolden(folder, R"({"id":"d9","parentId":"r1","metaEnc":"AQID","nameBlindIndex":"ab"})");

  UpdateFolderRequest move;
  move.parentId = "d2";
  // Half a second is given as .5 and expected as .500, because dates are written with three
  // decimals.
  move.baseUpdatedAt = date("2024-01-02T03:04:05.5Z");
  expectGolden(move, R"({"parentId":"d2","baseUpdatedAt":"2024-01-02T03:04:05.500Z"})");
  UpdateFolderRequest rename;
  rename.metaEnc = Bytes{1};
  rename.nameBlindIndex = "cd";
  // A rename must not mention parentId, which would otherwise look like a move.
  EXPECT_EQ(writtenKeys(rename), (Keys{"metaEnc", "nameBlindIndex"}));
  EXPECT_EQ(encodeWire(UpdateFolderRequest{}), "{}");

  UpdateFileRequest fileRename;
  fileRename.metaEnc = Bytes{1};
  fileRename.nameBlindIndex = "cd";
  fileRename.baseVersion = 3;
  expectGolden(fileRename, R"({"metaEnc":"AQ==","nameBlindIndex":"cd","baseVersion":3})");

  CreateFileRequest newFile;
  newFile.id = "f9";
  newFile.folderId = "d1";
  newFile.metaEnc = {1};
  newFile.nameBlindIndex = "ab";
  newFile.blobId = "b1";
  newFile.wrappedFileKey = {2};
  newFile.chunkCount = 1;
  newFile.encryptedSize = 17;
  expectGolden(newFile,
               R"({"id":"f9","folderId":"d1","metaEnc":"AQ==","nameBlindIndex":"ab",)"
               R"("blobId":"b1","wrappedFileKey":"Ag==","chunkCount":1,"encryptedSize":17})");
  // The new file becomes a new version by dropping id and setting fileId and baseVersion. The key
  // list below then has no id and ends with the two added keys.
  CreateFileRequest newVersion = newFile;
  newVersion.id.reset();
  newVersion.fileId = "f1";
  newVersion.baseVersion = 2;
  EXPECT_EQ(writtenKeys(newVersion),
            (Keys{"folderId", "metaEnc", "nameBlindIndex", "blobId", "wrappedFileKey", "chunkCount",
                  "encryptedSize", "fileId", "baseVersion"}));
  expectGolden(newVersion, encodeWire(newVersion));
}

TEST(FolderFileBodiesTest, BadBodiesFailAsAWhole) {
  // A missing key is reported at the record that lacks it, a null or a wrong type at the member
  // itself. Without "files" the path is therefore empty, with a null it is "files", and the second
  // file, which lacks blobId, gives "files[1]".
  expectFailures<ChildrenPage>({
      {R"({"folders":[]})", K::keyNotFound, ""},
      {R"({"folders":[],"files":null})", K::valueNotFound, "files"},
      {std::string(R"({"folders":[],"files":[)") + kFile +
           R"(,{"id":"f2","folderId":"d1","metaEnc":"AQID","encryptedSize":1,"chunkCount":1,)"
           R"("wrappedFileKey":"AQID","version":1}]})",
       K::keyNotFound, "files[1]"},
      {R"({"folders":[{"id":7}],"files":[]})", K::typeMismatch, "folders[0].id"},
      {R"({"folders":[],"files":[],"nextCursor":3})", K::typeMismatch, "nextCursor"},
  });
  // This version lacks only metaEnc, and that is enough to refuse the list.
  expectFailures<VersionsResponse>({
      {R"({"versions":[{"version":1,"blobId":"b","encryptedSize":1,"chunkCount":1,)"
       R"("wrappedFileKey":"AQ=="}]})",
       K::keyNotFound, "versions[0]"},
  });
  // The url fails in three distinct ways: missing, null, or text that is no http(s) URL. The last
  // row shows that a quoted "2" is not converted to a number.
  expectFailures<DownloadInfo>({
      {R"({"encryptedSize":1,"chunkCount":1})", K::keyNotFound, ""},
      {R"({"url":null,"encryptedSize":1,"chunkCount":1})", K::valueNotFound, "url"},
      {R"({"url":"not a url","encryptedSize":1,"chunkCount":1})", K::dataCorrupted, "url"},
      {R"({"url":"file:///etc/passwd","encryptedSize":1,"chunkCount":1})", K::dataCorrupted, "url"},
      {R"({"url":"https://h/b","encryptedSize":1})", K::keyNotFound, ""},
      {R"({"url":"https://h/b","encryptedSize":1,"chunkCount":1,"version":"2"})", K::typeMismatch,
       "version"},
  });
  expectFailures<TrashRestoreResponse>({
      {R"({"file":{"id":"f"}})", K::keyNotFound, "file"},
      {R"({"folder":[]})", K::typeMismatch, "folder"},
  });
}

// Equality covers more than the identity of a version: both records have version 2, and one second
// of difference in createdAt makes them unequal.
TEST(FolderFileBodiesTest, FileVersionsCompareEveryField) {
  const FileVersion a{2, "b", 1, 1, {1}, {2}, date("2024-01-02T03:04:05Z"), std::nullopt};
  FileVersion b = a;
  EXPECT_EQ(a, b);
  b.createdAt = date("2024-01-02T03:04:06Z");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tw
