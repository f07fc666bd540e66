/*
 * Checks the base64 and hex readers and writers against known pairs and against texts that must be
 * refused. The tables give a text with its expected plain form, where nullopt stands for refusal.
 * The two base64 readers have separate tables because they differ in what padding and which
 * alphabet they take.
 */
#include "crypto/B64.h"

#include <gtest/gtest.h>

#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

TEST(B64Test, RFC4648Section10) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Each pair is run through both alphabets. The URL form is the standard one with its "="
  // removed, and decodeURL must read it with and without them.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(B64::encode(bytesOf(plain)), encoded);
    EXPECT_EQ(toBytes(B64::decode(encoded)), bytesOf(plain));
    std::string url = encoded;
    std::erase(url, '=');
    EXPECT_EQ(B64::encodeURL(bytesOf(plain)), url);
    EXPECT_EQ(base64URLString(bytesOf(plain)), url);
    EXPECT_EQ(toBytes(B64::decodeURL(url)), bytesOf(plain));
    EXPECT_EQ(toBytes(B64::decodeURL(encoded)), bytesOf(plain));
  }
}

TEST(B64Test, AlphabetsDiffer) {
  // In groups of 6 bits these bytes are 62, 63, 62, 63, the two values for which the alphabets
  // have different characters.
  const Bytes bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(B64::encode(bytes), "+/+/");
  EXPECT_EQ(B64::encodeURL(bytes), "-_-_");
  EXPECT_EQ(toBytes(B64::decodeURL("-_-_")), bytes);
  EXPECT_EQ(toBytes(B64::decodeURL("+/+/")), bytes);
  // The standard reader does not translate the URL alphabet, while decodeURL above accepts both.
  EXPECT_THROW(B64::decode("-_-_"), TWCryptoError);
}

TEST(B64Test, LenientStandardDecoding) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Zm9vYg==", "foob"},         {"Zm9vYg", "foob"},  // unpadded, length % 4 == 2
      {"Zm9vYmE", "fooba"},                              // unpadded, length % 4 == 3
      {"Zm9vY", std::nullopt},                           // length % 4 == 1
      {"Zm9vYg=", std::nullopt},                         // padded, wrong length
      {"Zm9v Yg==", std::nullopt},                       // white space
      {"Zm9v\nYg==", std::nullopt}, {"Zm9vYg=a", std::nullopt},
      {"Zm9vYg===", std::nullopt},  {"Zm9v_-==", std::nullopt},  // URL alphabet is not standard
  };
  for (const auto& [text, plain] : cases) {
    if (plain) {
      EXPECT_EQ(toBytes(B64::decode(text)), bytesOf(*plain)) << text;
    } else {
      try {
        B64::decode(text);
        ADD_FAILURE() << text;
      } catch (const TWCryptoError& e) {
        // Compares the error's value, since the type alone would let another TWCryptoError pass.
        EXPECT_EQ(e, TWCryptoError::invalidEncoding()) << text;
      }
    }
  }
}

TEST(B64Test, URLDecoding) {
  // "Zm9vYg=" is refused by B64::decode but read here. "Zm9v Yg" and "Zm9v*g" pass the length
  // check and fail in the strict decoder after padding.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"Zm9vYg", "foob"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYg=", "foob"},         // "=" at the end is dropped, then padded again
      {"Zm9vY", std::nullopt},     // length % 4 == 1
      {"Zm9vY===", std::nullopt},  // still % 4 == 1 once "=" is removed
      {"Zm=9vYg", std::nullopt},   // "=" not at the end
      {"Zm9v Yg", std::nullopt},
      {"Zm9v*g", std::nullopt},
  };
  for (const auto& [text, plain] : cases) {
    if (plain) {
      EXPECT_EQ(toBytes(B64::decodeURL(text)), bytesOf(*plain)) << text;
    } else {
      EXPECT_THROW(B64::decodeURL(text), TWCryptoError) << text;
    }
  }
}

TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(hexString(Bytes{0xAB, 0xCD, 0x01}), "abcd01");
  EXPECT_EQ(hexString(Bytes{}), "");
  // Reading takes either case, while writing gives lower case.
  EXPECT_EQ(bytesFromHex("ABcd"), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(bytesFromHex(""), Bytes{});
  // An odd length, a non-hex digit, a "0x" prefix and surrounding spaces are refused. The last
  // text has an even length of 4 bytes, so it must fail on its characters.
  for (const char* bad : {"abc", "0g", "0x12", " 12", "12 ", "\xC3\xA9\xC3\xA9"}) {
    try {
      bytesFromHex(bad);
      ADD_FAILURE() << bad;
    } catch (const TWCryptoError& e) {
      EXPECT_EQ(e, TWCryptoError::invalidEncoding()) << bad;
    }
  }
}

}  // namespace
}  // namespace tw
