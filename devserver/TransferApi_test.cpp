/*
 * Drives the upload and storage endpoints over HTTP against a running server, from opening an
 * upload to reading ranges of the stored blob. The first fixture signs up an account and builds
 * the request bodies; tests send parts to the URLs the server returned, then look at status codes,
 * error codes and the bytes that come back. Expiry is reached by moving the server's clock, not by
 * waiting. The second fixture starts its server with a data directory of its own and a file size
 * limit, so tests can count the files left on disk after a failed write or an expired upload.
 */
#include "devserver/TransferApi.h"

#include <unistd.h>

#include <filesystem>

#include "core/foundation/testing/Eventually.h"
#include "devserver/testing/DevServerTest.h"

namespace tw::devserver {
namespace {

// The largest encrypted chunk: 10 MiB (10485760 bytes) plus 16.
constexpr std::size_t kPart = 10485776;

class TransferApiE2ETest : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    alice_ = signup("alice@example.com");
  }

  // The blob id is derived from the bytes, so opening twice with equal content names the same
  // blob. The content itself is not sent here, just its id, size and chunk count.
  Reply openUpload(const std::string& bytes, std::int64_t chunkCount = 1) {
    return send("POST", "/v1/uploads",
                json{{"blobId", blobIdOf(bytes)},
                     {"encryptedSize", bytes.size()},
                     {"chunkCount", chunkCount}},
                alice_.accessToken);
  }

  // Has no id, fileId or baseVersion, so completing with it asks for a new file in the root
  // folder.
  json completeBody(const std::string& name) const {
    return {{"folderId", alice_.rootFolderId},
            {"metaEnc", sealed(name)},
            {"nameBlindIndex", blindIndex(name)},
            {"wrappedFileKey", sealed("fk " + name)}};
  }

  Session alice_;
};

TEST_F(TransferApiE2ETest, PartsGoToPresignedUrlsAndRangesComeBack) {
  // Two chunks: a whole encrypted chunk and a short last one.
  const std::string bytes = ciphertext(kPart + 1000);
  const Reply opened = openUpload(bytes, 2);
  ASSERT_EQ(opened.status, 201) << opened.body;
  const auto upload = opened.value();
  EXPECT_EQ(upload["status"], "created");
  ASSERT_EQ(upload["parts"].size(), 2u);
  const std::string uploadId = upload["uploadId"];

  // Pre-signed: no bearer token, the URL is the credential.
  const Reply second = sendBytes("PUT", targetOf(upload["parts"][1]["url"]), bytes.substr(kPart),
                                 {{"Content-Type", "application/octet-stream"}});
  // Part 2 is sent before part 1 on purpose: parts may arrive in any order, and the gap at 1 is
  // used below.
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.value()["partNumber"], 2);
  EXPECT_TRUE(second.value()["etag"].is_string());

  const auto status =
      send("GET", "/v1/uploads/" + uploadId, std::nullopt, alice_.accessToken).value();
  EXPECT_EQ(status["parts"][0]["uploaded"], false);
  EXPECT_EQ(status["parts"][1]["uploaded"], true);

  const Reply early = send("POST", "/v1/uploads/" + uploadId + "/complete", completeBody("big"),
                           alice_.accessToken);
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.code(), "parts_missing");
  // Only part 2 has arrived, so the error lists exactly part 1.
  EXPECT_EQ(early.value()["error"]["details"]["missing"], json::array({1}));

  // Takes the URL from the status answer and not from the opening one, as a client that resumes
  // would. The refused completion must have left the upload open for this.
  ASSERT_EQ(sendBytes("PUT", targetOf(status["parts"][0]["url"]), bytes.substr(0, kPart)).status,
            200);
  const Reply done = send("POST", "/v1/uploads/" + uploadId + "/complete", completeBody("big"),
                          alice_.accessToken);
  ASSERT_EQ(done.status, 201) << done.body;
  const auto file = done.value()["file"];
  EXPECT_EQ(file["encryptedSize"], bytes.size());
  EXPECT_EQ(file["chunkCount"], 2);
  EXPECT_EQ(file["version"], 1);
  // Completion erases the upload record, so its id is unknown from now on.
  EXPECT_EQ(send("GET", "/v1/uploads/" + uploadId, std::nullopt, alice_.accessToken).status, 404);

  const auto info = send("GET", "/v1/files/" + file["id"].get<std::string>() + "/download",
                         std::nullopt, alice_.accessToken)
                        .value();
  EXPECT_EQ(info["encryptedSize"], bytes.size());
  EXPECT_EQ(info["version"], 1);
  EXPECT_EQ(info["wrappedFileKey"], file["wrappedFileKey"]);
  const std::string blob = targetOf(info["url"]);
  const std::string size = std::to_string(bytes.size());

  // An empty range sends no Range header, and an empty contentRange means that the header is not
  // compared for that case.
  struct Case {
    std::string range;
    int status;
    std::size_t first, length;
    std::string contentRange;
  };
  // The blob has 10486776 bytes, and part 1 ends at byte 10485775. The range 10485770-10485781
  // therefore takes 6 bytes from each part and shows that they were joined without a gap. The one
  // that ends at 99999999 is cut to the last byte and returns 1776 bytes.
  const Case cases[] = {
      {"bytes=0-15", 206, 0, 16, "bytes 0-15/" + size},
      {"bytes=10485770-10485781", 206, 10485770, 12, "bytes 10485770-10485781/" + size},
      {"bytes=" + std::to_string(kPart) + "-", 206, kPart, 1000,
       "bytes " + std::to_string(kPart) + "-" + std::to_string(bytes.size() - 1) + "/" + size},
      {"bytes=-10", 206, bytes.size() - 10, 10, ""},
      {"bytes=10485000-99999999", 206, 10485000, bytes.size() - 10485000, ""},
      {"", 200, 0, bytes.size(), ""},
      {"items=0-1", 200, 0, bytes.size(), ""},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    const Reply reply = sendBytes("GET", blob, "", headers);
    ASSERT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.body, bytes.substr(c.first, c.length)) << c.range;
    if (!c.contentRange.empty()) {
      EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
    }
  }
  // The first byte past the end has the index size, so this is the smallest start that cannot be
  // satisfied.
  const Reply past = sendBytes("GET", blob, "", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */" + size);

  const auto usage = send("GET", "/v1/account/usage", std::nullopt, alice_.accessToken).value();
  // The blob is charged by its encrypted size, both chunks together.
  EXPECT_EQ(usage["usedBytes"], bytes.size());
  EXPECT_EQ(usage["fileCount"], 1);
}

TEST_F(TransferApiE2ETest, RangeHeadersAreReadAsRFC9110WritesThem) {
  // With 100 bytes the valid offsets are 0 to 99, which keeps the expected values below easy to
  // check by eye.
  const std::string bytes = ciphertext(100);
  const auto file = uploadFile(alice_, alice_.rootFolderId, "r", bytes);
  const auto info = send("GET", "/v1/files/" + file["id"].get<std::string>() + "/download",
                         std::nullopt, alice_.accessToken)
                        .value();
  const std::string blob = targetOf(info["url"]);
  // The defaults describe the whole blob, so cases that expect 200 need only the header and the
  // status; those that expect 416 do not use them.
  struct Case {
    std::string range;
    int status;
    std::size_t first = 0, length = 100;  // of a 206 or 200 answer
  };
  // Some cases turn on where the first dash is. In "0--5" and "1-2-3" the text after it is "-5"
  // and "2-3", which are not plain digits, so the header is ignored. "-" is a suffix without
  // digits and is ignored too, while "-0" is a well-formed suffix of length 0 and gives 416.
  const Case cases[] = {
      // One range: 206.
      {"bytes=0-5", 206, 0, 6},
      {"BYTES=0-5", 206, 0, 6},  // the unit is compared without case
      {"bytes=90-", 206, 90, 10},
      {"bytes=-5", 206, 95, 5},
      {"bytes=-500", 206, 0, 100},  // a suffix longer than the blob is the whole blob
      {"bytes=5-5", 206, 5, 1},
      {"bytes=95-1000", 206, 95, 5},
      {"bytes=0-99999999999999999999", 206, 0, 100},  // past 64 bits: still past the end
      {"bytes=0-5,", 206, 0, 6},                      // empty list elements are skipped
      {"bytes=,0-5", 206, 0, 6},
      {"bytes=0-5 ,", 206, 0, 6},  // blanks around a comma
      {"bytes=0-5 ", 206, 0, 6},   // blanks at the end are not part of a field value
      // Not a range this server reads: ignored, the whole blob.
      {"bytes=x-5", 200},
      {"bytes= 0-5", 200},
      {"bytes=+0-5", 200},
      {"bytes=0x0-5", 200},
      {"bytes=0-0x5", 200},
      {"bytes=-+5", 200},
      {"bytes=- 5", 200},
      {"bytes=0 -5", 200},  // a blank not beside a comma
      {"bytes=5-3", 200},   // last before first: invalid
      {"bytes=0--5", 200},
      {"bytes=1-2-3", 200},
      {"bytes=-", 200},
      {"bytes=", 200},
      {"bytes=,", 200},
      {"bytes", 200},
      {"bytes 0-5", 200},
      {"items=0-5", 200},
      {"bytes=0-1,5-6", 200},  // several ranges: allowed to be ignored
      // One range wholly past the end: 416.
      {"bytes=100-", 416},
      {"bytes=100-200", 416},
      {"bytes=99999999999999999999-", 416},
      {"bytes=-0", 416},
  };
  for (const Case& c : cases) {
    const Reply reply = sendBytes("GET", blob, "", {{"Range", c.range}});
    ASSERT_EQ(reply.status, c.status) << "'" << c.range << "'";
    // The body of a 416 is an error document and not blob bytes, so only the size in Content-Range
    // is compared.
    if (c.status == 416) {
      EXPECT_EQ(reply.header("Content-Range"), "bytes */100") << c.range;
      continue;
    }
    EXPECT_EQ(reply.body, bytes.substr(c.first, c.length)) << c.range;
    // A 200 must carry no Content-Range at all. A 206 must, even when the range covers everything,
    // as "-500" does with "bytes 0-99/100".
    EXPECT_EQ(reply.header("Content-Range"),
              c.status == 200 ? ""
                              : "bytes " + std::to_string(c.first) + "-" +
                                    std::to_string(c.first + c.length - 1) + "/100")
        << c.range;
  }
}

// Relies on ciphertext giving the same bytes for the same length, so that the second open names
// the stored blob.
TEST_F(TransferApiE2ETest, StoredContentIsNotUploadedAgain) {
  const auto file = uploadFile(alice_, alice_.rootFolderId, "a", ciphertext(200));
  const Reply again = openUpload(ciphertext(200));
  // 200 and not 201, because no upload was created; the missing uploadId below says the same.
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.value()["status"], "exists");
  EXPECT_EQ(again.value()["blobId"], file["blobId"]);
  EXPECT_EQ(again.value()["wrappedFileKey"], file["wrappedFileKey"]);
  EXPECT_FALSE(again.value().contains("uploadId"));
  // The read URL in the answer must work as it is, since the client checks its key against these
  // bytes.
  EXPECT_EQ(sendBytes("GET", targetOf(again.value()["url"]), "").body, ciphertext(200));
  // Another account has its own blobs: the same id is unknown there.
  const Session bob = signup("bob@example.com");
  const Reply theirs = send(
      "POST", "/v1/uploads",
      json{{"blobId", file["blobId"]}, {"encryptedSize", 200}, {"chunkCount", 1}}, bob.accessToken);
  EXPECT_EQ(theirs.value()["status"], "created");
}

// Two uploads of one content race: the second to complete is answered as an open would be
// now ("exists", with the first one's key and a read URL), keeps nothing of its own and
// creates no record; the stored blob stays.
TEST_F(TransferApiE2ETest, CompletingAfterTheSameContentWasStoredAnswersExists) {
  const std::string bytes = ciphertext(300);
  // Opened while the content is not yet stored, so it gets an upload of its own. The complete
  // upload by uploadFile below then overtakes it.
  const auto late = openUpload(bytes).value();
  ASSERT_EQ(sendBytes("PUT", targetOf(late["parts"][0]["url"]), bytes).status, 200);
  const auto first = uploadFile(alice_, alice_.rootFolderId, "first", bytes);

  const Reply refused =
      send("POST", "/v1/uploads/" + late["uploadId"].get<std::string>() + "/complete",
           completeBody("late"), alice_.accessToken);
  // Not an error status: the client gets the same kind of answer as from opening an upload for
  // stored content.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.value()["status"], "exists");
  EXPECT_EQ(refused.value()["blobId"], first["blobId"]);
  // The key must be the one of the first file. The key sent with the late completion does not
  // belong to the bytes that were kept.
  EXPECT_EQ(refused.value()["wrappedFileKey"], first["wrappedFileKey"]);
  EXPECT_FALSE(refused.value().contains("file"));
  const Reply stored = sendBytes("GET", targetOf(refused.value()["url"]), "");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, bytes);
  // The late upload is gone although it produced no file, so it no longer counts as open.
  EXPECT_EQ(send("GET", "/v1/uploads/" + late["uploadId"].get<std::string>(), std::nullopt,
                 alice_.accessToken)
                .status,
            404);
  const auto usage = send("GET", "/v1/account/usage", std::nullopt, alice_.accessToken).value();
  EXPECT_EQ(usage["fileCount"], 1);
}

TEST_F(TransferApiE2ETest, PartsMustFitTheChunkLayout) {
  const std::string bytes = ciphertext(100);
  const auto upload = openUpload(bytes).value();
  const std::string url = targetOf(upload["parts"][0]["url"]);
  const Reply shortPart = sendBytes("PUT", url, bytes.substr(0, 99));
  EXPECT_EQ(shortPart.status, 400);
  EXPECT_EQ(shortPart.code(), "invalid_part_layout");
  // Changes only the part number in the path and keeps the query. Part 2 does not exist in this
  // layout, yet the answer is 403 and not 400, because the signature is checked before the part
  // number.
  const std::string otherPart = url.substr(0, url.find("/1?")) + "/2" + url.substr(url.find("?"));
  EXPECT_EQ(sendBytes("PUT", otherPart, bytes).status, 403);  // the signature names part 1
  // One byte more than the largest chunk gives 413. putPart itself would answer a wrong size with
  // 400, so the body is refused before the handler runs.
  EXPECT_EQ(sendBytes("PUT", url, std::string(kPart + 1, 'x')).status, 413);

  // In order: fewer bytes than the 16 a chunk adds; 100 bytes that need one chunk, not two; one
  // byte too many for a single chunk; exactly one full chunk declared as two; no chunks at all;
  // and 170017 bytes, which fit in one chunk, spread over 10001.
  const std::pair<std::int64_t, std::int64_t> badLayouts[] = {
      {15, 1}, {100, 2}, {10485777, 1}, {10485776, 2}, {100, 0}, {10001 * 17, 10001}};
  for (const auto& [size, chunks] : badLayouts) {
    // The blob id need not match any content here, since the layout is checked before the id is
    // looked up.
    const Reply reply =
        send("POST", "/v1/uploads",
             json{{"blobId", "ab"}, {"encryptedSize", size}, {"chunkCount", chunks}},
             alice_.accessToken);
    EXPECT_EQ(reply.code(), "invalid_part_layout") << size << "/" << chunks;
  }
}

TEST_F(TransferApiE2ETest, PresignedUrlsCheckSignatureAndExpiry) {
  const auto file = uploadFile(alice_, alice_.rootFolderId, "a", ciphertext(64));
  const auto info = send("GET", "/v1/files/" + file["id"].get<std::string>() + "/download",
                         std::nullopt, alice_.accessToken)
                        .value();
  const std::string url = targetOf(info["url"]);
  // Without the query there is neither expiry nor signature, which counts as malformed and not as
  // expired.
  const std::string unsigned_ = url.substr(0, url.find('?'));
  std::string forged = url;
  // The signature ends the URL, so its last character is replaced by one that is sure to differ.
  forged.back() = forged.back() == '0' ? '1' : '0';
  for (const std::string& bad : {unsigned_, forged}) {
    const Reply reply = sendBytes("GET", bad, "");
    EXPECT_EQ(reply.status, 403) << bad;
    EXPECT_EQ(reply.code(), "forbidden");
  }
  advanceClock(3600, alice_);
  // The same URL as before with nothing else changed, so the new answer comes from the time alone.
  // Its code "expired" differs from "forbidden" and tells a client to ask for a new URL.
  const Reply expired = sendBytes("GET", url, "");
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.code(), "expired");
  // The download information hands out a fresh URL.
  const auto fresh = send("GET", "/v1/files/" + file["id"].get<std::string>() + "/download",
                          std::nullopt, alice_.accessToken)
                         .value();
  EXPECT_EQ(sendBytes("GET", targetOf(fresh["url"]), "").body, ciphertext(64));
}

TEST_F(TransferApiE2ETest, UploadsExpireAbortAndBelongToTheirAccount) {
  const std::string uploadId = openUpload(ciphertext(100)).value()["uploadId"];
  const Session bob = signup("bob@example.com");
  // Bob gets 404 and not 403, so the answer does not reveal that the id belongs to someone else.
  EXPECT_EQ(send("GET", "/v1/uploads/" + uploadId, std::nullopt, bob.accessToken).status, 404);
  EXPECT_EQ(
      send("POST", "/v1/uploads/" + uploadId + "/abort", std::nullopt, bob.accessToken).status,
      404);
  // Succeeds only because Bob's attempt above left the upload alone.
  EXPECT_EQ(
      send("POST", "/v1/uploads/" + uploadId + "/abort", std::nullopt, alice_.accessToken).status,
      204);
  EXPECT_EQ(send("GET", "/v1/uploads/" + uploadId, std::nullopt, alice_.accessToken).status, 404);

  const std::string later = openUpload(ciphertext(101)).value()["uploadId"];
  // Lands exactly on the expiry, which already counts as expired because ownedUpload compares with
  // >=.
  advanceClock(86400, alice_);
  const Reply expired = send("GET", "/v1/uploads/" + later, std::nullopt, alice_.accessToken);
  // 410 and not 404: the client learns that the upload existed and ran out of time.
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.code(), "expired");
}

TEST_F(TransferApiE2ETest, QuotaIsEnforced) {
  ASSERT_EQ(
      send("PUT", "/__control/quota", json{{"email", "alice@example.com"}, {"quotaBytes", 150}})
          .status,
      204);
  uploadFile(alice_, alice_.rootFolderId, "fits", ciphertext(100));
  // 100 bytes are stored and 60 more would make 160, over the quota of 150. The refusal comes when
  // the upload is opened, before any part is sent.
  const Reply over = openUpload(ciphertext(60));
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.code(), "quota_exceeded");
  const auto entitlement = send("GET", "/v1/entitlement", std::nullopt, alice_.accessToken).value();
  EXPECT_EQ(entitlement["quotaBytes"], 150);
  EXPECT_EQ(entitlement["usedBytes"], 100);
}

// A server whose data directory the test can look into, and that cannot write a file of more
// than 64 KiB: a larger write fails as it would on a full disk.
class TransferApiDataE2ETest : public TransferApiE2ETest {
 protected:
  static constexpr std::uint64_t kFileSizeLimit = 64 * 1024;

  // The process id keeps test runs that are active at the same time out of each other's
  // directories.
  static std::filesystem::path dataDir() {
    return std::filesystem::temp_directory_path() /
           ("devserver-transfer-data-" + std::to_string(::getpid()));
  }
  static void SetUpTestSuite() {
    // Process ids are reused, so a directory left by an earlier run has to go before the server
    // starts on it.
    std::filesystem::remove_all(dataDir());
    startServer({.arguments = {"--data", dataDir().string()}, .fileSizeLimit = kFileSizeLimit});
  }
  static void TearDownTestSuite() {
    // The base teardown goes first, so that the directory is removed only after it is done with
    // the server.
    DevServerTest::TearDownTestSuite();
    std::filesystem::remove_all(dataDir());
  }

  // Counts files at any depth and skips directories, so an upload's empty directory is no
  // leftover. The iterator throws if the area does not exist, so a missing directory fails the
  // test instead of passing as 0.
  static std::size_t filesIn(const std::string& area) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir() / area)) {
      if (!entry.is_directory()) ++count;
    }
    return count;
  }
};

TEST_F(TransferApiDataE2ETest, AFailedWriteLeavesNoStagedFile) {
  // 66536 bytes are over the limit of 65536 but well within one chunk, so opening succeeds and the
  // failure comes only when the part is written.
  const std::string tooLarge = ciphertext(kFileSizeLimit + 1000);
  const auto upload = openUpload(tooLarge).value();
  const Reply put = sendBytes("PUT", targetOf(upload["parts"][0]["url"]), tooLarge);
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(filesIn("staging"), 0u);
  EXPECT_EQ(filesIn("uploads"), 0u);
  const auto status = send("GET", "/v1/uploads/" + upload["uploadId"].get<std::string>(),
                           std::nullopt, alice_.accessToken);
  // The write failed before the part was recorded, so the upload is still open and the client can
  // send the part again.
  EXPECT_EQ(status.value()["parts"][0]["uploaded"], false);

  // Stays under the limit, which also shows that the server goes on storing files after the failed
  // write.
  const auto file = uploadFile(alice_, alice_.rootFolderId, "small", ciphertext(1000));
  // Thumbnails have their own route with a bearer token, and a failed write there must clean up in
  // the same way.
  const Reply thumbnail =
      sendBytes("PUT", "/v1/files/" + file["id"].get<std::string>() + "/thumbnail", tooLarge,
                {{"Authorization", "Bearer " + alice_.accessToken}});
  EXPECT_EQ(thumbnail.status, 500);
  EXPECT_EQ(filesIn("staging"), 0u);
  EXPECT_EQ(filesIn("thumbnails"), 0u);
}

TEST_F(TransferApiDataE2ETest, PartsOfAnAbandonedUploadGoWhenItExpires) {
  const std::string bytes = ciphertext(1000);
  const auto upload = openUpload(bytes).value();
  ASSERT_EQ(sendBytes("PUT", targetOf(upload["parts"][0]["url"]), bytes).status, 200);
  // Parts lie under uploads, in a directory named by the upload id, each in a file named by its
  // part number.
  const auto parts = dataDir() / "uploads" / upload["uploadId"].get<std::string>();
  ASSERT_TRUE(std::filesystem::exists(parts / "1"));

  advanceClock(86400 - 60, alice_);  // a minute before the upload expires: kept
  const auto kept = openUpload(ciphertext(2000)).value();  // another upload: no effect on it
  EXPECT_TRUE(std::filesystem::exists(parts / "1"));
  // Brings the total to exactly 86400 seconds since the first upload was opened.
  advanceClock(60, alice_);
  // Polled because the removal is not tied to a request: the wait sends none, so the parts have to
  // go without the client coming back.
  EXPECT_TRUE(testing_support::eventually([&] { return !std::filesystem::exists(parts); }));
  // A client that comes back learns that its upload expired.
  const Reply expired = send("GET", "/v1/uploads/" + upload["uploadId"].get<std::string>(),
                             std::nullopt, alice_.accessToken);
  EXPECT_EQ(expired.status, 410);
  // This upload was opened 60 seconds before the first one expired and its time runs from its own
  // start, so it must still be open.
  EXPECT_EQ(send("GET", "/v1/uploads/" + kept["uploadId"].get<std::string>(), std::nullopt,
                 alice_.accessToken)
                .status,
            200);
}

}  // namespace
}  // namespace tw::devserver
