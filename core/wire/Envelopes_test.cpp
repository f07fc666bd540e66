/*
 * Checks that each envelope is one named member around its record, that a device patch holds only
 * what is set, and that the error body is read strictly. Failing bodies are listed with the error
 * kind and the path where it is reported: a missing key points at the object that lacks it, a bad
 * value at the value itself.
 */
#include "core/wire/Envelopes.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::expectFailures;
using testing::expectGolden;
using K = JSONDecodingError::Kind;

const char* const kFile =
    R"({"id":"f1","folderId":"d1","metaEnc":"AQID","blobId":"b1","encryptedSize":20,)"
    R"("chunkCount":1,"wrappedFileKey":"+/8=","version":1})";

TEST(EnvelopesTest, EnvelopesCarryTheirOneRecord) {
  EXPECT_TRUE(decodeWire<DevicesResponse>(R"({"devices":[]})").devices.empty());
  const Device device{"v", "Mac", "macos", std::nullopt, std::nullopt, std::nullopt, true};
  // The same device twice shows that the list is kept as sent, without merging duplicates. The
  // three unset members of the device do not appear in the text.
  expectGolden(DevicesResponse{{device, device}},
               R"({"devices":[{"id":"v","name":"Mac","platform":"macos","current":true},)"
               R"({"id":"v","name":"Mac","platform":"macos","current":true}]})");
  expectGolden(DeviceEnvelope{device},
               R"({"device":{"id":"v","name":"Mac","platform":"macos","current":true}})");
  expectGolden(FolderEnvelope{decodeWire<RemoteFolder>(R"({"id":"d"})")},
               R"({"folder":{"id":"d"}})");
  const FileEnvelope file{decodeWire<RemoteFile>(kFile)};
  // Whatever the inner record encodes to must stand unchanged inside the envelope.
  EXPECT_EQ(encodeWire(file), R"({"file":)" + encodeWire(file.file) + "}");
  expectGolden(file, std::string(R"({"file":)") + kFile + "}");

  // The device in the last row lacks its platform, and the path names the element by index,
  // devices[0].
  expectFailures<DevicesResponse>({
      {"{}", K::keyNotFound, ""},
      {R"({"devices":null})", K::valueNotFound, "devices"},
      {R"({"devices":[{"id":"v","name":"n"}]})", K::keyNotFound, "devices[0]"},
  });
  expectFailures<FolderEnvelope>({{R"({"folder":{"parentId":"r"}})", K::keyNotFound, "folder"}});
  expectFailures<FileEnvelope>({{R"({"file":{}})", K::keyNotFound, "file"}});
}

TEST(EnvelopesTest, DevicePatchSendsOnlyWhatIsSet) {
  DevicePatchRequest patch;
  EXPECT_EQ(encodeWire(patch), "{}");
  patch.name = "Studio";
  expectGolden(patch, R"({"name":"Studio"})");
  // A null name does not stop the push token beside it from being read.
  const auto read = decodeWire<DevicePatchRequest>(R"({"name":null,"pushToken":"t"})");
  EXPECT_EQ(read.name, std::nullopt);
  EXPECT_EQ(read.pushToken, "t");
}

TEST(EnvelopesTest, ErrorEnvelope) {
  const auto bare = decodeWire<ErrorEnvelope>(R"({"error":{"code":"not_found"}})");
  EXPECT_EQ(bare.error.code, "not_found");
  EXPECT_EQ(bare.error.message, std::nullopt);
  EXPECT_EQ(bare.error.details, std::nullopt);
  EXPECT_EQ(decodeWire<ErrorEnvelope>(R"({"error":{"code":"x","details":null}})").error.details,
            std::nullopt);
  // The details may be any JSON value, here an array, and the unknown `requestId` beside `error`
  // is ignored.
  const auto full = decodeWire<ErrorEnvelope>(
      R"({"error":{"code":"parts_missing","message":"m","details":[1,2]},"requestId":"q"})");
  EXPECT_EQ(full.error.message, "m");
  EXPECT_EQ(full.error.details, JSONValue::array({JSONValue::number(1), JSONValue::number(2)}));

  // The code must be present and not null, while the message may be missing but must be text when
  // given.
  expectFailures<ErrorEnvelope>({
      {R"({"error":{"message":"m"}})", K::keyNotFound, "error"},
      {R"({"error":{"code":null}})", K::valueNotFound, "error.code"},
      {R"({"error":{"code":"x","message":7}})", K::typeMismatch, "error.message"},
      {R"({"error":null})", K::valueNotFound, "error"},
      {R"({"error":"boom"})", K::typeMismatch, "error"},
      {"{}", K::keyNotFound, ""},
  });
}

}  // namespace
}  // namespace tw
