/*
 * Pins down the values the transfer queue stores and judges by: upload and download jobs, the
 * origin they carry, the file stat they compare, the queue's counters and the handling of errors.
 * The job tests build a value, encode it to JSON, decode it and compare, with exact texts where
 * stored rows depend on them. The failure tests feed exceptions to classify and work out
 * retryDelay with fixed random draws. The stat test makes its own temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "core/api/APIError.h"
#include "core/api/APIErrorInfo.h"
#include "core/foundation/TWJSON.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferFailure.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/TransferQueueErrors.h"
#include "core/transfer/TransferQueueStats.h"
#include "core/transfer/UploadJob.h"
#include "core/transfer/testing/TransferTestSupport.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

using testing_support::FixedRandom;

// The fixed values here reappear in the expected JSON texts below, so changing one means changing
// those as well.
UploadJob newUpload(std::string name, TransferOrigin origin = TransferOrigin::manual()) {
  return UploadJob(UploadRequest{.sourcePath = "/src/a.txt",
                                 .deleteSourceWhenDone = true,
                                 .folderId = "folder-1",
                                 .name = std::move(name),
                                 .clientFileId = "client-1",
                                 .origin = std::move(origin)});
}

TEST(UploadJobTest, SanitisesTheNameOnlyWhenBuilt) {
  // White space is trimmed at both ends only, a Unicode line separator included, and a name with
  // nothing left becomes "Untitled". A slash becomes U+2215, a look-alike that does not separate
  // path components; leading dots stay.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"report.pdf", "report.pdf"},
      {"  report .pdf \n", "report .pdf"},
      {" \n\t \u2028", "Untitled"},
      {"", "Untitled"},
      {"a/b/c.txt", "a\u2215b\u2215c.txt"},
      {"/", "\u2215"},
      {"..hidden", "..hidden"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(newUpload(given).name, expected) << given;
  }
  // Decoding must keep a stored name as it is, so the untidy name is put straight into the JSON,
  // past the clean-up done for new jobs.
  auto json = newUpload("x").toJSON();
  json["name"] = "  a/b  ";
  EXPECT_EQ(JSONReader(json).as<UploadJob>().name, "  a/b  ");
}

TEST(UploadJobTest, NewJobEncodesOnlyWhatItHas) {
  const auto job = newUpload("a.txt", TransferOrigin::sync("r1", "docs/a.txt"));
  EXPECT_EQ(job.nameAttempt, 1);
  EXPECT_FALSE(job.isConflictCopy);
  // The text is compared, so key order counts too. Optional fields that are not set leave no key
  // at all, rather than a null, and slashes are written as \/.
  EXPECT_EQ(TWJSON::encode(job),
            R"({"sourcePath":"\/src\/a.txt","deleteSourceWhenDone":true,"folderId":"folder-1",)"
            R"("name":"a.txt","clientFileId":"client-1","origin":{"sync":{"rootId":"r1",)"
            R"("relPath":"docs\/a.txt"}},"requiresUnmetered":false,"nameAttempt":1,)"
            R"("isConflictCopy":false})");
}

// A job with every field set, as one that ran for a while holds.
UploadJob jobWithEveryField() {
  auto job = newUpload("a.txt", TransferOrigin::note("d1"));
  job.mime = "text/plain";
  job.mtime = Date{1'700'000'000.25};
  job.fileId = "f1";
  job.baseVersion = 4;
  job.requiresUnmetered = true;
  job.quickSend = QuickSendFileRequest{"device-2"};
  // The inode is 2^64 - 1, the largest unsigned 64-bit value, which neither a signed 64-bit
  // integer nor a double can hold. The mtime has more digits than a double keeps near 1.7e9, where
  // neighbours lie about 2.4e-7 apart, so it is written as 1700000000.1234567.
  job.sourceStat = LocalStat{5, 1'700'000'000.123456789, 18446744073709551615ULL, false};
  job.sha256 = "ab";
  job.plainSize = 5;
  job.wrappedFileKey = Bytes{0, 1, 2, 255};
  job.uploadId = "u1";
  job.blobId = "b1";
  job.nameAttempt = 3;
  job.isConflictCopy = true;
  job.originalName = "orig.txt";
  return job;
}

TEST(UploadJobTest, EveryFieldRoundTrips) {
  const auto job = jobWithEveryField();
  EXPECT_EQ(TWJSON::decode<UploadJob>(TWJSON::encode(job)), job);
  // Base64 of the bytes 0, 1, 2, 255 is AAEC/w==, and the writer escapes its slash.
  EXPECT_EQ(TWJSON::encode(job).find("\"wrappedFileKey\":\"AAEC\\/w==\"") != std::string::npos,
            true);
}

// Queued rows outlive the code that wrote them: a stored payload reads back as the job it was,
// and writing that job back gives the same bytes.
TEST(UploadJobTest, StoredPayloadReadsAndWritesBackUnchanged) {
  const std::string stored =
      R"({"sourcePath":"\/src\/a.txt","deleteSourceWhenDone":true,"folderId":"folder-1",)"
      R"("name":"a.txt","mime":"text\/plain","mtime":"2023-11-14T22:13:20.250Z","fileId":"f1",)"
      R"("baseVersion":4,"clientFileId":"client-1","origin":{"note":{"draftId":"d1"}},)"
      R"("requiresUnmetered":true,"quickSend":{"toDeviceId":"device-2"},)"
      R"("sourceStat":{"size":5,"mtime":1700000000.1234567,"inode":18446744073709551615,)"
      R"("isDirectory":false},"sha256":"ab","plainSize":5,"wrappedFileKey":"AAEC\/w==",)"
      R"("uploadId":"u1","blobId":"b1","nameAttempt":3,"isConflictCopy":true,)"
      R"("originalName":"orig.txt"})";
  const auto job = TWJSON::decode<UploadJob>(stored);
  EXPECT_EQ(job, jobWithEveryField());
  EXPECT_EQ(TWJSON::encode(job), stored);
}

TEST(UploadJobTest, DecodingRules) {
  // The shared part lacks nameAttempt and isConflictCopy. The first text below adds only the
  // latter, the second only the former, and both must be refused: neither field has a default when
  // decoding.
  const std::string base =
      R"("sourcePath":"/s","deleteSourceWhenDone":false,"folderId":"f","name":"n",)"
      R"("clientFileId":"c","origin":{"manual":{}},"requiresUnmetered":false)";
  EXPECT_THROW(TWJSON::decode<UploadJob>("{" + base + R"(,"isConflictCopy":false})"),
               JSONDecodingError);
  EXPECT_THROW(TWJSON::decode<UploadJob>("{" + base + R"(,"nameAttempt":1})"), JSONDecodingError);
  // A null reads as a missing optional field, and an unknown key is skipped.
  const auto job = TWJSON::decode<UploadJob>(
      "{" + base + R"(,"nameAttempt":2,"isConflictCopy":false,"mime":null,"extra":[1]})");
  EXPECT_EQ(job.mime, std::nullopt);
  EXPECT_EQ(job.nameAttempt, 2);
  try {
    TWJSON::decode<UploadJob>("{" + base +
                              R"(,"nameAttempt":1,"isConflictCopy":false,"mtime":"yesterday"})");
    FAIL() << "a bad date decoded";
  } catch (const JSONDecodingError& e) {
    EXPECT_NE(std::string(e.what()).find("yesterday"), std::string::npos) << e.what();
  }
}

TEST(DownloadJobTest, RoundTripAndCollisionTexts) {
  DownloadJob job("f1", "/dst/a.txt", TransferOrigin::camera("X"), LocalStat{1, 2.5, 3, false},
                  DownloadJob::Collision::overwrite);
  EXPECT_EQ(job.tempPath, std::nullopt);
  job.tempPath = "/dst/.tarnwell-1.partial";
  job.version = 7;
  const auto text = TWJSON::encode(job);
  EXPECT_NE(text.find(R"("collision":"overwrite")"), std::string::npos);
  EXPECT_EQ(TWJSON::decode<DownloadJob>(text), job);
  // Enum texts are matched with their case, so "Overwrite" is refused.
  const std::string wrongCase =
      R"({"fileId":"f","destinationPath":"/d","origin":{"manual":{}},"collision":"Overwrite"})";
  EXPECT_THROW(TWJSON::decode<DownloadJob>(wrongCase), JSONDecodingError);
  EXPECT_EQ(fromRawText<DownloadJob::Collision>("conflictCopy"),
            DownloadJob::Collision::conflictCopy);
}

TEST(TransferOriginTest, DedupeKeysAndJSON) {
  struct Case {
    TransferOrigin origin;
    std::optional<std::string> key;
    std::string json;
  };
  // Only sync and camera origins have a dedupe key, made of the case name and its values joined by
  // colons. The others give none, a note included although it carries an id. Cases without values
  // still encode an empty object, since the key alone names the case.
  const std::vector<Case> cases{
      {TransferOrigin::sync("r1", "a/b.txt"), "sync:r1:a/b.txt",
       R"({"sync":{"rootId":"r1","relPath":"a\/b.txt"}})"},
      {TransferOrigin::manual(), std::nullopt, R"({"manual":{}})"},
      {TransferOrigin::camera("X"), "camera:X", R"({"camera":{"assetId":"X"}})"},
      {TransferOrigin::shareExtension(), std::nullopt, R"({"shareExtension":{}})"},
      {TransferOrigin::pinned(), std::nullopt, R"({"pinned":{}})"},
      {TransferOrigin::preview(), std::nullopt, R"({"preview":{}})"},
      {TransferOrigin::fileProvider(), std::nullopt, R"({"fileProvider":{}})"},
      {TransferOrigin::note("d"), std::nullopt, R"({"note":{"draftId":"d"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.origin.dedupeKey(), c.key) << c.json;
    EXPECT_EQ(TWJSON::encode(c.origin), c.json);
    EXPECT_EQ(TWJSON::decode<TransferOrigin>(c.json), c.origin);
    EXPECT_EQ(std::hash<TransferOrigin>{}(TWJSON::decode<TransferOrigin>(c.json)),
              std::hash<TransferOrigin>{}(c.origin));
  }
  EXPECT_NE(TransferOrigin::sync("a", "b"), TransferOrigin::sync("a", "c"));
  EXPECT_NE(TransferOrigin::note("a"), TransferOrigin::camera("a"));
}

TEST(TransferOriginTest, ReadingNeedsExactlyOneCase) {
  // Refused are two known cases at once, none, an unknown one, a value or a whole that is no
  // object, a missing field and a field of the wrong type.
  for (const std::string bad :
       {R"({"manual":{},"pinned":{}})", R"({})", R"({"other":{}})", R"({"manual":true})", R"([])",
        R"({"sync":{"rootId":"r"}})", R"({"camera":{"assetId":1}})"}) {
    EXPECT_THROW(TWJSON::decode<TransferOrigin>(bad), JSONDecodingError) << bad;
  }
  try {
    TWJSON::decode<TransferOrigin>(R"({"manual":{},"pinned":{}})");
  } catch (const JSONDecodingError& e) {
    EXPECT_EQ(e.kind(), JSONDecodingError::Kind::typeMismatch);
    EXPECT_EQ(e.debugDescription(), "Invalid number of keys found, expected one.");
  }
  // Unknown keys do not count towards the one case, whether beside it or inside it, so this still
  // reads as manual.
  EXPECT_EQ(TWJSON::decode<TransferOrigin>(R"({"manual":{"x":1},"extra":2})"),
            TransferOrigin::manual());
}

TEST(LocalStatTest, SameContentAndStatOfPaths) {
  // Content counts as the same when the sizes are equal and the times lie less than a millisecond
  // apart: 0.0009 s passes, 0.001 s does not. Inode and directory flag have no say, and swapping
  // the two sides changes nothing.
  const LocalStat a{10, 100.0000, 1, false};
  EXPECT_TRUE(a.sameContent({10, 100.0009, 2, true}));
  EXPECT_TRUE((LocalStat{10, 100.0009, 2, true}).sameContent(a));
  EXPECT_FALSE((LocalStat{10, 100.000, 1, false}).sameContent({10, 100.001, 1, false}));
  EXPECT_FALSE(a.sameContent({11, 100.0, 1, false}));

  const auto dir =
      std::filesystem::temp_directory_path() /
      ("tw-stat-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir / "sub");
  // The temporary stream is destroyed at the end of the statement, which writes its five bytes out
  // before the file is looked at.
  std::ofstream(dir / "f") << "12345";
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
  EXPECT_EQ(LocalStat::of(dir / "missing"), std::nullopt);
  const auto file = LocalStat::of(dir / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5);
  EXPECT_FALSE(file->isDirectory);
  EXPECT_TRUE(LocalStat::of(dir / "sub")->isDirectory);
  // A link is judged as itself and not followed, so one that points at a directory is no
  // directory.
  EXPECT_FALSE(LocalStat::of(dir / "link")->isDirectory);
  std::filesystem::remove_all(dir);

  // 0.0 and -0.0 compare equal although their bits differ, so a hash over the raw bits would break
  // the rule that equal values hash alike.
  EXPECT_EQ(std::hash<LocalStat>{}({1, 0.0, 2, false}),
            std::hash<LocalStat>{}({1, -0.0, 2, false}));
  // The inode is unsigned, so -1 is refused and not wrapped around to 2^64 - 1.
  EXPECT_THROW(
      TWJSON::decode<LocalStat>(R"({"size":1,"mtime":1.5,"inode":-1,"isDirectory":false})"),
      JSONDecodingError);
  EXPECT_THROW(TWJSON::decode<LocalStat>(R"({"size":1,"mtime":1.5,"isDirectory":false})"),
               JSONDecodingError);
}

TEST(TransferQueueStatsTest, FailedAndPausedRowsAreIdle) {
  TransferQueueStats stats;
  EXPECT_TRUE(stats.isIdle());
  stats.failed = 2;
  stats.paused = 1;
  EXPECT_TRUE(stats.isIdle());
  stats.running = 1;
  EXPECT_FALSE(stats.isIdle());
}

TEST(TransferFailureTest, Classification) {
  using K = TransferFailure::Kind;
  struct Case {
    std::exception_ptr error;
    K kind;
  };
  // The queue's own exceptions and the crypto errors have handlers of their own, while other
  // standard exceptions are judged by their API error. Server errors are retried from 500 on, so
  // 503 is and 499 is not. runtime_error and filesystem_error count as local trouble and are
  // retried, and 42, which is no std::exception, reaches the last handler, where the kind is
  // retry.
  const std::vector<Case> cases{
      {std::make_exception_ptr(CancellationError()), K::cancelled},
      {std::make_exception_ptr(TransferDropReason("gone")), K::drop},
      {std::make_exception_ptr(TransferPermanentFailure("no")), K::fail},
      {std::make_exception_ptr(TransferRetryLater(5)), K::retry},
      {std::make_exception_ptr(TWCryptoError::fileChangedDuringRead()), K::retry},
      {std::make_exception_ptr(TWCryptoError::authenticationFailed()), K::fail},
      {std::make_exception_ptr(TWCryptoError::hashMismatch("a", "b")), K::fail},
      {std::make_exception_ptr(TWCryptoError::sizeMismatch()), K::fail},
      {std::make_exception_ptr(TWCryptoError::invalidChunkIndex()), K::fail},
      {std::make_exception_ptr(TWCryptoError::invalidKeyLength(16)), K::fail},
      {std::make_exception_ptr(TWCryptoError::unsupportedVersion(2)), K::fail},
      {std::make_exception_ptr(TWCryptoError::malformedSealed()), K::fail},
      {std::make_exception_ptr(
           JSONDecodingError(JSONDecodingError::Kind::keyNotFound, "name", "missing")),
       K::fail},
      {std::make_exception_ptr(APIError::server(503, "unavailable", std::nullopt)), K::retry},
      {std::make_exception_ptr(APIError::server(499, "odd", std::nullopt)), K::fail},
      {std::make_exception_ptr(APIError::rateLimited(std::nullopt)), K::retry},
      {std::make_exception_ptr(APIError::transport("lost", true)), K::retry},
      {std::make_exception_ptr(APIError::transport("bad url", false)), K::fail},
      {std::make_exception_ptr(APIError::notFound()), K::fail},
      {std::make_exception_ptr(APIError::decoding("bad")), K::fail},
      {std::make_exception_ptr(APIError::quotaExceeded()), K::fail},
      {std::make_exception_ptr(APIError::cancelled()), K::cancelled},
      {std::make_exception_ptr(APIErrorInfo(APIError::badRequest("no"), 400, "bad_request",
                                            std::nullopt, std::nullopt)),
       K::fail},
      {std::make_exception_ptr(std::runtime_error("disk busy")), K::retry},
      {std::make_exception_ptr(
           std::filesystem::filesystem_error("read", std::make_error_code(std::errc::io_error))),
       K::retry},
      {std::make_exception_ptr(42), K::retry},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(TransferFailure::classify(cases[i].error).kind, cases[i].kind) << "case " << i;
  }
  EXPECT_EQ(TransferFailure::classify(std::make_exception_ptr(TransferPermanentFailure("no")))
                .description,
            "no");
  EXPECT_EQ(TransferFailure::classify(std::make_exception_ptr(TransferRetryLater(1.5))).exactDelay,
            1.5);
}

TEST(TransferFailureTest, BackOffPerAttempt) {
  // attempts -> (shortest, longest) delay
  const std::vector<std::tuple<std::int64_t, double, double>> cases{
      {1, 2.8, 4},    {2, 5.6, 8},     {3, 11.2, 16}, {4, 22.4, 32}, {5, 44.8, 64},
      {6, 89.6, 128}, {7, 179.2, 256}, {8, 210, 300}, {9, 210, 300}, {1000, 210, 300},
  };
  // low and high pin the random factor to its ends, 0.7 and 1.0. After 3 failures the base is 2 *
  // 2^3 = 16, giving 11.2 to 16; after 8, 2 * 2^8 = 512 is capped at 300, giving 210 to 300. The
  // same holds for 1000 failures, as the exponent stops at 8.
  FixedRandom low(0), high(1);
  const TransferFailure retry;
  for (const auto& [attempts, shortest, longest] : cases) {
    EXPECT_NEAR(retry.retryDelay(attempts, low), shortest, 1e-9) << attempts;
    EXPECT_DOUBLE_EQ(retry.retryDelay(attempts, high), longest) << attempts;
    const double drawn = retry.retryDelay(attempts, *SystemRandomSource::shared());
    EXPECT_GE(drawn, shortest - 1e-9);
    EXPECT_LE(drawn, longest);
  }
}

TEST(TransferFailureTest, ServerWaitsAndExactDelaysAreBounded) {
  FixedRandom high(1);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> serverRetryAfter;
    std::optional<double> exactDelay;
    double expected;  // after the first failure, whose back-off is 4 s
  };
  // A server wait replaces the 4 s only when it is not shorter (600 does, 1 and -5 do not), an
  // exact delay replaces either, even 600 by 1, and both stop at 86400. A negative exact delay
  // becomes 0, and NaN in either field leaves the 4 s in place.
  const std::vector<Case> cases{
      {600, std::nullopt, 600},   {1, std::nullopt, 4},        {4, std::nullopt, 4},
      {1e9, std::nullopt, 86400}, {inf, std::nullopt, 86400},  {nan, std::nullopt, 4},
      {-5, std::nullopt, 4},      {std::nullopt, 1, 1},        {600, 1, 1},
      {std::nullopt, 0, 0},       {std::nullopt, -3, 0},       {std::nullopt, inf, 86400},
      {std::nullopt, nan, 4},     {std::nullopt, 1e12, 86400},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TransferFailure failure;
    failure.serverRetryAfter = cases[i].serverRetryAfter;
    failure.exactDelay = cases[i].exactDelay;
    EXPECT_DOUBLE_EQ(failure.retryDelay(1, high), cases[i].expected) << "case " << i;
  }
}

}  // namespace
}  // namespace tw
