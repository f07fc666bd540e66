/*
 * Checks the Base64, Hex and Percent functions in both directions. Known pairs must match exactly,
 * encoded bytes must decode to what they were, and malformed text must give nullopt. The tests
 * share nothing but the constant vector table.
 */
#include "core/foundation/Encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

// RFC 4648 section 10.
const std::vector<std::tuple<std::string, std::string, std::string>> kVectors = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666f"},
    {"foo", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "666f6f62"},
    {"fooba", "Zm9vYmE=", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "666f6f626172"},
};

TEST(EncodingTest, RFC4648Vectors) {
  for (const auto& [plain, base64, hex] : kVectors) {
    EXPECT_EQ(Base64::encode(bytesOf(plain)), base64);
    EXPECT_EQ(Base64::decodeStrict(base64), bytesOf(plain));
    EXPECT_EQ(Hex::encode(bytesOf(plain)), hex);
    EXPECT_EQ(Hex::decode(hex), bytesOf(plain));
  }
}

TEST(EncodingTest, AllByteValuesRoundTrip) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths run 0, 37, 74 up to 222, leaving 0, 1 or 2 bytes over after groups of three, so
  // each form of padding occurs.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const Bytes slice(all.begin(), all.begin() + static_cast<long>(n));
    EXPECT_EQ(Base64::decodeStrict(Base64::encode(slice)), slice);
    EXPECT_EQ(Hex::decode(Hex::encode(slice)), slice);
  }
  // The bits split into 111110, 111111 and 1111 filled up with two zeros: 62, 63 and 60, which are
  // "+", "/" and "8".
  EXPECT_EQ(Base64::encode({0xfb, 0xff}), "+/8=");
}

TEST(EncodingTest, StrictBase64RefusesEverythingElse) {
  // "Zh==" and "Zm9=" have the right shape but leave one bits over under the padding, so accepting
  // them would give two texts for one value.
  for (const char* text : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Zm8",
                           "Z===", "====", "Zg==Zg==", "Zm9-", "Zm9_", "Zh==", "Zm9=", "Zm=v"}) {
    EXPECT_EQ(Base64::decodeStrict(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(EncodingTest, HexAcceptsBothCasesAndRefusesTheRest) {
  EXPECT_EQ(Hex::decode("ABcd"), (Bytes{0xab, 0xcd}));
  for (const char* text : {"abc", "0g", "0x12", " 12", "1 2", "\xc3\xa9"}) {
    EXPECT_EQ(Hex::decode(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(EncodingTest, PercentEncodingKeepsOnlyUnreservedAndAllowedBytes) {
  EXPECT_EQ(Percent::encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(Percent::encode("/a b/%#?\xc3\xa9", "/"), "/a%20b/%25%23%3F%C3%A9");
  EXPECT_EQ(Percent::encode("a/b"), "a%2Fb");
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(Percent::encode(std::string_view("\0\x7f\xff", 3)), "%00%7F%FF");
}

TEST(EncodingTest, PercentDecodingUndoesEncodingAndRefusesBrokenEscapes) {
  for (const std::string& text :
       std::vector<std::string>{"", "a b/%#?+\xc3\xa9", std::string("\0\x7f\xff", 3)}) {
    EXPECT_EQ(Percent::decode(Percent::encode(text)), text);
  }
  EXPECT_EQ(Percent::decode("a%2bb+c%2F"), "a+b+c/");
  for (const char* broken : {"%", "%2", "a%zz", "%2g"}) {
    EXPECT_EQ(Percent::decode(broken), std::nullopt) << broken;
  }
}

}  // namespace
}  // namespace tw
