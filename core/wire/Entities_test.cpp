/*
 * Checks the account, device, folder and file records and their enumerations against literal JSON.
 * Full and minimal records are held against golden texts, then hand-written bodies probe what the
 * readers accept, ignore or reject, with the error kind and path for each rejection. The strict
 * records and the lenient account get separate tests because the same bad value fails one and
 * turns absent in the other. The last tests cover enumeration texts, the derived device flags and
 * equality.
 */
#include "core/wire/Entities.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/foundation/TWJSON.h"
#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;
using testing::expectFailures;
using testing::expectGolden;
using K = JSONDecodingError::Kind;

// Sets every field of the record. hasThumbnail is false here to show that a present false is
// written and not dropped like an absent value.
const char* const kFullFile =
    R"({"id":"f1","folderId":"d1","metaEnc":"AQID","nameBlindIndex":"ab12","blobId":"b1",)"
    R"("encryptedSize":9007199254740993,"chunkCount":2,"wrappedFileKey":"+/8=","version":3,)"
    R"("hasThumbnail":false,"createdAt":"2024-01-02T03:04:05.678Z",)"
    R"("updatedAt":"2024-01-02T03:04:06.000Z","deletedAt":"2024-01-03T00:00:00.000Z",)"
    R"("createdByDeviceId":"dev1","seq":42})";

// Builds the record that matches kFullFile, so the two must be changed together. Each call returns
// a new value, which lets tests alter their copy freely.
RemoteFile fullFile() {
  RemoteFile f;
  f.id = "f1";
  f.folderId = "d1";
  f.metaEnc = {1, 2, 3};
  f.nameBlindIndex = "ab12";
  f.blobId = "b1";
  f.encryptedSize = 9007199254740993;  // beyond the integers a double holds exactly
  f.chunkCount = 2;
  // These two bytes encode to "+/8=", which uses both special characters of standard base64 as
  // well as padding. The URL-safe alphabet would give a different text.
  f.wrappedFileKey = {0xfb, 0xff};
  f.version = 3;
  f.hasThumbnail = false;
  f.createdAt = date("2024-01-02T03:04:05.678Z");
  f.updatedAt = date("2024-01-02T03:04:06Z");
  f.deletedAt = date("2024-01-03T00:00:00Z");
  f.createdByDeviceId = "dev1";
  f.seq = 42;
  return f;
}

TEST(EntitiesTest, RecordsWriteAndReadTheirGoldenBodies) {
  expectGolden(fullFile(), kFullFile);

  // Clears every optional field, so the golden text shows exactly the keys that are required.
  RemoteFile minimal = fullFile();
  minimal.nameBlindIndex.reset();
  minimal.hasThumbnail.reset();
  minimal.createdAt = minimal.updatedAt = minimal.deletedAt = std::nullopt;
  minimal.createdByDeviceId.reset();
  minimal.seq.reset();
  expectGolden(minimal,
               R"({"id":"f1","folderId":"d1","metaEnc":"AQID","blobId":"b1",)"
               R"("encryptedSize":9007199254740993,"chunkCount":2,"wrappedFileKey":"+/8=",)"
               R"("version":3})");

  // A root folder has no parent, and with nothing else set its body is the id alone.
  RemoteFolder root;
  root.id = "r1";
  expectGolden(root, R"({"id":"r1"})");
  // deletedAt is the one absent field here, so its key must be missing between updatedAt and seq.
  expectGolden(RemoteFolder{"d1", "r1", Bytes{1, 2, 3}, "cd", date("2024-01-02T03:04:05Z"),
                            date("2024-01-02T03:04:06Z"), std::nullopt, 7},
               R"({"id":"d1","parentId":"r1","metaEnc":"AQID","nameBlindIndex":"cd",)"
               R"("createdAt":"2024-01-02T03:04:05.000Z","updatedAt":"2024-01-02T03:04:06.000Z",)"
               R"("seq":7})");

  expectGolden(Device{"dev1", "Mac", "macos", date("2024-01-02T03:04:05Z"), std::nullopt,
                      std::nullopt, true},
               R"({"id":"dev1","name":"Mac","platform":"macos",)"
               R"("createdAt":"2024-01-02T03:04:05.000Z","current":true})");

  // "myspace" is no known provider, yet it has to survive writing and reading because identities
  // holds raw texts.
  expectGolden(User{"u1", "a@b.c", "r1", "pro", 1099511627776, date("2024-01-02T03:04:05Z"), true,
                    std::vector<std::string>{"apple", "myspace"}},
               R"({"id":"u1","email":"a@b.c","rootFolderId":"r1","plan":"pro",)"
               R"("quotaBytes":1099511627776,"createdAt":"2024-01-02T03:04:05.000Z",)"
               R"("hasPassword":true,"identities":["apple","myspace"]})");
  User bare;
  bare.id = "u1";
  bare.email = "a@b.c";
  bare.rootFolderId = "r1";
  expectGolden(bare, R"({"id":"u1","email":"a@b.c","rootFolderId":"r1"})");
}

// The number 2.0 and the exponent form 1e0 count as integers because their values are whole. Null
// optionals read as absent, and unknownKey is ignored although it holds a nested object.
TEST(EntitiesTest, OptionalNullsAreAbsentAndWholeRealsAreIntegers) {
  const auto file = decodeWire<RemoteFile>(
      R"({"id":"f1","folderId":"d1","metaEnc":"AQID","nameBlindIndex":null,"blobId":"b1",)"
      R"("encryptedSize":2.0,"chunkCount":1e0,"wrappedFileKey":"+/8=","version":3,)"
      R"("hasThumbnail":null,"seq":null,"unknownKey":{"x":[1]},"createdAt":"2024-01-02T04:04:05+01:00"})");
  EXPECT_EQ(file.nameBlindIndex, std::nullopt);
  EXPECT_EQ(file.encryptedSize, 2);
  EXPECT_EQ(file.chunkCount, 1);
  EXPECT_EQ(file.hasThumbnail, std::nullopt);
  // 04:04:05 at offset +01:00 is 03:04:05 in UTC. The original offset is not kept: the date is
  // written back in UTC with milliseconds.
  EXPECT_EQ(file.createdAt, date("2024-01-02T03:04:05Z"));
  // A null that was read as absent is left out on writing, not written as null again.
  const auto keys = testing::writtenKeys(file);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "nameBlindIndex"), 0);
  EXPECT_NE(encodeWire(file).find(R"("createdAt":"2024-01-02T03:04:05.000Z")"), std::string::npos);
}

TEST(EntitiesTest, StrictRecordsFailWithKindAndPath) {
  // Head and tail hold five of the eight required fields. Each case supplies metaEnc,
  // encryptedSize and version between them, so the fault under test is the only one in the body.
  const std::string head = R"({"id":"f1","folderId":"d1",)";
  const std::string tail = R"("blobId":"b1","chunkCount":1,"wrappedFileKey":"AQID")";
  // A null required field reports its own path, while a missing one reports the enclosing object,
  // here the empty root path. A value of the right JSON type but unusable content (2.5 for an
  // integer, unpadded "AQI", a date without a time) is dataCorrupted; another JSON type is
  // typeMismatch. The two integers lie one step outside the 64-bit range: the one above the
  // maximum is reported at its field, the one below the minimum at the root.
  expectFailures<RemoteFile>({
      {head + R"("metaEnc":null,"encryptedSize":1,"version":1,)" + tail + "}", K::valueNotFound,
       "metaEnc"},
      {head + R"("encryptedSize":1,"version":1,)" + tail + "}", K::keyNotFound, ""},
      {head + R"("metaEnc":"AQID","encryptedSize":1,"version":2.5,)" + tail + "}", K::dataCorrupted,
       "version"},
      {head + R"("metaEnc":"AQID","encryptedSize":"12","version":1,)" + tail + "}", K::typeMismatch,
       "encryptedSize"},
      {head + R"("metaEnc":"AQID","encryptedSize":9223372036854775808,"version":1,)" + tail + "}",
       K::dataCorrupted, "encryptedSize"},
      {head + R"("metaEnc":"AQID","encryptedSize":-9223372036854775809,"version":1,)" + tail + "}",
       K::dataCorrupted, ""},
      {head + R"("metaEnc":"AQI","encryptedSize":1,"version":1,)" + tail + "}", K::dataCorrupted,
       "metaEnc"},
      {head + R"("metaEnc":"AQID","encryptedSize":1,"version":1,"hasThumbnail":1,)" + tail + "}",
       K::typeMismatch, "hasThumbnail"},
      {head + R"("metaEnc":"AQID","encryptedSize":1,"version":1,"createdAt":"2024-01-02",)" + tail +
           "}",
       K::dataCorrupted, "createdAt"},
      {head + R"("metaEnc":"AQID","encryptedSize":1,"version":1,"seq":true,)" + tail + "}",
       K::typeMismatch, "seq"},
      {"[]", K::typeMismatch, ""},
  });
  // Although metaEnc is optional for a folder, a number in its place still fails the body.
  expectFailures<RemoteFolder>({
      {R"({"parentId":"r1"})", K::keyNotFound, ""},
      {R"({"id":"d1","metaEnc":7})", K::typeMismatch, "metaEnc"},
  });
  expectFailures<Device>({
      {R"({"id":"d","name":"n"})", K::keyNotFound, ""},
      {R"({"id":"d","name":"n","platform":"macos","current":"true"})", K::typeMismatch, "current"},
  });
}

// Each optional field has an unusable value, and the body still decodes. In identities only the
// direct strings stay; the "apple" inside the nested array is not pulled out.
TEST(EntitiesTest, UserReadsLeniently) {
  const auto user = decodeWire<User>(
      R"({"id":"u1","email":"a@b.c","rootFolderId":"r1","plan":5,"quotaBytes":1.5,)"
      R"("createdAt":"yesterday","hasPassword":"yes","identities":["google",{"x":1},"myspace",)"
      R"(null,7,["apple"]]})");
  EXPECT_EQ(user.plan, std::nullopt);
  EXPECT_EQ(user.quotaBytes, std::nullopt);
  EXPECT_EQ(user.createdAt, std::nullopt);
  EXPECT_EQ(user.hasPassword, std::nullopt);
  EXPECT_EQ(user.identities, (std::vector<std::string>{"google", "myspace"}));
  EXPECT_EQ(user.linkedProviders(), std::vector<SSOProvider>{SSOProvider::google});
  // Two identity texts count, known or not. The text "yes" was not read as a password flag, so it
  // adds nothing until the copy below sets true, which makes 3.
  EXPECT_EQ(user.signInMethodCount(), 2);
  User withPassword = user;
  withPassword.hasPassword = true;
  EXPECT_EQ(withPassword.signInMethodCount(), 3);

  struct Case {
    std::string identities;
    std::optional<std::vector<std::string>> expected;
  };
  // The first three inputs are not arrays and give absent identities. "[1,true]" is an array
  // without strings and gives an empty list instead.
  const std::vector<Case> cases = {
      {R"("google")", std::nullopt},
      {"null", std::nullopt},
      {R"({"0":"google"})", std::nullopt},
      {"[1,true]", std::vector<std::string>{}},
      {R"(["Google","google","google"])", std::vector<std::string>{"Google", "google", "google"}},
  };
  for (const auto& c : cases) {
    const auto u = decodeWire<User>(R"({"id":"u","email":"e","rootFolderId":"r","identities":)" +
                                    c.identities + R"(,"hasPassword":true})");
    EXPECT_EQ(u.identities, c.expected) << c.identities;
    // The 1 stands for the password set in each body. Absent and empty identities both leave the
    // count at 1, and the three texts of the last case raise it to 4.
    EXPECT_EQ(u.signInMethodCount(),
              1 + static_cast<std::int64_t>(c.expected ? c.expected->size() : 0))
        << c.identities;
  }
  const auto repeated = decodeWire<User>(R"({"id":"u","email":"e","rootFolderId":"r",)"
                                         R"("identities":["Google","google","google"]})");
  // "Google" with a capital is not a raw text and is skipped, while the repeated "google" is kept
  // twice. The count below is still 3 because it takes every text.
  EXPECT_EQ(repeated.linkedProviders(),
            (std::vector<SSOProvider>{SSOProvider::google, SSOProvider::google}));
  EXPECT_EQ(repeated.signInMethodCount(), 3);
  EXPECT_EQ(User{}.signInMethodCount(), 0);

  // Leniency stops at the three required fields and at the body itself, which must be an object.
  expectFailures<User>({
      {R"({"id":"u","email":"e"})", K::keyNotFound, ""},
      {R"({"id":"u","email":"e","rootFolderId":null})", K::valueNotFound, "rootFolderId"},
      {R"({"id":1,"email":"e","rootFolderId":"r"})", K::typeMismatch, "id"},
      {R"("u1")", K::typeMismatch, ""},
  });
}

// Raw texts match by exact case and in full. Looking up an unknown text gives nullopt, whereas
// decoding one from JSON throws, as do a number and null.
TEST(EntitiesTest, EnumerationsAreStrictRawTexts) {
  EXPECT_EQ(allCases<Platform>(),
            (std::vector<Platform>{Platform::macos, Platform::ios, Platform::web}));
  EXPECT_EQ(kCurrentPlatform, Platform::macos);
  EXPECT_EQ(rawText(Platform::ios), "ios");
  EXPECT_EQ(fromRawText<Platform>("windows"), std::nullopt);
  EXPECT_EQ(TWJSON::decode<Platform>(R"("web")"), Platform::web);
  for (const char* text : {R"("windows")", R"("Macos")", R"("")", "1", "null"}) {
    EXPECT_THROW(TWJSON::decode<Platform>(text), JSONDecodingError) << text;
  }

  EXPECT_EQ(allCases<SSOProvider>(),
            (std::vector<SSOProvider>{SSOProvider::apple, SSOProvider::google}));
  EXPECT_EQ(rawText(SSOProvider::google), "google");
  EXPECT_EQ(displayName(SSOProvider::apple), "Apple");
  EXPECT_EQ(displayName(SSOProvider::google), "Google");
  // The display name is not accepted in place of the raw text "apple".
  EXPECT_EQ(fromRawText<SSOProvider>("Apple"), std::nullopt);
}

// The platform is plain text here, so "windows" is kept even though it is no Platform value. The
// flags treat absent fields as false.
TEST(EntitiesTest, DeviceKeepsAnyPlatformTextAndDerivesItsFlags) {
  const auto device = decodeWire<Device>(R"({"id":"d","name":"n","platform":"windows"})");
  EXPECT_EQ(device.platform, "windows");
  EXPECT_FALSE(device.isCurrent());
  EXPECT_FALSE(device.isRevoked());
  EXPECT_FALSE(
      decodeWire<Device>(R"({"id":"d","name":"n","platform":"ios","current":false})").isCurrent());
  // The two flags are independent: one device can be both current and revoked.
  const auto revoked = decodeWire<Device>(
      R"({"id":"d","name":"n","platform":"ios","current":true,"revokedAt":"2024-01-02T03:04:05Z"})");
  EXPECT_TRUE(revoked.isCurrent());
  EXPECT_TRUE(revoked.isRevoked());
}

TEST(EntitiesTest, EqualityComparesEveryField) {
  const RemoteFile file = fullFile();
  RemoteFile otherSeq = file;
  otherSeq.seq = 43;
  EXPECT_NE(file, otherSeq);
  // fullFile() holds false and this copy holds nothing. Both count as having no thumbnail, but the
  // records must compare as different.
  RemoteFile absentThumbnail = file;
  absentThumbnail.hasThumbnail.reset();
  EXPECT_NE(file, absentThumbnail);
  EXPECT_EQ(file, fullFile());
}

}  // namespace
}  // namespace tw
