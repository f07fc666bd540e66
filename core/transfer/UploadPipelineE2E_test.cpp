// The upload pipeline end to end: real crypto, API client and blob transport against the local
// test server, with its fault injection and request log.

#include <gtest/gtest.h>

#include "core/foundation/Encoding.h"
#include "core/foundation/Naming.h"
#include "core/transfer/TransferQueueErrors.h"
#include "core/transfer/UploadKeyRecovery.h"
#include "core/transfer/UploadSource.h"
#include "core/transfer/testing/PipelineTestSupport.h"
#include "core/wire/FolderFileBodies.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

using testing_support::thrownAPIError;
using Kind = APIError::Kind;
namespace fs = std::filesystem;

// Drives whole upload attempts and judges them by three traces: the requests the test server
// logged, the job as saved in its transfer row, and the content downloaded again afterwards. A
// test queues its faults first, clears the log, runs the attempt and then counts requests, so the
// order matters: a late clearLog would lose requests, and a missing one would count those of the
// setup. Assigning a fresh index_ together with a new pipeline_ plays a device that has no local
// record of earlier uploads.
class UploadPipelineE2ETest : public testing_support::PipelineE2E {
 protected:
  // The PUTs of parts, in order, as (part number, body length).
  static std::vector<std::pair<int, std::int64_t>> partPuts() {
    std::vector<std::pair<int, std::int64_t>> out;
    for (const auto& r : requests("PUT", "/storage/uploads/")) {
      // The part number is the last path segment, so a path ending in "/2" gives 2. The body
      // length is that of the encrypted part, which is 16 bytes more than the plain bytes in it.
      out.emplace_back(std::stoi(r.path.substr(r.path.rfind('/') + 1)), r.bodyLength);
    }
    return out;
  }

  // Makes the server answer the next upload request with "exists" for this job's content,
  // offering `key` (or no key).
  void answerExists(const std::string& blobId, const std::optional<Bytes>& key,
                    const std::optional<std::string>& url = std::nullopt) {
    // The optional fields are left out of the body when the caller has no value for them, so the
    // pipeline sees an answer without a key rather than one with an empty key.
    JSON body = {{"status", "exists"}, {"blobId", blobId}};
    if (key) body["wrappedFileKey"] = Base64::encode(*key);
    if (url) body["url"] = *url;
    // The answer is canned, so the real server opens no upload for that request. The blob must
    // already be stored, or the record made afterwards would have nothing beneath it.
    fault({{"action", "raw"},
           {"method", "POST"},
           {"path", "/v1/uploads"},
           {"status", 200},
           {"contentType", "application/json"},
           {"body", body.dump()}});
  }

  std::string blobIdOf(const std::string& content) const {
    // The id depends on the plain content and mk_, not on the file's name or its random file key.
    // Equal bytes therefore give equal ids, which lets a test predict the blob of content it has
    // yet to upload.
    return mk_.blobId(TWCrypto::sha256(bytesOf(content)));
  }
};

TEST_F(UploadPipelineE2ETest, SizesRoundTripInPartsOfTenMebibytes) {
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::pair<int, std::int64_t>> parts;  // (number, encrypted length) sent
  };
  // Each part grows by 16 bytes when encrypted. An empty file still sends one part, of 0 + 16 = 16
  // bytes; exactly 10485760 bytes fill one part, and one byte more opens a second part of 1 + 16 =
  // 17 bytes.
  const std::vector<Case> cases{
      {"empty.bin", 0, {{1, 16}}},
      {"small.txt", 1000, {{1, 1016}}},
      {"ten.bin", 10485760, {{1, 10485776}}},
      {"ten-plus-one.bin", 10485761, {{1, 10485776}, {2, 17}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log runs on across cases, so without this the second case would also count the first
    // one's parts.
    clearLog();
    const std::string content = randomContent(c.size, 7);
    const RemoteFile file = upload(c.name, content);
    EXPECT_EQ(partPuts(), c.parts);
    EXPECT_EQ(file.chunkCount, static_cast<std::int64_t>(c.parts.size()));
    // Name and plain size are read back from the sealed metadata, which shows that the record
    // holds the plain size and not the encrypted one.
    const auto meta = mk_.openMeta(file.metaEnc).fileMeta();
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(meta->name, c.name);
    // The test never writes to the index itself; the entry is there because a successful upload
    // applies its record locally.
    EXPECT_EQ(index_->item(file.id)->name, c.name);
    EXPECT_EQ(downloadContent(file.id), content);
  }
}

TEST_F(UploadPipelineE2ETest, SparseFileOverTheLimitIsRefusedBeforeAnyRequest) {
  const fs::path sparse = writeFile("huge.bin", "");
  // Growing the file by resizing sets its length without writing the data. At 10000 full parts
  // plus one byte it would need part 10001, one more than the limit.
  fs::resize_file(sparse, 10000 * kChunk + 1);
  UploadJob job = uploadJob(sparse, "huge.bin");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "huge.bin");
  clearLog();
  const APIError error = thrownAPIError([&] { attemptUpload(job, record); });
  EXPECT_EQ(error.kind(), Kind::badRequest);
  EXPECT_EQ(error.text(), "File too large (max 10000 parts)");
  EXPECT_TRUE(requests().empty());
}

TEST_F(UploadPipelineE2ETest, InterruptedUploadResumesWithTheMissingPartsOnly) {
  // Two full parts and 5 bytes make three parts, the last one 5 + 16 = 21 bytes when encrypted.
  const std::string content = randomContent(2 * kChunk + 5, 1);
  UploadJob job = uploadJob(writeFile("three.bin", content), "three.bin");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "three.bin");
  // The fault hits part 2 once, so part 1 is stored, part 3 is never tried, and the same PUT
  // succeeds in the next attempt.
  fault(
      {{"action", "status"}, {"method", "PUT"}, {"path", "/storage/uploads/*/2"}, {"status", 503}});
  clearLog();
  EXPECT_EQ(thrownAPIError([&] { attemptUpload(job, record); }).kind(), Kind::server);
  EXPECT_EQ(partPuts().size(), 2u);  // part 1, and part 2 that was refused

  // A new process carries on from the row.
  UploadJob stored = storedJob<UploadJob>(record);
  // The attempt ended in an exception, so these values are in the row only because the job was
  // saved before its parts were sent. Resuming depends on both.
  ASSERT_TRUE(stored.uploadId.has_value());
  ASSERT_TRUE(stored.wrappedFileKey.has_value());
  const std::string uploadId = *stored.uploadId;
  // Progress counts plain bytes: after part 1 it is kChunk, not the kChunk + 16 that went over the
  // wire.
  EXPECT_EQ(index_->transfer(record.id)->progress, kChunk);
  clearLog();
  const RemoteFile file = attemptUpload(stored, record);
  const std::vector<std::pair<int, std::int64_t>> resumed{{2, kChunk + 16}, {3, 21}};
  EXPECT_EQ(partPuts(), resumed);
  // The path is matched as a prefix, so opening a new upload would show up here as a second
  // request.
  EXPECT_TRUE(requests("POST", "/v1/uploads").size() == 1);  // only the completion
  // The status request is how the resumed job learns which parts the server lacks.
  EXPECT_EQ(requests("GET", "/v1/uploads/" + uploadId).size(), 1u);
  // The key must stay the same across attempts: part 1 is already stored under it, and parts
  // encrypted with different keys could not be read back as one file.
  EXPECT_EQ(file.wrappedFileKey, *stored.wrappedFileKey);
  EXPECT_EQ(downloadContent(file.id), content);
}

// Part URLs expire while the upload is under way (as with a slow link): the refused part makes
// the job ask the upload's status once for fresh URLs, and it carries on with the missing parts.
TEST_F(UploadPipelineE2ETest, ExpiredPartURLsAreRefreshedOnce) {
  const std::string content = randomContent(2 * kChunk + 5, 3);
  UploadJob job = uploadJob(writeFile("slow.bin", content), "slow.bin");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "slow.bin");
  // The delay holds part 2 at the server for 3 seconds, which is the window in which the clock has
  // to be moved.
  fault({{"action", "delay"}, {"method", "PUT"}, {"path", "/storage/uploads/*/2"}, {"ms", 3000}});
  clearLog();
  // Declared before the thread, which writes to it, so that it outlives the thread even when an
  // assertion leaves the test early and the thread is joined on destruction.
  std::optional<RemoteFile> file;
  std::jthread attempt([&] { file = attemptUpload(job, record); });
  // The second upload part waits at the server; its URL expires before the server looks at it.
  ASSERT_TRUE(testing_support::eventually([&] { return partPuts().size() == 1; }));
  // Two hours pass on the server's clock while part 2 is held, so its URL was valid when the
  // client sent it and has expired when the server checks it.
  ASSERT_EQ(control("POST", "/__control/clock", JSON{{"advanceSeconds", 7200}}).status, 200);
  // The thread works on job, record and file by reference; none of them may be read before it has
  // ended.
  attempt.join();
  ASSERT_TRUE(file.has_value());
  // Part 2 appears twice, first with the expired URL and then with the fresh one. Part 1 is not
  // sent again, and part 3 goes through on the refreshed set of URLs.
  const std::vector<std::pair<int, std::int64_t>> sent{
      {1, kChunk + 16}, {2, kChunk + 16}, {2, kChunk + 16}, {3, 21}};
  EXPECT_EQ(partPuts(), sent);
  // One status request for the fresh URLs (sent again once the access token, aged by the clock,
  // was renewed).
  const auto statuses = requests("GET", "/v1/uploads/" + *job.uploadId);
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                          [](const auto& r) { return r.status == 200; }),
            1);
  EXPECT_EQ(downloadContent(file->id), content);
}

// Refused again with fresh URLs: the attempt fails, as one to retry later.
TEST_F(UploadPipelineE2ETest, PartURLsRefusedAfterARefreshFailTheAttemptForARetry) {
  UploadJob job = uploadJob(writeFile("refused.bin", "content"), "refused.bin");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "refused.bin");
  // Two refusals cover the first PUT and its repeat with a fresh URL, which uses up the single
  // refresh an attempt is allowed.
  fault({{"action", "status"},
         {"method", "PUT"},
         {"path", "/storage/uploads/*"},
         {"status", 403},
         {"code", "expired"},
         {"count", 2}});
  clearLog();
  const APIError error = thrownAPIError([&] { attemptUpload(job, record); });
  // The server's 403 is turned into a transport error: the same upload may well succeed later,
  // whereas a plain refusal could be taken as final.
  EXPECT_EQ(error.kind(), Kind::transport);
  EXPECT_TRUE(error.isRetryable());
  EXPECT_EQ(partPuts().size(), 2u);
  EXPECT_EQ(requests("GET", "/v1/uploads/").size(), 1u);
}

TEST_F(UploadPipelineE2ETest, ChangedSourceIsHashedAgainUnderANewUploadAndKey) {
  const fs::path source = writeFile("doc.bin", randomContent(kChunk + 10, 2));
  UploadJob job = uploadJob(source, "doc.bin");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "doc.bin");
  // Stops the first attempt with part 1 stored and the upload still open, the state in which a
  // changed source would be most harmful to resume.
  fault(
      {{"action", "status"}, {"method", "PUT"}, {"path", "/storage/uploads/*/2"}, {"status", 503}});
  EXPECT_THROW(attemptUpload(job, record), APIError);
  // Both values are copied now because the next attempt replaces them in the job.
  const std::string oldUpload = *job.uploadId;
  const Bytes oldKey = *job.wrappedFileKey;

  const std::string changed = randomContent(kChunk + 20, 3);
  // Writes over the same path, so the job still points at its source but the recorded hash no
  // longer describes it.
  writeFile("doc.bin", changed);
  clearLog();
  const RemoteFile file = attemptUpload(job, record);
  EXPECT_EQ(requests("POST", "/v1/uploads/" + oldUpload + "/abort").size(), 1u);
  // Both parts are sent although the old upload already had a part 1, since that part belongs to
  // the old content and key.
  EXPECT_EQ(partPuts().size(), 2u);
  EXPECT_NE(file.wrappedFileKey, oldKey);
  EXPECT_EQ(file.blobId, blobIdOf(changed));
  EXPECT_EQ(downloadContent(file.id), changed);
}

TEST_F(UploadPipelineE2ETest, CompletionThatNeverConvergesGivesUpAfterSixPasses) {
  UploadJob job = uploadJob(writeFile("a.txt", "abc"), "a.txt");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "a.txt");
  // Six refusals match kMaxPasses. Each one claims that part 1 is missing, so the job keeps going
  // back for it until its passes run out.
  fault({{"action", "status"},
         {"method", "POST"},
         {"path", "/v1/uploads/*/complete"},
         {"status", 400},
         {"code", "parts_missing"},
         {"details", {{"missing", {1}}}},
         {"count", 6}});
  clearLog();
  const APIError error = thrownAPIError([&] { attemptUpload(job, record); });
  EXPECT_EQ(error.kind(), Kind::transport);
  EXPECT_EQ(error.text(), "upload did not converge");
  EXPECT_TRUE(error.retryable());
  EXPECT_EQ(requests("POST", "/v1/uploads/" + *job.uploadId + "/complete").size(), 6u);
  // One status request falls between each two completions, giving 5 for 6 completions; after the
  // last refusal the job gives up without asking again.
  EXPECT_EQ(requests("GET", "/v1/uploads/" + *job.uploadId).size(), 5u);
}

// The server already stores the content: the record is made over its blob with a key from the
// first source that has a usable one.
TEST_F(UploadPipelineE2ETest, ExistingBlobKeySources) {
  const std::string content = "the same bytes";
  const RemoteFile original = upload("one.txt", content);
  const std::string blobId = original.blobId;

  {
    SCOPED_TRACE("offered by the server");
    clearLog();
    const RemoteFile copy = upload("two.txt", content);
    EXPECT_TRUE(partPuts().empty());
    EXPECT_EQ(copy.blobId, blobId);
    EXPECT_EQ(copy.wrappedFileKey, original.wrappedFileKey);
    EXPECT_EQ(downloadContent(copy.id), content);
  }
  {
    SCOPED_TRACE("a damaged offer is passed over for the local index's key");
    // This key cannot be unwrapped at all, so it is rejected before any question of whether it
    // fits the blob.
    answerExists(blobId, Bytes(61, 0x5a));
    clearLog();
    const RemoteFile copy = upload("three.txt", content);
    // The local index is searched before the trash, so a key found there costs no listing request.
    EXPECT_TRUE(requests("GET", "/v1/trash").empty());
    EXPECT_EQ(copy.wrappedFileKey, original.wrappedFileKey);
  }
  {
    SCOPED_TRACE("an offer that opens but does not decrypt the stored blob is passed over");
    // As the key of an upload that lost the race to store this content would be.
    answerExists(blobId, mk_.wrapFileKey(ChunkCrypto::generateFileKey()),
                 api_->downloadInfo(original.id).url);
    clearLog();
    const RemoteFile copy = upload("three-b.txt", content);
    // The offered key and the index's key are both tried on the same downloaded bytes, so a
    // further candidate costs no further download.
    EXPECT_EQ(requests("GET", "/storage/blobs/").size(), 1u);  // one ranged read for all keys
    EXPECT_EQ(copy.wrappedFileKey, original.wrappedFileKey);
    EXPECT_EQ(downloadContent(copy.id), content);
  }
  {
    SCOPED_TRACE("only in the trash, on its third page");
    // An empty index takes away the local source of keys. The pipeline is rebuilt because the old
    // one was made with the old index.
    index_ = newIndex("empty-1.sqlite");
    pipeline_ = newPipeline(index_);
    // Queues one canned trash page. Pages are served in the order they are queued, and one without
    // a next cursor ends the listing.
    const auto page = [&](std::optional<std::string> next, std::vector<RemoteFile> files) {
      ChildrenPage p;
      p.files = std::move(files);
      p.nextCursor = std::move(next);
      fault({{"action", "raw"},
             {"method", "GET"},
             {"path", "/v1/trash"},
             {"status", 200},
             {"contentType", "application/json"},
             {"body", p.toJSON().dump()}});
    };
    // A record of another blob whose key does open. It must be skipped by its blob id, since a key
    // that unwraps is no proof that it belongs to this content.
    RemoteFile other = original;
    other.blobId = std::string(64, 'e');
    other.wrappedFileKey = mk_.wrapFileKey(Bytes(32, 1));
    RemoteFile bad = original;
    bad.wrappedFileKey = Bytes(61, 7);  // same blob, but a key that does not open
    answerExists(blobId, std::nullopt);
    page("c1", {other});
    page("c2", {bad});
    // The usable record comes last on the last page, so the search has to get past both the
    // foreign record and the one with the bad key.
    page(std::nullopt, {other, original});
    clearLog();
    const RemoteFile copy = upload("four.txt", content);
    const auto trash = requests("GET", "/v1/trash");
    ASSERT_EQ(trash.size(), 3u);
    EXPECT_EQ(trash[0].target, "/v1/trash?limit=500");
    // The third request carries "c2", the cursor handed out by the second page; the first request
    // has none.
    EXPECT_EQ(trash[2].target, "/v1/trash?limit=500&cursor=c2");
    EXPECT_EQ(copy.wrappedFileKey, original.wrappedFileKey);
    EXPECT_EQ(downloadContent(copy.id), content);
  }
  {
    SCOPED_TRACE("the job's own key of an earlier upload of this content");
    const std::string other = "other bytes, sent by this job";
    UploadJob job = uploadJob(writeFile("six.txt", other), "six.txt");
    TransferRecord record = newRecord(TransferRecord::Kind::upload, "six.txt");
    attemptUpload(job, record);
    // The upload went through, but its answer was lost and the server forgot the upload.
    job.uploadId.reset();
    job.name = "seven.txt";
    // The server used the old id for the file it registered in the first attempt. A new id and
    // name make this a separate file instead of a second claim to the same one.
    job.clientFileId = randomUUIDString();
    index_ = newIndex("empty-3.sqlite");
    pipeline_ = newPipeline(index_);
    answerExists(blobIdOf(other), std::nullopt);
    clearLog();
    const RemoteFile again = attemptUpload(job, record);
    EXPECT_TRUE(requests("GET", "/v1/trash").empty());
    EXPECT_TRUE(partPuts().empty());
    // The key saved in the job is the last source left, as the index is empty and the server
    // offers none; it is found without listing the trash.
    EXPECT_EQ(again.wrappedFileKey, *job.wrappedFileKey);
    EXPECT_EQ(downloadContent(again.id), other);
  }
  {
    SCOPED_TRACE("nowhere: the exact recovery text, no version request for a new file");
    index_ = newIndex("empty-2.sqlite");
    pipeline_ = newPipeline(index_);
    answerExists(blobId, std::nullopt);
    clearLog();
    const APIError error = thrownAPIError([&] { upload("five.txt", content); });
    EXPECT_EQ(error.kind(), Kind::badRequest);
    EXPECT_EQ(error.text(), UploadKeyRecovery::kNoKeyMessage);
    // Versions are looked up by file id, and a job for a new file has none to ask about.
    EXPECT_TRUE(requests("GET", "/v1/files/").empty());
    // Without a usable key no record may be made, since it would point at a blob that nobody could
    // decrypt through it.
    EXPECT_TRUE(requests("POST", "/v1/files").empty());
  }
}

TEST_F(UploadPipelineE2ETest, ExistingBlobKeyFoundInTheVersionsOfTheUpdatedFile) {
  const std::string first = "version one";
  const RemoteFile v1 = upload("notes.txt", first);
  UploadJob second = uploadJob(writeFile("notes-2.txt", "version two"), "notes.txt");
  // Setting fileId and baseVersion is what makes the job a new version of that file instead of a
  // new file.
  second.fileId = v1.id;
  second.baseVersion = v1.version;
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "notes.txt");
  // Moves the file on to other content, so its current record no longer carries the first
  // content's key and the version history has to be read.
  const RemoteFile v2 = attemptUpload(second, record);

  // Another device (no local index entry) brings back the first content as a new version.
  index_ = newIndex("other-device.sqlite");
  pipeline_ = newPipeline(index_);
  UploadJob back = uploadJob(writeFile("notes-3.txt", first), "notes.txt");
  back.fileId = v1.id;
  // The base is the current version 2 record, so no version conflict gets in the way of the key
  // search.
  back.baseVersion = v2.version;
  answerExists(v1.blobId, std::nullopt);
  clearLog();
  TransferRecord backRecord = newRecord(TransferRecord::Kind::upload, "notes.txt");
  const RemoteFile v3 = attemptUpload(back, backRecord);
  EXPECT_EQ(requests("GET", "/v1/files/" + v1.id + "/versions").size(), 1u);
  EXPECT_EQ(v3.id, v1.id);
  EXPECT_EQ(v3.wrappedFileKey, v1.wrappedFileKey);
  EXPECT_EQ(downloadContent(v3.id), first);
}

TEST_F(UploadPipelineE2ETest, MissingFolderTextsPerOrigin) {
  CreateFolderRequest create;
  create.parentId = root_;
  create.metaEnc = mk_.sealMeta(FolderMeta("Gone"));
  create.nameBlindIndex = mk_.nameBlindIndex("Gone");
  const RemoteFolder trashed = api_->createFolder(create);
  // Deleting the folder puts it in the trash. The random id used in the last case was never a
  // folder, which leads to the "no longer exists" text.
  api_->deleteFolder(trashed.id);

  struct Case {
    TransferOrigin origin;
    std::string folderId;
    bool dropped;
    std::string message;
  };
  // Sync and note jobs are dropped, as their texts promise that the content will come again by
  // itself. Camera and manual jobs fail for good and stay for the user to decide.
  const std::vector<Case> cases{
      {TransferOrigin::sync("r", "a.txt"), trashed.id, true,
       "Skipped: its cloud folder is in the Trash; it will be re-synced"},
      {TransferOrigin::note("d"), trashed.id, true,
       "Skipped: its cloud folder is in the Trash; it will be saved again"},
      {TransferOrigin::camera("asset"), trashed.id, false,
       "Not uploaded: the folder it was going into is in the Trash. Discard it, or drag the "
       "file into an existing folder."},
      {TransferOrigin::manual(), randomUUIDString(), false,
       "Not uploaded: the folder it was going into no longer exists. Discard it, or drag the "
       "file into an existing folder."},
  };
  for (const auto& c : cases) {
    UploadJob job = uploadJob(writeFile("a.txt", "abc"), "a.txt", c.origin, c.folderId);
    TransferRecord record = newRecord(TransferRecord::Kind::upload, "a.txt");
    clearLog();
    try {
      attemptUpload(job, record);
      ADD_FAILURE() << "uploaded";
    } catch (const TransferDropReason& e) {
      // The exception type carries the outcome: a drop reason removes the job, a permanent failure
      // keeps it. The text alone would not tell them apart.
      EXPECT_TRUE(c.dropped);
      EXPECT_EQ(e.message(), c.message);
    } catch (const TransferPermanentFailure& e) {
      EXPECT_FALSE(c.dropped);
      EXPECT_EQ(e.message(), c.message);
    }
    // The upload that was opened for it is released.
    EXPECT_EQ(requests("POST", "/v1/uploads/" + job.uploadId.value_or("?") + "/abort").size(), 1u);
  }
}

TEST_F(UploadPipelineE2ETest, NameConflictsNumberTheName) {
  upload("a.txt", "taken");

  // Any origin but sync: the plain name, then "a (2).txt".
  EXPECT_EQ(nameOf(upload("a.txt", "manual")), "a (2).txt");

  // Sync: the plain name again after 5 s, then "a (3).txt".
  UploadJob job = uploadJob(writeFile("s.txt", "sync"), "a.txt", TransferOrigin::sync("r", "a"));
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "a.txt");
  try {
    attemptUpload(job, record);
    ADD_FAILURE() << "uploaded";
  } catch (const TransferRetryLater& e) {
    EXPECT_EQ(e.delay(), 5.0);
  }
  // The count is saved before the job is put off. Otherwise each retry would start at the first
  // attempt and wait another 5 seconds without reaching a numbered name.
  EXPECT_EQ(storedJob<UploadJob>(record).nameAttempt, 2);
  const RemoteFile synced = attemptUpload(job, record);
  EXPECT_EQ(nameOf(synced), "a (3).txt");
  // Numbered names are built from this unchanged name, so a later number replaces the earlier one
  // instead of being added after it.
  EXPECT_EQ(job.originalName, "a.txt");

  // The fiftieth name clashing ends the job: the 51st would be next.
  upload("b (50).txt", "taken");
  UploadJob last = uploadJob(writeFile("b.txt", "b"), "b (50).txt");
  // Puts the job straight at its limit: attempt 50 has produced "b (50).txt", which is taken, and
  // 51 exceeds kMaxNameAttempts, so the server's name conflict is passed on.
  last.originalName = "b.txt";
  last.nameAttempt = 50;
  TransferRecord lastRecord = newRecord(TransferRecord::Kind::upload, "b");
  EXPECT_EQ(thrownAPIError([&] { attemptUpload(last, lastRecord); }).kind(), Kind::nameConflict);
  EXPECT_EQ(last.nameAttempt, 51);
}

TEST_F(UploadPipelineE2ETest, RefusedVersionBecomesAConflictCopy) {
  const RemoteFile v1 = upload("plan.txt", "one");
  UploadJob other = uploadJob(writeFile("p2", "two"), "plan.txt");
  other.fileId = v1.id;
  other.baseVersion = v1.version;
  TransferRecord otherRecord = newRecord(TransferRecord::Kind::upload, "plan.txt");
  attemptUpload(other, otherRecord);

  // This job still builds on version 1.
  UploadJob stale = uploadJob(writeFile("p3", "three"), "plan.txt");
  stale.fileId = v1.id;
  // The file has moved on since this version, so the server refuses the registration and the same
  // attempt goes on to make a copy.
  stale.baseVersion = v1.version;
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "plan.txt");
  const RemoteFile copy = attemptUpload(stale, record);
  EXPECT_NE(copy.id, v1.id);
  EXPECT_TRUE(stale.isConflictCopy);
  // The file id has to be cleared, or a resumed job would again try to add a version to the
  // original file.
  EXPECT_FALSE(stale.fileId.has_value());
  EXPECT_EQ(nameOf(copy),
            Naming::conflictCopyName("plan.txt", "Test Mac", SystemClock::shared()->now()));
  EXPECT_EQ(downloadContent(copy.id), "three");
}

// Another client renamed the file after this job was made: a version that keeps its cloud name
// is recorded under the new name, one that does not under the job's.
TEST_F(UploadPipelineE2ETest, AVersionThatKeepsItsCloudNameFollowsARename) {
  const RemoteFile v1 = upload("draft.txt", "one");
  auto meta = mk_.openMeta(v1.metaEnc).fileMeta();
  ASSERT_TRUE(meta);
  meta->name = "final.txt";
  // The rename goes straight through the API, so neither the job nor the local index learns of it.
  // Metadata and blind index change together because both are derived from the name.
  api_->updateFile(v1.id, UpdateFileRequest{.folderId = std::nullopt,
                                            .metaEnc = mk_.sealMeta(*meta),
                                            .nameBlindIndex = mk_.nameBlindIndex("final.txt"),
                                            .baseVersion = v1.version});

  struct Case {
    bool keepsCloudName;
    std::string recorded;
  };
  // The rename leaves the version as it was, so v1.version is still a valid base for the first
  // case.
  std::int64_t version = v1.version;
  // The order counts: the first case keeps "final.txt", and the second builds on its version and
  // sets the name back to "draft.txt". Both send the bytes "edit", so the second is recorded over
  // the blob the first one stored.
  for (const auto& [keeps, recorded] :
       std::vector<Case>{{true, "final.txt"}, {false, "draft.txt"}}) {
    SCOPED_TRACE(keeps);
    UploadJob job = uploadJob(writeFile("edit" + std::to_string(version), "edit"), "draft.txt",
                              TransferOrigin::sync("r", "draft.txt"));
    job.fileId = v1.id;
    job.baseVersion = version;
    job.keepsCloudName = keeps;
    TransferRecord record = newRecord(TransferRecord::Kind::upload, "draft.txt");
    const RemoteFile file = attemptUpload(job, record);
    EXPECT_EQ(file.id, v1.id);
    EXPECT_EQ(file.version, version + 1);
    EXPECT_EQ(nameOf(file), recorded);
    EXPECT_EQ(index_->item(file.id)->name, recorded);
    EXPECT_EQ(storedJob<UploadJob>(record).keepsCloudName, keeps);
    version = file.version;
  }
}

TEST_F(UploadPipelineE2ETest, NoteWhoseContentTheServerHoldsEndsWithTheServersRecord) {
  const RemoteFile v1 = upload("note.md", "# same", TransferOrigin::note("d1"));
  UploadJob other = uploadJob(writeFile("n2", "# newer"), "note.md");
  other.fileId = v1.id;
  other.baseVersion = v1.version;
  TransferRecord otherRecord = newRecord(TransferRecord::Kind::upload, "note.md");
  const RemoteFile v2 = attemptUpload(other, otherRecord);

  // Same bytes as version 2 but based on version 1: the version is refused, yet the server already
  // holds exactly what the note wanted to save.
  UploadJob note = uploadJob(writeFile("n3", "# newer"), "note.md", TransferOrigin::note("d1"));
  note.fileId = v1.id;
  note.baseVersion = v1.version;
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "note.md");
  const RemoteFile result = attemptUpload(note, record);
  EXPECT_EQ(result.id, v1.id);
  // The version stays at v2's, so the server's record was returned and no further version was
  // added.
  EXPECT_EQ(result.version, v2.version);
  EXPECT_FALSE(note.isConflictCopy);
}

TEST_F(UploadPipelineE2ETest, ConflictCopiesAreBoundedPerAttempt) {
  // A server that refuses every registration as a version conflict.
  fault({{"action", "status"},
         {"method", "POST"},
         {"path", "/v1/uploads/*/complete"},
         {"status", 409},
         {"code", "version_conflict"},
         {"count", 10}});
  UploadJob job = uploadJob(writeFile("c.txt", "c"), "c.txt");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "c.txt");
  clearLog();
  EXPECT_EQ(thrownAPIError([&] { attemptUpload(job, record); }).kind(), Kind::versionConflict);
  // The first registration and one after each of the kMaxConflictConversions = 2 conversions make
  // 3. The fault allows 10, so it is the pipeline's own limit that stops the attempt. The upload
  // is reused throughout, hence the single id.
  EXPECT_EQ(requests("POST", "/v1/uploads/" + *job.uploadId + "/complete").size(), 3u);
  EXPECT_TRUE(job.isConflictCopy);
}

TEST_F(UploadPipelineE2ETest, LostAnswerFindsTheJobsOwnRecordInsteadOfACopy) {
  // The server registers the file, but its answer is cut off.
  fault({{"action", "truncate"}, {"method", "POST"}, {"path", "/v1/uploads/*/complete"}});
  UploadJob job = uploadJob(writeFile("r.txt", "report"), "r.txt");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "r.txt");
  EXPECT_THROW(attemptUpload(job, record), APIError);
  // Kept from the failed attempt, so the check below also shows that the retry did not switch to a
  // new id.
  const std::string clientFileId = job.clientFileId;

  const RemoteFile file = attemptUpload(job, record);
  // The server registers a new file under the id the client chose. That lets a retry recognise the
  // record as its own and not treat the taken name as a conflict.
  EXPECT_EQ(file.id, clientFileId);
  EXPECT_FALSE(job.isConflictCopy);
  EXPECT_EQ(nameOf(file), "r.txt");
  // Counted at the server, where a second file from the retry would show even if the returned
  // record looked right.
  EXPECT_EQ(api_->allChildren(root_).files.size(), 1u);
}

}  // namespace
}  // namespace tw
