/*
 * Pins the JSON form of the upload bodies in both directions. Whole records go through
 * expectGolden, which compares the written document with a literal whatever the key order and
 * reads the literal back into an equal value. Broken bodies go through expectFailures, which
 * checks the record name, the kind of error and the key path. Key order is checked separately,
 * through writtenKeys.
 */
#include "core/wire/UploadBodies.h"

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

TEST(UploadBodiesTest, OpeningAndResumingUploads) {
  expectGolden(CreateUploadRequest{"b1", 10485776, 1},
               R"({"blobId":"b1","encryptedSize":10485776,"chunkCount":1})");

  // The decoded body is compared with a record whose other members were left untouched, so a stray
  // value in one of the optionals would fail here.
  const auto exists = decodeWire<CreateUploadResponse>(R"({"status":"exists"})");
  CreateUploadResponse onlyStatus;
  onlyStatus.status = "exists";
  EXPECT_EQ(exists, onlyStatus);
  CreateUploadResponse readable = onlyStatus;
  readable.url = "https://s3.example/blob?X-Sig=a";
  expectGolden(readable, R"({"status":"exists","url":"https://s3.example/blob?X-Sig=a"})");

  const UploadPart part1{1, "https://s3.example/up?partNumber=1&X-Sig=a%2B", std::nullopt};
  const UploadPart part2{2, "https://s3.example/up?partNumber=2", true};
  // The golden text spells the first URL with "\/" and the second with "/", and both must read as
  // the same character. The dates are given without a fraction and written back with ".000Z".
  expectGolden(
      CreateUploadResponse{"created", "b1", "u1", std::vector<UploadPart>{part1, part2},
                           date("2024-01-02T03:04:05Z"), std::nullopt,
                           date("2024-01-03T03:04:05Z")},
      R"({"status":"created","blobId":"b1","uploadId":"u1","parts":[)"
      R"({"partNumber":1,"url":"https:\/\/s3.example\/up?partNumber=1&X-Sig=a%2B"},)"
      R"({"partNumber":2,"url":"https://s3.example/up?partNumber=2","uploaded":true}],)"
      R"("expiresAt":"2024-01-02T03:04:05.000Z","uploadExpiresAt":"2024-01-03T03:04:05.000Z"})");

  // An empty array satisfies the required member; leaving the member out is an error, as the first
  // failure case below shows.
  EXPECT_TRUE(decodeWire<UploadStatusResponse>(R"({"uploadId":"u1","parts":[]})").parts.empty());
  expectGolden(UploadStatusResponse{"u1", {part2}, std::nullopt, std::nullopt, "open"},
               R"({"uploadId":"u1","parts":[{"partNumber":2,)"
               R"("url":"https://s3.example/up?partNumber=2","uploaded":true}],"state":"open"})");
  // A null and an absent member must both read as nullopt, which value_or(false) then treats as
  // still to be put.
  for (const char* uploaded : {R"(,"uploaded":null)", ""}) {
    const auto p = decodeWire<UploadPart>(std::string(R"({"partNumber":1,"url":"http://h/p")") +
                                          uploaded + "}");
    EXPECT_EQ(p.uploaded, std::nullopt);
    EXPECT_FALSE(p.uploaded.value_or(false));
  }

  // A missing key is reported at the object that lacks it, here the root with its empty path. A
  // wrong type or value is reported at the member itself, with array indexes from 0:
  // "parts[1].partNumber" lies in the second part.
  expectFailures<UploadStatusResponse>({
      {R"({"uploadId":"u1"})", K::keyNotFound, ""},
      {R"({"uploadId":"u1","parts":[{"partNumber":1,"url":"http://h/p"},{"partNumber":"2",)"
       R"("url":"http://h/p"}]})",
       K::typeMismatch, "parts[1].partNumber"},
      {R"({"uploadId":"u1","parts":[{"partNumber":1,"url":"ftp://h/p"}]})", K::dataCorrupted,
       "parts[0].url"},
  });
  // The first body fails because its part has no "url"; the absent "uploadId" is optional to the
  // decoder and raises nothing.
  expectFailures<CreateUploadResponse>({
      {R"({"status":"created","parts":[{"partNumber":1}]})", K::keyNotFound, "parts[0]"},
      {R"({"status":"exists","wrappedFileKey":"not base64"})", K::dataCorrupted, "wrappedFileKey"},
      {R"({"status":"exists","url":"file:///etc/passwd"})", K::dataCorrupted, "url"},
  });
}

TEST(UploadBodiesTest, PartAnswersAndCompletion) {
  EXPECT_EQ(decodeWire<PartUploadResponse>("{}"), PartUploadResponse{});
  expectGolden(PartUploadResponse{3, "\"abc\""}, R"({"partNumber":3,"etag":"\"abc\""})");

  CompleteUploadRequest newFile;
  newFile.folderId = "d1";
  newFile.id = "f9";
  newFile.metaEnc = {1};
  newFile.nameBlindIndex = "ab";
  newFile.wrappedFileKey = {2};
  // "AQ==" is the single byte 1 and "Ag==" the single byte 2.
  expectGolden(newFile, R"({"folderId":"d1","id":"f9","metaEnc":"AQ==","nameBlindIndex":"ab",)"
                        R"("wrappedFileKey":"Ag=="})");
  CompleteUploadRequest newVersion = newFile;
  newVersion.id.reset();
  newVersion.fileId = "f1";
  newVersion.baseVersion = 4;
  // The absent "id" must be left out, not written as null, and the remaining keys must keep this
  // order, which expectGolden would not notice.
  EXPECT_EQ(writtenKeys(newVersion), (Keys{"folderId", "fileId", "baseVersion", "metaEnc",
                                           "nameBlindIndex", "wrappedFileKey"}));
}

}  // namespace
}  // namespace tw
