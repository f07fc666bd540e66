// The download pipeline end to end against the local test server.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <variant>

#include "core/foundation/Naming.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/testing/Umask.h"
#include "core/transfer/DownloadPlacement.h"
#include "core/transfer/PartialDownloadFile.h"
#include "core/transfer/TransferQueueErrors.h"
#include "core/transfer/testing/PipelineTestSupport.h"
#include "core/transfer/testing/RolledBackAnswers.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

using testing_support::thrownAPIError;
using Kind = APIError::Kind;
namespace fs = std::filesystem;

// Fixture for these tests: it builds jobs, computes the byte ranges a correct download asks for,
// and plants faults in the test server's storage answers. Expected ranges are compared with the
// server's request log, so a test that counts requests calls clearLog() first; otherwise its
// earlier uploads and attempts would be counted too.
class DownloadPipelineE2ETest : public testing_support::PipelineE2E {
 protected:
  // The Range headers of the blob reads, in order.
  static std::vector<std::string> ranges() {
    std::vector<std::string> out;
    // A read without a Range header is listed as an empty string, so it still shows up as a
    // mismatch instead of dropping out of the list.
    for (const auto& r : requests("GET", "/storage/blobs/"))
      out.push_back(r.header("range").value_or(""));
    return out;
  }

  // An encrypted chunk is 16 bytes longer than its plaintext, so chunk n starts at n * (kChunk +
  // 16). The end of a range is inclusive, hence the -1, and the last chunk is cut at the object's
  // size: for an object of kChunk + 16 + 19 bytes, chunk 1 covers its final 19 bytes.
  static std::string range(std::int64_t chunk, std::int64_t encryptedSize) {
    const std::int64_t start = chunk * (kChunk + 16);
    return "bytes=" + std::to_string(start) + "-" +
           std::to_string(std::min(encryptedSize, start + kChunk + 16) - 1);
  }

  DownloadJob job(const std::string& fileId, const fs::path& destination,
                  DownloadJob::Collision collision = DownloadJob::Collision::conflictCopy,
                  std::optional<LocalStat> guard = std::nullopt) {
    // Without a guard, an existing destination can only be replaced because its content is already
    // the same or because the collision rule is overwrite.
    return DownloadJob(fileId, destination.string(), TransferOrigin::manual(), guard, collision);
  }

  // The next blob reads: `passed` go through, then `rule` applies once.
  static void blobFault(int passed, JSON rule) {
    // Each delay of 0 ms is used up by one read and changes nothing about it, so `rule` meets read
    // number passed + 1. The order of the fault calls is what places the failure.
    for (int i = 0; i < passed; ++i) {
      fault({{"action", "delay"}, {"method", "GET"}, {"path", "/storage/blobs/*"}, {"ms", 0}});
    }
    rule["method"] = "GET";
    rule["path"] = "/storage/blobs/*";
    fault(rule);
  }
};

// The content makes three chunks: two full ones and one of 100 bytes. The first attempt gets chunk
// 0 and fails on chunk 1; the second has to read chunk 0 from disk and ask only for chunks 1 and
// 2.
TEST_F(DownloadPipelineE2ETest, ResumeFetchesOnlyTheMissingChunks) {
  const std::string content = randomContent(2 * kChunk + 100, 11);
  const RemoteFile file = upload("big.bin", content);
  const fs::path destination = dir_ / "out" / "big.bin";
  DownloadJob first = job(file.id, destination);
  TransferRecord record = newRecord(TransferRecord::Kind::download, "big.bin");

  blobFault(1, {{"action", "status"}, {"status", 503}});
  clearLog();
  EXPECT_EQ(thrownAPIError([&] { attemptDownload(first, record); }).kind(), Kind::server);
  // The second attempt runs on the job as stored for the record, not on `first`, so resuming
  // depends only on what the failed attempt saved.
  const DownloadJob stored = storedJob<DownloadJob>(record);
  EXPECT_EQ(stored.tempPath, PartialDownloadFile::pathFor(destination, record.id).string());
  EXPECT_EQ(stored.version, file.version);
  // The partial file holds plaintext, so one finished chunk is exactly kChunk bytes, without the
  // 16 extra bytes of its encrypted form. Progress and total are counted in plaintext bytes as
  // well.
  EXPECT_EQ(fs::file_size(*stored.tempPath), static_cast<std::uintmax_t>(kChunk));
  EXPECT_EQ(index_->transfer(record.id)->progress, kChunk);
  EXPECT_EQ(index_->transfer(record.id)->total, static_cast<std::int64_t>(content.size()));

  DownloadJob again = stored;
  clearLog();
  const DownloadResult result = attemptDownload(again, record);
  EXPECT_EQ(ranges(),
            (std::vector<std::string>{range(1, file.encryptedSize), range(2, file.encryptedSize)}));
  EXPECT_EQ(readFile(destination), content);
  EXPECT_FALSE(fs::exists(*stored.tempPath));
  // The returned stat must describe the file as it lies at the destination after the move.
  EXPECT_EQ(result.stat, *LocalStat::of(destination));
  EXPECT_FALSE(result.movedAside.has_value());
}

// Authentication of a chunk covers only bytes as they arrive; plaintext kept from an earlier
// attempt is not authenticated again. This test shows that the digest over the whole file, which
// includes the bytes read back, catches a change made on disk between attempts.
TEST_F(DownloadPipelineE2ETest, AlteredKeptPlaintextFailsTheWholeFileCheck) {
  const std::string content = randomContent(kChunk + 50, 12);
  const RemoteFile file = upload("f.bin", content);
  const fs::path destination = dir_ / "out" / "f.bin";
  DownloadJob first = job(file.id, destination);
  TransferRecord record = newRecord(TransferRecord::Kind::download, "f.bin");
  blobFault(1, {{"action", "status"}, {"status", 503}});
  EXPECT_THROW(attemptDownload(first, record), APIError);

  // Someone changes the kept plaintext.
  {
    // Opening for both reading and writing keeps the existing bytes; an output-only stream would
    // truncate the file. Offset 100 lies in chunk 0, the one chunk that was kept, and the length
    // stays the same, so only the content can give the change away.
    std::fstream kept(*first.tempPath, std::ios::in | std::ios::out | std::ios::binary);
    kept.seekp(100);
    kept.put('X');
  }
  DownloadJob again = storedJob<DownloadJob>(record);
  try {
    attemptDownload(again, record);
    FAIL() << "downloaded";
  } catch (const TWCryptoError& e) {
    EXPECT_EQ(e.errorCase(), TWCryptoError::Case::hashMismatch);
  }
  // The bad partial file has to go, and the stored job must stop naming it. If either stayed, each
  // later attempt would resume from the same altered bytes and fail again.
  EXPECT_FALSE(fs::exists(*first.tempPath));
  EXPECT_FALSE(fs::exists(destination));
  const DownloadJob stored = storedJob<DownloadJob>(record);
  EXPECT_FALSE(stored.tempPath.has_value());
  EXPECT_EQ(stored.version, file.version);

  // The next attempt starts from nothing and succeeds.
  EXPECT_NO_THROW(attemptDownload(again, record));
  EXPECT_EQ(readFile(destination), content);
}

// The first blob read is refused as expired. The pipeline then asks for the download information a
// second time and repeats chunk 0 before going on to chunk 1, which gives two information requests
// and three blob reads.
TEST_F(DownloadPipelineE2ETest, ExpiredURLIsRefreshedOnce) {
  const std::string content = randomContent(kChunk + 7, 13);
  const RemoteFile file = upload("e.bin", content);
  blobFault(0, {{"action", "status"}, {"status", 403}, {"code", "expired"}});
  clearLog();
  EXPECT_EQ(downloadContent(file.id), content);
  EXPECT_EQ(requests("GET", "/v1/files/" + file.id + "/download").size(), 2u);
  EXPECT_EQ(ranges(),
            (std::vector<std::string>{range(0, file.encryptedSize), range(0, file.encryptedSize),
                                      range(1, file.encryptedSize)}));

  // A second refusal of the same chunk ends the attempt.
  blobFault(0, {{"action", "status"}, {"status", 403}, {"code", "expired"}, {"count", 2}});
  // With a count of 2 the fault hits both the first read and its repeat after the refresh, so the
  // error reaches the caller instead of starting another refresh.
  EXPECT_EQ(thrownAPIError([&] { downloadContent(file.id); }).kind(), Kind::expired);
}

// The first file has two chunks, and the fault's count of 2 covers the read of each, so the
// content must come out right although neither Range header was honoured.
TEST_F(DownloadPipelineE2ETest, StorageThatIgnoresRangesAndEmptyFiles) {
  const std::string content = randomContent(kChunk + 3, 14);
  const RemoteFile file = upload("r.bin", content);
  blobFault(0, {{"action", "ignoreRange"}, {"count", 2}});
  EXPECT_EQ(downloadContent(file.id), content);

  const RemoteFile empty = upload("empty.txt", "");
  clearLog();
  EXPECT_EQ(downloadContent(empty.id), "");
  // Empty content is still stored as one chunk with no plaintext, 16 bytes long when encrypted, so
  // exactly one read for bytes 0 to 15 is expected.
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-15"});
}

// The destination differs from the server's content and the job carries no guard, so the local
// file must be moved aside. Its first conflict name is already taken, which forces the numbered
// name with 2 and leaves the older copy as it was.
TEST_F(DownloadPipelineE2ETest, ChangedLocalFileIsKeptAsANumberedConflictCopy) {
  const RemoteFile file = upload("doc.txt", "from the server");
  const fs::path destination =
      dir_ / "files" / "doc.txt";  // the upload's source: "from the server"
  writeFile("doc.txt", "edited here");
  // The name must equal the one the pipeline will build, so it uses the same naming function, with
  // the device name and time the pipeline is expected to use.
  const std::string conflictName =
      Naming::conflictCopyName("doc.txt", "Test Mac", SystemClock::shared()->now());
  writeFile(conflictName, "an older conflict copy");

  DownloadJob j = job(file.id, destination);
  TransferRecord record = newRecord(TransferRecord::Kind::download, "doc.txt");
  const DownloadResult result = attemptDownload(j, record);
  const fs::path moved = dir_ / "files" / Naming::numbered(conflictName, 2);
  EXPECT_EQ(result.movedAside, moved.string());
  EXPECT_EQ(readFile(moved), "edited here");
  EXPECT_EQ(readFile(dir_ / "files" / conflictName), "an older conflict copy");
  EXPECT_EQ(readFile(destination), "from the server");
}

// The fault would last for 100 reads, so a retry would also receive a flipped byte. One attempt
// and one blob read therefore show that the queue gave up at once, not that it ran out of retries.
TEST_F(DownloadPipelineE2ETest, FlippedByteFailsTheRowForGood) {
  const RemoteFile file = upload("x.bin", randomContent(5000, 15));
  blobFault(0, {{"action", "flipByte"}, {"count", 100}});

  queue_ = TransferQueue::create(index_, pipeline_);
  // The outcome handler runs outside the test's own thread while the test polls `failures`, so
  // both sides take this mutex.
  std::mutex mutex;
  std::vector<TransferOutcome::Failed> failures;
  queue_->addOutcomeHandler([&](const TransferOutcome& outcome) {
    std::lock_guard lock(mutex);
    if (const auto* failed = std::get_if<TransferOutcome::Failed>(&outcome.value)) {
      failures.push_back(*failed);
    }
  });
  queue_->start();
  const std::string id = queue_->enqueueDownload(
      job(file.id, dir_ / "out" / "x.bin", DownloadJob::Collision::overwrite), "x.bin", 5000);
  ASSERT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(mutex);
    return std::any_of(failures.begin(), failures.end(),
                       [&](const auto& failed) { return failed.id == id; });
  }));
  queue_->stop();  // no handler runs after this: `failures` may go
  const auto row = index_->transfer(id);
  EXPECT_EQ(row->state, TransferRecord::State::failed);
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(requests("GET", "/storage/blobs/").size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "x.bin"));
}

// A queue whose sync jobs of root "r" must stay inside dir_/root; dir_/outside is where a link
// swapped in leads. Each job is queued first; the tree then changes; the queue then starts.
TEST_F(DownloadPipelineE2ETest, SyncDownloadsStayInsideTheirFolderWhenTheyRun) {
  const RemoteFile file = upload("doc.txt", "content");
  const fs::path root = dir_ / "root";
  const fs::path outside = dir_ / "outside";
  enum class Expect { placed, outsideItsFolder };
  struct Case {
    std::string what;
    TransferOrigin origin;
    fs::path destination;
    std::function<void()> afterQueueing;
    Expect expect;
    fs::path landsAt;  // where the content is found when placed
  };
  // The returned closure runs later, after `folder` as a parameter is gone, so it holds its own
  // copy; `outside` lives in the test body and can be captured by reference.
  const auto swapForLink = [&](const fs::path& folder) {
    return [&, folder] {
      fs::remove_all(folder);
      fs::create_directory_symlink(outside, folder);
    };
  };
  const std::vector<Case> cases = {
      {"folder swapped for a link",
       TransferOrigin::sync("r", "a/b/doc.txt"),
       root / "a" / "b" / "doc.txt",
       swapForLink(root / "a"),
       Expect::outsideItsFolder,
       {}},
      {"direct parent swapped for a link",
       TransferOrigin::sync("r", "a/doc.txt"),
       root / "a" / "doc.txt",
       swapForLink(root / "a"),
       Expect::outsideItsFolder,
       {}},
      {"file in place of a folder",
       TransferOrigin::sync("r", "a/doc.txt"),
       root / "a" / "doc.txt",
       [&] {
         fs::remove_all(root / "a");
         std::ofstream(root / "a") << "a file";
       },
       Expect::outsideItsFolder,
       {}},
      {"destination not below the folder",
       TransferOrigin::sync("r", "doc.txt"),
       dir_ / "elsewhere" / "doc.txt",
       [] {},
       Expect::outsideItsFolder,
       {}},
      {"missing parents are made", TransferOrigin::sync("r", "new/deeper/doc.txt"),
       root / "new" / "deeper" / "doc.txt", [] {}, Expect::placed,
       root / "new" / "deeper" / "doc.txt"},
      {"unknown root: as before", TransferOrigin::sync("other", "a/doc.txt"),
       root / "a" / "doc.txt", swapForLink(root / "a"), Expect::placed, outside / "doc.txt"},
      {"other origin: as before", TransferOrigin::manual(), root / "a" / "doc.txt",
       swapForLink(root / "a"), Expect::placed, outside / "doc.txt"},
  };
  // Each case starts from a fresh tree, because the previous one may have left a link or a plain
  // file at root/a. Removing the tree deletes such a link itself and does not follow it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside);
    queue_ = TransferQueue::create(index_, pipeline_);
    std::atomic<int> asked = 0;
    // Only sync jobs of root "r" get a folder to stay inside. For other origins the resolver
    // answers with nothing, and the download then follows a swapped-in link, which the last two
    // cases expect.
    queue_->setContainmentResolver(
        [&](const TransferOrigin& origin) -> std::optional<std::filesystem::path> {
          ++asked;
          const auto* sync = std::get_if<TransferOrigin::Sync>(&origin.value);
          if (!sync || sync->rootId != "r") return std::nullopt;
          return root;
        });
    const std::string id =
        queue_->enqueueDownload(DownloadJob(file.id, c.destination.string(), c.origin, std::nullopt,
                                            DownloadJob::Collision::conflictCopy),
                                "doc.txt", 7);
    // The change comes after queueing and before start(), so a check made only when the job was
    // queued would miss it.
    c.afterQueueing();
    queue_->start();
    ASSERT_TRUE(testing_support::eventually([&] {
      const auto row = index_->transfer(id);
      return row && (row->state == TransferRecord::State::done ||
                     row->state == TransferRecord::State::failed);
    }));
    queue_->stop();
    const auto row = index_->transfer(id);
    // The resolver is asked once for each job, whatever its origin, and no failing case leads to a
    // second attempt.
    EXPECT_EQ(asked.load(), 1);
    if (c.expect == Expect::placed) {
      EXPECT_EQ(row->state, TransferRecord::State::done);
      EXPECT_EQ(readFile(c.landsAt), "content");
    } else {
      EXPECT_EQ(row->state, TransferRecord::State::failed);
      EXPECT_EQ(row->attempts, 1);
      // Besides the failed row, nothing may have been written through the link, and the folder of
      // a destination outside the root may not even have been created.
      EXPECT_EQ(row->lastError, c.destination.string() + " is outside its sync folder");
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    }
    // The resolver refers to `asked`, which ends with this round of the loop, so the queue has to
    // be destroyed first.
    queue_.reset();
  }
}

TEST_F(DownloadPipelineE2ETest, NothingIsTouchedBeforeDestinationAndInformationAreChecked) {
  const RemoteFile file = upload("v.txt", "valid");
  {
    DownloadJob j = job(file.id, "relative/v.txt");
    TransferRecord record = newRecord(TransferRecord::Kind::download, "v");
    clearLog();
    EXPECT_THROW(attemptDownload(j, record), TransferPermanentFailure);
    // A relative destination is refused before the server is asked for anything.
    EXPECT_TRUE(requests().empty());
  }
  {
    DownloadInfo bogus;
    bogus.url = server_->baseUrl() + "/storage/blobs/x/y";
    // "valid" has 5 bytes, so 21 is the correct encrypted size (5 + 16), and the version matches
    // too. The chunk count of 0 is the only wrong value, so it must be what causes the decoding
    // error.
    bogus.encryptedSize = 21;
    bogus.chunkCount = 0;
    bogus.version = file.version;
    fault({{"action", "raw"},
           {"method", "GET"},
           {"path", "/v1/files/*/download"},
           {"status", 200},
           {"contentType", "application/json"},
           {"body", bogus.toJSON().dump()}});
    const fs::path destination = dir_ / "never" / "v.txt";
    DownloadJob j = job(file.id, destination);
    TransferRecord record = newRecord(TransferRecord::Kind::download, "v");
    EXPECT_EQ(thrownAPIError([&] { attemptDownload(j, record); }).kind(), Kind::decoding);
    EXPECT_FALSE(fs::exists(dir_ / "never"));
    EXPECT_FALSE(j.tempPath.has_value());
  }
  {
    // Download information of another version: try again in a second, nothing touched.
    DownloadInfo other = api_->downloadInfo(file.id);
    // A version above the known one is not a rollback. It only disagrees with the file record, as
    // when a new version appears between the two requests, so the attempt is put off instead of
    // failed.
    other.version = file.version + 1;
    fault({{"action", "raw"},
           {"method", "GET"},
           {"path", "/v1/files/*/download"},
           {"status", 200},
           {"contentType", "application/json"},
           {"body", other.toJSON().dump()}});
    DownloadJob j = job(file.id, dir_ / "never" / "v.txt");
    TransferRecord record = newRecord(TransferRecord::Kind::download, "v");
    try {
      attemptDownload(j, record);
      FAIL() << "downloaded";
    } catch (const TransferRetryLater& e) {
      EXPECT_EQ(e.delay(), 1.0);
    }
    EXPECT_FALSE(fs::exists(dir_ / "never"));
  }
}

// The server answers with the first version's record or download information (its own key
// and blob, so the content would decrypt) while the index already holds the second version.
TEST_F(DownloadPipelineE2ETest, RolledBackVersionsFailTheIntegrityCheckAndWriteNothing) {
  // The first version's record and download information are captured before the second upload,
  // because afterwards the server answers with the second version.
  const RemoteFile first = upload("r.txt", "first");
  const RemoteFile firstRecord = api_->file(first.id);
  const DownloadInfo firstInfo = api_->downloadInfo(first.id);
  UploadJob next(UploadRequest{.sourcePath = writeFile("r.txt", "second").string(),
                               .folderId = root_,
                               .name = "r.txt",
                               .fileId = first.id,
                               .baseVersion = first.version,
                               .clientFileId = randomUUIDString(),
                               .origin = TransferOrigin::manual()});
  TransferRecord uploadRecord = newRecord(TransferRecord::Kind::upload, "r.txt");
  const RemoteFile second = attemptUpload(next, uploadRecord);
  index_->deleteTransfer(uploadRecord.id);
  ASSERT_GT(second.version, first.version);
  // The check compares against the version in the index, so the test means nothing unless the
  // index already holds the higher one.
  ASSERT_EQ(index_->item(first.id)->version, second.version);

  // Each case replaces one answer with its first-version form, so a rollback must be noticed
  // whether it comes in the record or in the download information.
  for (const auto& c : testing_support::rolledBackAnswers(firstRecord, firstInfo)) {
    SCOPED_TRACE(c.what);
    fault(c.faultRule);
    clearLog();
    const fs::path destination = dir_ / "never" / "r.txt";
    DownloadJob j = job(first.id, destination);
    TransferRecord record = newRecord(TransferRecord::Kind::download, "r.txt");
    try {
      attemptDownload(j, record);
      ADD_FAILURE() << "downloaded";
    } catch (const TWCryptoError& e) {
      EXPECT_EQ(e.errorCase(), TWCryptoError::Case::hashMismatch);
      EXPECT_EQ(e.expected(), "version " + std::to_string(second.version));
      EXPECT_EQ(e.actual(), "version " + std::to_string(first.version));
    }
    EXPECT_EQ(requests("GET", c.path).size(), 1u);  // the fault was the answer
    EXPECT_TRUE(requests("GET", "/storage/blobs/").empty());
    EXPECT_FALSE(fs::exists(dir_ / "never"));
    EXPECT_FALSE(j.tempPath.has_value());
    EXPECT_EQ(stringOf(index_->transfer(record.id)->payload), "{}");  // nothing saved
    // A refused answer must not lower the version in the index, or the next attempt would accept
    // the old version.
    EXPECT_EQ(index_->item(first.id)->version, second.version);
  }
  // The server's own answers are the second version, which downloads.
  EXPECT_EQ(downloadContent(first.id), "second");
}

// A file that was deleted and an id the server never had both end in a drop, not a failure, and
// differ only in the message.
TEST_F(DownloadPipelineE2ETest, VanishedFilesAreDropped) {
  const RemoteFile file = upload("t.txt", "trash me");
  api_->deleteFile(file.id);
  for (const auto& [id, message] : {std::pair{file.id, "File was deleted"},
                                    std::pair{randomUUIDString(), "File no longer exists"}}) {
    DownloadJob j = job(id, dir_ / "out" / "t.txt");
    TransferRecord record = newRecord(TransferRecord::Kind::download, "t");
    try {
      attemptDownload(j, record);
      ADD_FAILURE() << "downloaded";
    } catch (const TransferDropReason& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

// Outside the container the mode follows the umask: 0666 without 022 is 0644, and 0666 without 077
// is 0600. Inside it the file stays 0600 under either umask.
TEST_F(DownloadPipelineE2ETest, PlacedFilesGetTheUsersModeOutsideTheContainerOnly) {
  const RemoteFile file = upload("m.txt", "mode");
  const fs::path container = dir_ / "container";
  SharedContainer::setOverrideURL(container);
  // Restores the setting through a destructor, so that a failed ASSERT, which returns from the
  // test early, cannot leave the override in place for later tests.
  struct ResetOverride {
    ~ResetOverride() { SharedContainer::setOverrideURL(std::nullopt); }
  } reset;
  struct Case {
    mode_t umask;
    fs::path destination;
    unsigned placedMode;
  };
  const Case cases[] = {
      {022, dir_ / "chosen-022" / "m.txt", 0644},
      {077, dir_ / "chosen-077" / "m.txt", 0600},
      {022, container / "Offline" / "m.txt", 0600},
      {077, container / "Offline" / "m.txt", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " " << c.destination);
    const testing_support::ScopedUmask mask(c.umask);
    fs::remove_all(c.destination.parent_path());
    DownloadJob j = job(file.id, c.destination, DownloadJob::Collision::overwrite);
    TransferRecord record = newRecord(TransferRecord::Kind::download, "m.txt");
    // Failing the first read leaves a partial file whose mode can be checked; the same job then
    // finishes and shows the mode after placing.
    blobFault(0, {{"action", "status"}, {"status", 503}});
    EXPECT_THROW(attemptDownload(j, record), APIError);
    ASSERT_TRUE(j.tempPath.has_value());
    EXPECT_EQ(testing_support::modeOf(*j.tempPath), 0600u);  // partial: always private

    attemptDownload(j, record);
    EXPECT_EQ(readFile(c.destination), "mode");
    EXPECT_EQ(testing_support::modeOf(c.destination), c.placedMode);
  }
}

}  // namespace
}  // namespace tw
