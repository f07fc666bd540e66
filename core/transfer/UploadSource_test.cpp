/*
 * Runs the part arithmetic and prepare against real files in a scratch directory, with no server.
 * The fixture's own prepare passes a callback that collects released upload ids in aborted_, so a
 * test sees both what became of the job and whether its old upload was let go. The tests of reuse
 * call prepare twice on one job: the first call records stat, hash and blob id, and the second
 * meets whatever the test changed in between.
 */
#include "core/transfer/UploadSource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/api/APIError.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/transfer/TransferQueueErrors.h"
#include "crypto/B64.h"
#include "crypto/TWCrypto.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class UploadSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_ / "photo.jpg";
    write("first content");
  }

  void write(const std::string& text) {
    std::ofstream(source_, std::ios::binary | std::ios::trunc) << text;
  }
  // Rewrites the source with other bytes of the same length and puts its stat back.
  void changeKeepingStat(const std::string& text) {
    // Truncating and rewriting keeps the same file at the same path, so with equal lengths the
    // time is what would give the change away. It has to be read before the write and put back
    // after it.
    const auto before = fs::last_write_time(source_);
    write(text);
    fs::last_write_time(source_, before);
  }
  UploadJob job() const {
    return UploadJob(UploadRequest{.sourcePath = source_,
                                   .folderId = "folder",
                                   .name = "photo.jpg",
                                   .clientFileId = "client-id",
                                   .origin = TransferOrigin::manual()});
  }
  std::string hashOf(const std::string& text) const {
    return hexString(TWCrypto::sha256(bytesOf(text)));
  }
  UploadSource::Prepared prepare(UploadJob& j) {
    return UploadSource::prepare(j, mk_, [this](const std::string& id) { aborted_.push_back(id); });
  }

  testing_support::ScratchDirectory scratch_{"tw-upsrc"};
  // Initialized from scratch_, so it must stay declared below it: members are built in declaration
  // order.
  const fs::path dir_ = scratch_.path();
  fs::path source_;
  MasterKey mk_ = MasterKey(Bytes(32, 9));
  std::vector<std::string> aborted_;
};

TEST_F(UploadSourceTest, PartCountsAndTheLimit) {
  const std::int64_t part = TWCrypto::effectiveChunkSize;
  EXPECT_EQ(UploadSource::partCount(0), 1);
  EXPECT_EQ(UploadSource::partCount(part), 1);
  EXPECT_EQ(UploadSource::partCount(part + 1), 2);
  // The limit is inclusive: 10000 full parts pass, and one more byte starts part 10001.
  EXPECT_NO_THROW(UploadSource::checkSize(10000 * part));
  try {
    UploadSource::checkSize(10000 * part + 1);
    FAIL();
  } catch (const APIError& e) {
    EXPECT_EQ(e.kind(), APIError::Kind::badRequest);
    EXPECT_EQ(e.text(), "File too large (max 10000 parts)");
  }
}

TEST_F(UploadSourceTest, NewJobIsHashed) {
  UploadJob j = job();
  const auto prepared = prepare(j);
  EXPECT_TRUE(prepared.hashedAnew);
  EXPECT_EQ(j.sha256, hashOf("first content"));
  EXPECT_EQ(j.plainSize, 13);
  EXPECT_EQ(j.blobId, mk_.blobId(TWCrypto::sha256(bytesOf("first content"))));
  EXPECT_EQ(j.sourceStat, LocalStat::of(source_));
  ASSERT_TRUE(j.mtime.has_value());
  EXPECT_EQ(j.mtime->secondsSince1970, LocalStat::of(source_)->mtime);
  EXPECT_TRUE(aborted_.empty());
}

TEST_F(UploadSourceTest, UnchangedStatWithoutAnOpenUploadReusesTheHash) {
  UploadJob j = job();
  prepare(j);
  changeKeepingStat("other content");  // same length, same time: not noticed
  const UploadJob before = j;
  // The job has no uploadId, so prepare returns on the matching stat without reading the file. The
  // recorded hash is still that of "first content", although the file now says "other content".
  EXPECT_FALSE(prepare(j).hashedAnew);
  EXPECT_EQ(j, before);
}

TEST_F(UploadSourceTest, ResumingUnderTheRecordedKeyProvesTheContent) {
  UploadJob j = job();
  prepare(j);
  // Both the upload id and the wrapped key are needed to reach the second hashing; with either one
  // absent prepare would return early, as in the test above.
  j.uploadId = "up-1";
  j.wrappedFileKey = mk_.wrapFileKey(Bytes(32, 1));

  // Same content: the upload and its key are kept.
  const UploadJob before = j;
  EXPECT_FALSE(prepare(j).hashedAnew);
  EXPECT_EQ(j, before);

  // Other content under the same stat: the key must not encrypt it.
  changeKeepingStat("other content");
  // The stat matches, so the file is hashed to compare it with the record. When the hashes differ,
  // that same digest goes into the job and the file is not read a second time.
  EXPECT_TRUE(prepare(j).hashedAnew);
  EXPECT_EQ(aborted_, std::vector<std::string>{"up-1"});
  EXPECT_FALSE(j.uploadId.has_value());
  EXPECT_FALSE(j.wrappedFileKey.has_value());
  EXPECT_EQ(j.sha256, hashOf("other content"));
  EXPECT_EQ(j.blobId, mk_.blobId(TWCrypto::sha256(bytesOf("other content"))));
}

TEST_F(UploadSourceTest, ChangedStatHashesAnewAndReleasesTheUpload) {
  UploadJob j = job();
  prepare(j);
  const auto firstMtime = j.mtime;
  j.uploadId = "up-1";
  j.wrappedFileKey = mk_.wrapFileKey(Bytes(32, 1));
  // The length goes from 13 to 23 bytes, so the stat differs even if both writes get the same
  // timestamp.
  write("a longer second content");
  const auto prepared = prepare(j);
  EXPECT_TRUE(prepared.hashedAnew);
  EXPECT_EQ(aborted_, std::vector<std::string>{"up-1"});
  EXPECT_FALSE(j.uploadId.has_value());
  EXPECT_FALSE(j.wrappedFileKey.has_value());
  EXPECT_EQ(j.plainSize, 23);
  EXPECT_EQ(j.sourceStat, LocalStat::of(source_));
  EXPECT_EQ(j.mtime, firstMtime);  // set once, when it was absent
}

TEST_F(UploadSourceTest, Failures) {
  {
    UploadJob j = job();
    j.sourcePath = (dir_ / "missing").string();
    EXPECT_THROW(prepare(j), TransferDropReason);
    j.sourcePath = dir_.string();
    EXPECT_THROW(prepare(j), TransferDropReason);
  }
  {
    UploadJob j = job();
    prepare(j);
    // The recorded stat and hash still match the file, so prepare takes the path of reuse and
    // finds the blob id gone. It throws there instead of hashing anew.
    j.blobId.reset();
    try {
      prepare(j);
      FAIL();
    } catch (const APIError& e) {
      EXPECT_EQ(e.kind(), APIError::Kind::decoding);
      EXPECT_EQ(e.text(), "hash state");
    }
  }
  {
    // A sparse file of more than 10000 parts is refused before it is read.
    UploadJob j = job();
    // An upload id without a recorded stat or hash makes the source count as new. The old upload
    // is released before the size is checked, so "old" is in aborted_ even though the file is then
    // refused.
    j.uploadId = "old";
    const fs::path sparse = dir_ / "sparse.bin";
    std::ofstream(sparse).close();
    // Growing an empty file sets its size without writing data, which gives 10001 parts at almost
    // no disk cost.
    fs::resize_file(sparse, 10000 * TWCrypto::effectiveChunkSize + 1);
    j.sourcePath = sparse.string();
    EXPECT_THROW(prepare(j), APIError);
    EXPECT_FALSE(j.sha256.has_value());
    EXPECT_EQ(aborted_, std::vector<std::string>{"old"});
  }
}

// A source that is gone, that is not a regular file or that cannot be stat'ed is dropped, each
// with its own reason, and nothing waits on a FIFO.
TEST_F(UploadSourceTest, SourcesThatCannotBeReadAreDroppedWithTheirReason) {
  // Opening a FIFO for reading blocks until a writer comes, and none does here. If prepare opened
  // it before looking at its type, this test would hang rather than fail.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0) << errno;
  fs::create_directory(dir_ / "folder");
  // Each added directory name has 200 characters, within the usual limit for one name, so it is
  // the whole path of at least 4200 characters that the system rejects. Nothing is created for it.
  std::string tooLong = dir_.string();
  while (tooLong.size() < 4200) tooLong += "/" + std::string(200, 'd');
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir_ / "missing").string(), "Source file no longer exists"},
      {(dir_ / "missing" / "below").string(), "Source file no longer exists"},
      {(dir_ / "folder").string(), "Source file no longer exists"},
      {(dir_ / "pipe").string(), "Source file is not a regular file"},
      {"/dev/null", "Source file is not a regular file"},
      {tooLong + "/bottom.txt", "Source file cannot be read: File name too long"},
  };
  for (const auto& c : cases) {
    UploadJob j = job();
    j.sourcePath = c.path;
    try {
      prepare(j);
      // Cut to 80 characters because one of the paths is thousands long.
      ADD_FAILURE() << c.path.substr(0, 80);
    } catch (const TransferDropReason& e) {
      EXPECT_EQ(e.message(), c.reason) << c.path.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace tw
