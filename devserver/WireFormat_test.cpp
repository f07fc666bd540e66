/*
 * Checks the wire formats against fixed texts rather than only against each other, so that an
 * encoder and a decoder sharing a mistake cannot pass. Much of it is malformed input, which has to
 * come back as nullopt or false.
 */
#include "devserver/WireFormat.h"

#include <gtest/gtest.h>

namespace tw::devserver::wire {
namespace {

// The lengths 0 to 6 pass through each possible remainder of a three-byte group twice or more.
TEST(WireFormatTest, Base64MatchesRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), std::string(plain));
  }
}

TEST(WireFormatTest, Base64DecodingIsStrict) {
  // The causes differ: a length that is not a multiple of 4, nonzero pad bits in "Zh==", a
  // base64url character in "Zm-v", and nothing but padding.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm9=v", "Zh==", "Zm-v", "Zm9vYg===", "===="}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(WireFormatTest, Base64UrlIsUnpaddedWithUrlAlphabet) {
  // These bits split into 62, 63, 63, 62, the two values for which the alphabets differ.
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(base64UrlEncode(bytes), "-__-");
  EXPECT_EQ(base64UrlEncode("f"), "Zg");
  EXPECT_EQ(base64UrlDecode("-__-"), bytes);
  EXPECT_EQ(base64UrlDecode("Zg=="), std::nullopt);
  EXPECT_EQ(base64UrlDecode("+/"), std::nullopt);
}

TEST(WireFormatTest, DatesRoundTripWithMilliseconds) {
  // Covers the epoch, a leap day in a century year, a negative time and the last millisecond of a
  // century.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400123, "2000-02-29T00:00:00.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {4102444799999, "2099-12-31T23:59:59.999Z"},
  };
  for (const auto& [millis, text] : cases) {
    EXPECT_EQ(formatDate(millis), text);
    EXPECT_EQ(parseDate(text), millis);
  }
}

TEST(WireFormatTest, DatesParseOtherIsoForms) {
  EXPECT_EQ(parseDate("1970-01-01T00:00:01Z"), 1000);
  EXPECT_EQ(parseDate("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(parseDate("1970-01-01T00:00:00.0005Z"), 1);  // rounded to the millisecond
  // Among these, 2001-02-29 fails for want of a leap year, and the second text for want of a zone.
  for (const char* bad :
       {"1970-01-01", "1970-01-01T00:00:00", "1970-13-01T00:00:00Z", "2001-02-29T00:00:00Z",
        "1970-01-01T00:00:00.Z", "1970-01-01T00:00:00Zjunk", "1970-01-01 00:00:00Z"}) {
    EXPECT_EQ(parseDate(bad), std::nullopt) << bad;
  }
}

TEST(WireFormatTest, IdsAndHex) {
  EXPECT_TRUE(isUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(isUuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(isUuid("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(isUuid("../../etc/passwd-0000-0000-0000000000"));
  EXPECT_TRUE(isLowerHex("d40bb10b00"));
  EXPECT_FALSE(isLowerHex(""));
  EXPECT_FALSE(isLowerHex("ABCD"));
  // A small byte keeps its leading zero, and one above 0x7f checks that sign extension does no
  // harm.
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
}

TEST(WireFormatTest, PercentDecoding) {
  EXPECT_EQ(percentDecode("a%2Bb%2Fc", false), "a+b/c");
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  // In a path segment a plus is an ordinary character.
  EXPECT_EQ(percentDecode("a+b", false), "a+b");
  EXPECT_EQ(percentDecode("%zz", false), std::nullopt);
  EXPECT_EQ(percentDecode("%2", false), std::nullopt);
}

}  // namespace
}  // namespace tw::devserver::wire
