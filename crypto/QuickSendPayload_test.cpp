/*
 * Pins down Quick Send payloads from three sides: which texts become links, the exact JSON bytes
 * written and accepted, and sealing under a master key up to the size limit. The link and decoding
 * rules are tables of input and expected outcome, so a new rule mostly needs a new row. The JSON
 * expectations are literal strings, because other devices read the same bytes and a round trip
 * alone would not notice a change in order or escaping.
 */
#include "crypto/QuickSendPayload.h"

#include <gtest/gtest.h>

#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"
#include "crypto/testing/CryptoTestSupport.h"

namespace tw {
namespace {

using Payload = QuickSendPayload;
const std::string kSent = "2024-06-01T12:00:00.000Z";
const std::string kFileId = "0f8e4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(QuickSendPayloadTest, FromText) {
  EXPECT_EQ(Payload::fromText(" \n https://example.com/a?b#c \t\n", kSent),
            (Payload{kSent, Payload::LinkContent{"https://example.com/a?b#c"}}));
  // The inner space stops this from being a link, and the payload then keeps the outer spaces that
  // trimming removed for the test.
  EXPECT_EQ(Payload::fromText(" https://example.com/a b ", kSent),
            (Payload{kSent, Payload::TextContent{" https://example.com/a b "}}));
  EXPECT_EQ(Payload::fromText("hello\n", kSent), (Payload{kSent, Payload::TextContent{"hello\n"}}));
  // The byte 0xFF is not UTF-8. If the trimmed form were tested alone, it would hold U+FFFD in its
  // place and pass as a link.
  EXPECT_EQ(Payload::fromText(" https://example.com/\xFF ", kSent),
            (Payload{kSent, Payload::TextContent{" https://example.com/\xFF "}}));
}

TEST(QuickSendPayloadTest, LinkTestTable) {
  // 20 characters long, so the rows below add 2028 letters to reach exactly 2048 units, which
  // passes, and 2029 to go one over.
  const std::string host = "https://example.com/";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com", true},
      {"http://example.com", true},
      {"HTTPS://Example.COM/Path", true},
      {"hTtP://example.com", true},
      {"https://example.com:12345/x", true},
      {"https://example.com?q=1", true},
      {"https://example.com#frag", true},
      {"https://my_host-1.example.com./x", true},
      {"https://127.0.0.1:8080", true},
      {host + std::string(2048 - host.size(), 'a'), true},
      {host + std::string(2049 - host.size(), 'a'), false},
      {host + std::string(1024 - host.size(), 'a') +
           [] {
             // 1024 units of ASCII and 512 pairs make exactly 2048 units, but 3072 bytes and 1536
             // code points. The row fails if the limit is ever counted in bytes.
             std::string s;
             for (int i = 0; i < 512; ++i) s += "\xF0\x9F\x98\x80";  // two UTF-16 units each
             return s;
           }(),
       true},
      {"https://example.com:123456", false},
      {"https://example.com:", false},
      {"https://example.com:80:80", false},
      {"https://example.com:8a", false},
      {"https://user@example.com", false},
      {"https://[::1]/", false},
      {"https://ex\xC3\xA4mple.com", false},
      {" https://example.com", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/a b", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xC2\x85", false},
      {"https://example.com/\xE2\x80\xAE", false},  // U+202E
      {"https://example.com/\xE2\x81\xA6", false},  // U+2066
      {"https://example.com/\xE2\x80\x8F", false},  // U+200F
      {"https://example.com/caf\xC3\xA9", true},
      // Not UTF-8: a stray byte, a cut sequence, an overlong "/", a surrogate, beyond U+10FFFF.
      {"https://example.com/\xFF", false},
      {"https://example.com/caf\xC3", false},
      {"https://example.com/\xC0\xAF", false},
      {"https://example.com/\xED\xA0\x80", false},
      {"https://example.com/\xF4\x90\x80\x80", false},
      {"ftp://example.com", false},
      {"mailto:a@example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"example.com", false},
  };
  // The message is cut to 80 bytes, as some rows are thousands of bytes long.
  for (const auto& [text, openable] : cases) {
    EXPECT_EQ(isOpenableQuickSendLink(text), openable) << text.substr(0, 80);
  }
}

TEST(QuickSendPayloadTest, JSONGolden) {
  const auto json = [](const Payload& p) { return stringOf(QuickSendJSON::encode(p)); };
  EXPECT_EQ(
      json(Payload{kSent, Payload::TextContent{"say \"hi\"\\\n/done\x01"}}),
      R"({"v":1,"kind":"text","sentAt":"2024-06-01T12:00:00.000Z","text":"say \"hi\"\\\n/done\u0001"})");
  EXPECT_EQ(json(Payload{kSent, Payload::LinkContent{"https://a.b/c"}}),
            R"({"v":1,"kind":"link","sentAt":"2024-06-01T12:00:00.000Z","url":"https://a.b/c"})");
  // The name goes in as "e" with a combining accent (CC 81) and comes out as the single character
  // C3 A9, which shows the NFC step.
  EXPECT_EQ(
      json(Payload{kSent, Payload::FileContent{kFileId, "e\xCC\x81.pdf", "application/pdf", 1234}}),
      "{\"v\":1,\"kind\":\"file\",\"sentAt\":\"2024-06-01T12:00:00.000Z\",\"fileId\":\"" + kFileId +
          "\",\"name\":\"\xC3\xA9.pdf\",\"mime\":\"application/pdf\",\"size\":1234}");
}

TEST(QuickSendPayloadTest, DecodeTable) {
  // Builds a file payload without its size. `extra` supplies that member with its leading comma,
  // and an empty `extra` gives the row where size is missing.
  const auto file = [](std::string extra) {
    return R"({"v":1,"kind":"file","sentAt":"s","fileId":")" + kFileId +
           R"(","name":"n","mime":"m")" + extra + "}";
  };
  // No payload means that decode must throw invalidMeta. Member order, unknown keys and "v":1.0
  // are accepted, and a url that is no link still decodes. The sizes 9007199254740991 and
  // 9007199254740992 sit on either side of the limit. The row with -9223372036854775809, one below
  // the int64_t minimum, fails although its key is unknown, so that refusal comes from the parser.
  // The last row has a NUL and more text after a complete object, which must not be ignored.
  const std::vector<std::pair<std::string, std::optional<Payload>>> cases = {
      {R"({"v":1,"kind":"text","sentAt":"s","text":"t"})", Payload{"s", Payload::TextContent{"t"}}},
      {R"({"text":"t","sentAt":"s","kind":"text","v":1.0,"other":[]})",
       Payload{"s", Payload::TextContent{"t"}}},
      {R"({"v":1,"kind":"link","sentAt":"s","url":"not a link"})",
       Payload{"s", Payload::LinkContent{"not a link"}}},
      {file(R"(,"size":0)"), Payload{"s", Payload::FileContent{kFileId, "n", "m", 0}}},
      {file(R"(,"size":9007199254740991)"),
       Payload{"s", Payload::FileContent{kFileId, "n", "m", 9007199254740991}}},
      {file(R"(,"size":9007199254740992)"), std::nullopt},
      {file(R"(,"size":-1)"), std::nullopt},
      {file(R"(,"size":5,"x":-9223372036854775809)"), std::nullopt},
      {file(R"(,"size":1.5)"), std::nullopt},
      {file(R"(,"size":"5")"), std::nullopt},
      {file(""), std::nullopt},
      {R"({"v":1,"kind":"file","sentAt":"s","fileId":"0F8E4C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B","name":"n","mime":"m","size":1})",
       std::nullopt},
      {R"({"v":1,"kind":"file","sentAt":"s","fileId":"0f8e4c1a2b3d4e5f8a9b0c1d2e3f4a5b","name":"n","mime":"m","size":1})",
       std::nullopt},
      {R"({"v":2,"kind":"text","sentAt":"s","text":"t"})", std::nullopt},
      {R"({"v":true,"kind":"text","sentAt":"s","text":"t"})", std::nullopt},
      {R"({"v":"1","kind":"text","sentAt":"s","text":"t"})", std::nullopt},
      {R"({"kind":"text","sentAt":"s","text":"t"})", std::nullopt},
      {R"({"v":1,"kind":"Text","sentAt":"s","text":"t"})", std::nullopt},
      {R"({"v":1,"kind":"note","sentAt":"s","text":"t"})", std::nullopt},
      {R"({"v":1,"kind":"text","text":"t"})", std::nullopt},
      {R"({"v":1,"kind":"text","sentAt":5,"text":"t"})", std::nullopt},
      {R"({"v":1,"kind":"link","sentAt":"s","text":"t"})", std::nullopt},
      {R"([{"v":1,"kind":"text","sentAt":"s","text":"t"}])", std::nullopt},
      {"{", std::nullopt},
      {std::string(R"({"v":1,"kind":"text","sentAt":"s","text":"t"})") + '\0' + "tail",
       std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    if (expected) {
      EXPECT_EQ(QuickSendJSON::decode(bytesOf(json)), *expected) << json;
    } else {
      // `json` is a structured binding; the init-capture gives the lambda an ordinary reference to
      // it, which does not rely on the compiler being able to capture bindings.
      EXPECT_EQ(cryptoErrorOf([&json = json] { QuickSendJSON::decode(bytesOf(json)); }),
                TWCryptoError::invalidMeta())
          << json;
    }
  }
}

TEST(QuickSendPayloadTest, SealingAndSizeLimit) {
  const MasterKey mk = MasterKey::generate();
  const Payload file{kSent, Payload::FileContent{kFileId, "a.pdf", "application/pdf", 99}};
  EXPECT_EQ(mk.openQuickSend(mk.sealQuickSend(file)), file);
  // Opening the box with the key itself shows that it holds exactly the encoded JSON, with nothing
  // added around it.
  EXPECT_EQ(
      toBytes(TWCrypto::open(mk.quickSendKey(), mk.sealQuickSend(file), CryptoContext::quickSend)),
      QuickSendJSON::encode(file));
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey::generate().openQuickSend(mk.sealQuickSend(file)); }),
            TWCryptoError::authenticationFailed());

  // The encoded size with an empty text, 67 bytes here. Each "x" needs no escape and adds one
  // byte, so 65440 of them bring the JSON to 65507 bytes.
  const std::size_t overhead =
      QuickSendJSON::encode(Payload{kSent, Payload::TextContent{""}}).size();
  const Payload largest{kSent, Payload::TextContent{std::string(65507 - overhead, 'x')}};
  ASSERT_EQ(QuickSendJSON::encode(largest).size(), 65507u);
  const Bytes sealed = mk.sealQuickSend(largest);
  // 65507 bytes and 29 of sealing overhead fill the limit of 65536 exactly.
  EXPECT_EQ(sealed.size(), 65536u);
  EXPECT_EQ(mk.openQuickSend(sealed), largest);
  // One byte more must be refused when sealing, before anything could be sent.
  const Payload tooLarge{kSent, Payload::TextContent{std::string(65508 - overhead, 'x')}};
  EXPECT_EQ(cryptoErrorOf([&] { mk.sealQuickSend(tooLarge); }), TWCryptoError::quickSendTooLarge());
  EXPECT_EQ(MasterKey::quickSendMaxSealed, 65536);
}

}  // namespace
}  // namespace tw
