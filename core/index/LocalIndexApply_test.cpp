/*
 * Applies server folder and file records to an index and checks the resulting items, both as
 * returned and as read back by id. Each test builds a record with a helper, seals its metadata
 * under one of two keys, hands it to `apply` with `mk_` and compares the item field by field. The
 * cases cover metadata that opens, metadata that does not and gets a placeholder, folders with and
 * without a parent, and the batch path. The last test filters applied files through
 * `receivedFiles`.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/foundation/TWJSON.h"
#include "core/index/LocalIndex.h"
#include "core/index/testing/IndexTestSupport.h"
#include "crypto/CryptoContext.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"

namespace tw {
namespace {

using testing_support::IndexFixture;

// The ends of the 64-bit range push the placeholder size arithmetic past its limits, where it has
// to saturate instead of overflowing.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const std::string kDigest(64, 'a');

class LocalIndexApplyTest : public IndexFixture {
 protected:
  // Both keys are 32 bytes long but differ, so a box sealed with `otherKey_` cannot be opened with
  // `mk_`.
  MasterKey mk_ = MasterKey(Bytes(32, 0x42));
  MasterKey otherKey_ = MasterKey(Bytes(32, 0x17));

  // The sizes fit together: 1048592 is 1048576 bytes of plaintext plus one 16-byte tag for the
  // single chunk. `hasThumbnail` and `deletedAt` stay unset, so a test that depends on them sets
  // them itself.
  RemoteFile remoteFile(std::string id, Bytes metaEnc) {
    RemoteFile file;
    file.id = std::move(id);
    file.folderId = "parent";
    file.metaEnc = std::move(metaEnc);
    file.nameBlindIndex = "blind";
    file.blobId = "blob";
    file.encryptedSize = 1048592;
    file.chunkCount = 1;
    file.wrappedFileKey = Bytes(61, 3);
    file.version = 4;
    file.createdAt = Date{10};
    file.updatedAt = Date{20};
    file.createdByDeviceId = "device";
    file.seq = 99;
    return file;
  }

  // `seq` stays unset here, which `apply` turns into 0; a test that needs another number assigns
  // it afterwards.
  RemoteFolder remoteFolder(std::string id, std::optional<std::string> parent,
                            std::optional<Bytes> metaEnc) {
    RemoteFolder folder;
    folder.id = std::move(id);
    folder.parentId = std::move(parent);
    folder.metaEnc = std::move(metaEnc);
    folder.nameBlindIndex = "fb";
    folder.createdAt = Date{1};
    folder.updatedAt = Date{2};
    folder.deletedAt = Date{3};
    return folder;
  }
};

// The name goes in as "e" followed by a combining accent (CC 81) and has to come out as the single
// character C3 A9. The lookup by child name then uses capitals, so it must find the file
// regardless of case, accented letters included.
TEST_F(LocalIndexApplyTest, FileWithOpenableMetadata) {
  const FileMeta meta("Re\xCC\x81sume\xCC\x81.pdf", "application/pdf", 1048576, kDigest,
                      "2024-03-01T10:20:30.250Z");
  auto file = remoteFile("0123456789abcdef", mk_.sealMeta(meta));
  file.hasThumbnail = true;
  const IndexItem item = index_->apply(file, mk_);

  IndexItem expected;
  expected.id = "0123456789abcdef";
  expected.parentId = "parent";
  expected.name = "R\xC3\xA9sum\xC3\xA9.pdf";
  expected.mime = "application/pdf";
  expected.size = 1048576;
  expected.sha256 = kDigest;
  expected.mtime = TWJSON::parseDate("2024-03-01T10:20:30.250Z");
  expected.blobId = "blob";
  expected.encryptedSize = 1048592;
  expected.chunkCount = 1;
  expected.wrappedFileKey = Bytes(61, 3);
  expected.version = 4;
  expected.hasThumbnail = true;
  expected.metaEnc = file.metaEnc;
  expected.nameBlindIndex = "blind";
  expected.createdAt = Date{10};
  expected.updatedAt = Date{20};
  expected.createdByDeviceId = "device";
  expected.seq = 99;
  EXPECT_EQ(item, expected);
  EXPECT_EQ(index_->item(file.id), expected);
  EXPECT_EQ(index_->child("parent", "R\xC3\x89SUM\xC3\x89.PDF")->id, file.id);
  EXPECT_EQ(item.fileMeta(), meta);
}

// A modification time that is no date costs only `mtime`; name and size still come from the opened
// metadata, without falling back to the placeholder.
TEST_F(LocalIndexApplyTest, FileMetadataThatDoesNotParseAsADateStoresNoMtime) {
  const FileMeta meta("a.txt", "text/plain", 3, kDigest, "yesterday");
  const auto item = index_->apply(remoteFile("f", mk_.sealMeta(meta)), mk_);
  EXPECT_FALSE(item.mtime);
  EXPECT_EQ(item.name, "a.txt");
  EXPECT_EQ(item.size, 3);
}

TEST_F(LocalIndexApplyTest, FilesWhoseMetadataDoesNotOpenGetAPlaceholder) {
  // Sealed with the right key and context, so the box itself opens; it is the plaintext that is
  // refused as metadata.
  const Bytes notMeta =
      TWCrypto::seal(mk_.bytes(), bytesOf("{\"v\":2,\"name\":\"x\"}"), CryptoContext::meta);
  struct Case {
    const char* what;
    std::string id;
    Bytes metaEnc;
    std::int64_t encryptedSize;
    std::int64_t chunkCount;
    std::string name;
    std::int64_t size;
  };
  // The expected size is `encryptedSize` minus 16 per chunk, never below 0: 40 - 16 = 24, while
  // 100 - 160 gives 0. With `kMax` chunks the product saturates at `kMax` and the difference is 0;
  // with -5 chunks, adding 80 to `kMax` stays at `kMax`. The accented id shows that the prefix
  // counts visible characters: "e" and its accent are one, leaving room for seven digits.
  const std::vector<Case> cases = {
      {"other key", "0123456789abcdef", otherKey_.sealMeta(FileMeta("a", "b", 1, kDigest)), 100, 10,
       "(undecryptable 01234567)", 0},
      {"one full chunk", "short", Bytes{1, 2, 3}, 1048592, 1, "(undecryptable short)", 1048576},
      {"empty box", "id", Bytes{}, 16, 1, "(undecryptable id)", 0},
      {"folder metadata", "abcdefghij", mk_.sealMeta(FolderMeta("folder")), 40, 1,
       "(undecryptable abcdefgh)", 24},
      {"no metadata inside", "m", notMeta, 50, 1, "(undecryptable m)", 34},
      {"huge chunk count", "h", Bytes{}, kMax, kMax, "(undecryptable h)", 0},
      {"negative chunk count", "n", Bytes{}, kMax, -5, "(undecryptable n)", kMax},
      {"most negative size", "s", Bytes{}, kMin, 1, "(undecryptable s)", 0},
      {"accented id",
       "e\xCC\x81"
       "1234567890",
       Bytes{}, 0, 0,
       "(undecryptable e\xCC\x81"
       "1234567)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = remoteFile(c.id, c.metaEnc);
    file.encryptedSize = c.encryptedSize;
    file.chunkCount = c.chunkCount;
    const auto item = index_->apply(file, mk_);
    EXPECT_EQ(item.name, c.name);
    EXPECT_EQ(item.size, c.size);
    EXPECT_FALSE(item.mime);
    EXPECT_FALSE(item.sha256);
    EXPECT_FALSE(item.mtime);
    // Everything else of the record is kept, so the item can still be moved or deleted.
    EXPECT_EQ(item.blobId, "blob");
    EXPECT_EQ(item.wrappedFileKey, Bytes(61, 3));
    EXPECT_EQ(item.version, 4);
    EXPECT_EQ(item.metaEnc, c.metaEnc);
    EXPECT_EQ(index_->item(c.id), item);
  }
}

// A folder without a parent keeps an empty name even if its metadata would open. Unlike files,
// folders accept metadata of the other kind and take its name.
TEST_F(LocalIndexApplyTest, Folders) {
  const auto named = mk_.sealMeta(FolderMeta("Photos"));
  struct Case {
    const char* what;
    RemoteFolder folder;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"root keeps the empty name", remoteFolder("root", std::nullopt, named), ""},
      {"root without metadata", remoteFolder("root2", std::nullopt, std::nullopt), ""},
      {"named folder", remoteFolder("f1", "root", named), "Photos"},
      {"file metadata gives its name",
       remoteFolder("f2", "root", mk_.sealMeta(FileMeta("doc.txt", "text/plain", 1, kDigest))),
       "doc.txt"},
      {"no metadata", remoteFolder("0123456789", "root", std::nullopt), "(undecryptable 01234567)"},
      {"other key", remoteFolder("f3", "root", otherKey_.sealMeta(FolderMeta("x"))),
       "(undecryptable f3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto item = index_->apply(c.folder, mk_);
    IndexItem expected;
    expected.id = c.folder.id;
    expected.isFolder = true;
    expected.parentId = c.folder.parentId;
    expected.name = c.name;
    expected.metaEnc = c.folder.metaEnc.value_or(Bytes());
    expected.nameBlindIndex = "fb";
    expected.createdAt = Date{1};
    expected.updatedAt = Date{2};
    expected.deletedAt = Date{3};
    EXPECT_EQ(item, expected);
    EXPECT_EQ(index_->item(c.folder.id), expected);
  }
}

TEST_F(LocalIndexApplyTest, BatchAppliesLikeSingleCalls) {
  auto file = remoteFile("f", mk_.sealMeta(FileMeta("a.txt", "text/plain", 3, kDigest)));
  auto folder = remoteFolder("d", "root", mk_.sealMeta(FolderMeta("Docs")));
  folder.seq = 7;
  IndexItem fromBatchFile, fromBatchFolder;
  index_->writeBatch([&](LocalIndex::Batch& batch) {
    fromBatchFolder = batch.apply(folder, mk_);
    fromBatchFile = batch.apply(file, mk_);
  });
  // The stored rows are compared before the single calls below, which write the same ids again and
  // would hide a difference left by the batch.
  EXPECT_EQ(index_->item("f"), fromBatchFile);
  EXPECT_EQ(index_->item("d"), fromBatchFolder);
  EXPECT_EQ(fromBatchFile, index_->apply(file, mk_));
  EXPECT_EQ(fromBatchFolder, index_->apply(folder, mk_));
}

TEST_F(LocalIndexApplyTest, ReceivedFilesAreLiveFilesWithTheDropPrefix) {
  const auto meta = mk_.sealMeta(FileMeta("a", "b", 1, kDigest));
  auto received = remoteFile("r", meta);
  received.blobId = "d40bb10b" + std::string(56, '0');
  auto own = remoteFile("o", meta);
  own.blobId = std::string(64, '0');
  // Copied after the blob id is set, so this file differs from `received` only in id and deletion
  // date; its absence from the result can only come from the date.
  auto trashed = received;
  trashed.id = "t";
  trashed.deletedAt = Date{1};
  for (const auto& file : {received, own, trashed}) index_->apply(file, mk_);
  const auto files = index_->receivedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, "r");
}

}  // namespace
}  // namespace tw
