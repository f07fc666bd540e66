/*
 * Pins the canonical metadata text byte for byte, the strictness of decoding, and how both combine
 * with sealing under a master key. Exact strings are compared because a different spelling of the
 * same JSON would break agreement with other clients. The sealing tests open boxes with the bare
 * primitive where they need to see the plaintext, and one opens a fixed box that was made
 * elsewhere. The final test covers the records' general JSON form, which differs from the sealed
 * one in escaping and defaults.
 */
#include "crypto/MetaJSON.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/foundation/TWJSON.h"
#include "crypto/B64.h"
#include "crypto/LinkKey.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"
#include "crypto/testing/CryptoTestSupport.h"

namespace tw {
namespace {

// A digest that passes validation; tests of encoding and decoding alone use short ones such as
// "d", since neither step checks it.
const std::string kDigest(64, 'a');

std::string text(const Bytes& bytes) { return stringOf(bytes); }

TEST(MetaJSONTest, CanonicalForms) {
  EXPECT_EQ(text(MetaJSON::encode(FolderMeta("Docs"))), R"({"v":1,"name":"Docs"})");
  EXPECT_EQ(MetaJSON::encode(FolderMeta("Docs")).size(), 21u);
  EXPECT_EQ(text(MetaJSON::encode(FileMeta("a.txt", "text/plain", 12, kDigest))),
            R"({"v":1,"name":"a.txt","mime":"text/plain","size":12,"sha256":")" + kDigest + "\"}");
  // Encoding runs no validation, so a negative size and an empty digest are written as given. An
  // empty mtime is also written, unlike an absent one, which drops the key.
  EXPECT_EQ(text(MetaJSON::encode(FileMeta("a", "x/y", -3, "", ""))),
            R"({"v":1,"name":"a","mime":"x/y","size":-3,"sha256":"","mtime":""})");
  // This size is 2^53 + 1, which a double cannot hold. A number path through floating point would
  // write 9007199254740992.
  EXPECT_EQ(text(MetaJSON::encode(EntryMeta::file(
                FileMeta("a", "x/y", 9007199254740993, "d", "2024-01-02T03:04:05.678Z")))),
            R"({"v":1,"name":"a","mime":"x/y","size":9007199254740993,"sha256":"d",)"
            R"("mtime":"2024-01-02T03:04:05.678Z"})");
  EXPECT_EQ(text(MetaJSON::encode(EntryMeta::folder(FolderMeta("Docs")))),
            R"({"v":1,"name":"Docs"})");
}

TEST(MetaJSONTest, EscapeTable) {
  // Each pair is a raw character and its written form. The NUL is built with a count because a
  // string made from the literal "\0" would be empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b", R"(\b)"},
      {"\t", R"(\t)"},
      {"\n", R"(\n)"},
      {"\f", R"(\f)"},
      {"\r", R"(\r)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},          // U+2028
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // beyond U+FFFF
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [raw, written] : cases) {
    FolderMeta meta;
    // The neighbours x and y show that escaping neither swallows nor adds characters around the
    // one under test.
    meta.name = "x" + raw + "y";
    EXPECT_EQ(text(MetaJSON::encode(meta)), R"({"v":1,"name":"x)" + written + R"(y"})") << written;
  }
}

TEST(MetaJSONTest, NamesAreWrittenInNFCWhateverTheRecordHolds) {
  FileMeta file("x", "x/y", 1, kDigest);
  file.name = "e\xCC\x81.txt";  // set after construction, decomposed
  // The name was assigned directly, past the constructor's normalisation, so the composed form
  // found here comes from encode.
  EXPECT_NE(text(MetaJSON::encode(file)).find("\"name\":\"\xC3\xA9.txt\""), std::string::npos);
  EXPECT_EQ(FileMeta("e\xCC\x81", "x/y", 1, kDigest).name, "\xC3\xA9");
  EXPECT_EQ(FolderMeta("e\xCC\x81").name, "\xC3\xA9");
  // MIME type, digest and time are written as they are.
  FileMeta raw("n", "e\xCC\x81", 1, "e\xCC\x81", "e\xCC\x81");
  EXPECT_EQ(text(MetaJSON::encode(raw)),
            "{\"v\":1,\"name\":\"n\",\"mime\":\"e\xCC\x81\",\"size\":1,\"sha256\":\"e\xCC\x81\","
            "\"mtime\":\"e\xCC\x81\"}");
}

TEST(MetaJSONTest, DecodeTable) {
  using namespace std::string_literals;
  // Builds the expected file; leaving out mtime means the key was absent or null.
  const auto file = [](std::string mime, std::optional<std::string> mtime = std::nullopt) {
    FileMeta m("n", std::move(mime), 5, "d", std::move(mtime));
    return EntryMeta::file(m);
  };
  // An empty expectation means that decoding must throw invalidMeta. The integer cases sit just
  // past the 64-bit limits: 18446744073709551615 is too large for a signed size, and
  // 18446744073709551616 is refused even under a key that nobody reads. A version of 1.0 counts as
  // 1, but 1.5 does not. The s suffix keeps embedded NULs, which shows that the text is read to
  // its full length instead of stopping at the first zero byte.
  const std::vector<std::pair<std::string, std::optional<EntryMeta>>> cases = {
      {R"({"v":1,"name":"Docs"})", EntryMeta::folder(FolderMeta("Docs"))},
      {R"({"name":"Docs","v":1.0,"extra":[1]})", EntryMeta::folder(FolderMeta("Docs"))},
      {R"({"v":1,"name":"n","mime":"a/b","size":5,"sha256":"d"})", file("a/b")},
      {R"({"v":1,"name":"n","mime":"a/b","size":5,"sha256":"d","mtime":"t","x":0})",
       file("a/b", "t")},
      {R"({"v":1,"name":"n","mime":null,"size":5,"sha256":"d","mtime":null})",
       file("application/octet-stream")},
      {R"({"v":1,"name":"n","size":5,"sha256":"d"})", EntryMeta::folder(FolderMeta("n"))},
      {R"({"v":2,"name":"Docs"})", std::nullopt},
      {R"({"v":"1","name":"Docs"})", std::nullopt},
      {R"({"v":true,"name":"Docs"})", std::nullopt},
      {R"({"v":1.5,"name":"Docs"})", std::nullopt},
      {R"({"name":"Docs"})", std::nullopt},
      {R"({"v":1})", std::nullopt},
      {R"({"v":1,"name":5})", std::nullopt},
      {R"([{"v":1,"name":"Docs"}])", std::nullopt},
      {R"({"v":1,"name":"n","mime":"a/b","size":1.5,"sha256":"d"})", std::nullopt},
      {R"({"v":1,"name":"n","mime":"a/b","size":"5","sha256":"d"})", std::nullopt},
      {R"({"v":1,"name":"n","mime":"a/b","size":18446744073709551615,"sha256":"d"})", std::nullopt},
      {R"({"v":1,"name":"n","mime":"a/b","size":-9223372036854775809,"sha256":"d"})", std::nullopt},
      {R"({"v":1,"name":"Docs","x":18446744073709551616})", std::nullopt},
      {R"({"v":1,"name":"n","mime":"a/b","size":5})", std::nullopt},
      {R"({"v":1,"name":"n","mime":7,"size":5,"sha256":"d"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{\"v\":1,\"name\":\"\xFF\"}", std::nullopt},  // invalid UTF-8
      {"{\"v\":1,\"name\":\"Docs\"}\0"s, std::nullopt},
      {"{\"v\":1,\"name\":\"Docs\"}\0{\"v\":2}"s, std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    if (expected) {
      EXPECT_EQ(MetaJSON::decode(bytesOf(json)), *expected) << json;
    } else {
      // The init-capture gives the structured binding a name of its own, since not every compiler
      // captures one through a plain [&].
      EXPECT_EQ(cryptoErrorOf([&json = json] { MetaJSON::decode(bytesOf(json)); }),
                TWCryptoError::invalidMeta())
          << json;
    }
  }
  const EntryMeta folder = MetaJSON::decode(bytesOf(R"({"v":1,"name":"Docs"})"));
  EXPECT_TRUE(folder.isFolder());
  EXPECT_EQ(folder.name(), "Docs");
  EXPECT_FALSE(folder.fileMeta());
}

TEST(MetaJSONTest, SealingChecks) {
  const MasterKey mk = MasterKey::generate();
  const auto invalid = TWCryptoError::invalidMeta();
  // Each record breaks one rule: upper-case hex, 63 characters, 65 characters, a letter past f, or
  // a negative size.
  for (const FileMeta& bad :
       {FileMeta("n", "a/b", 1, std::string(64, 'A')),
        FileMeta("n", "a/b", 1, std::string(63, 'a')),
        FileMeta("n", "a/b", 1, std::string(65, 'a')),
        FileMeta("n", "a/b", 1, std::string(63, 'a') + "g"), FileMeta("n", "a/b", -1, kDigest)}) {
    EXPECT_EQ(cryptoErrorOf([&] { mk.sealMeta(bad); }), invalid) << bad.sha256;
    EXPECT_EQ(cryptoErrorOf([&] { MetaJSON::validate(EntryMeta::file(bad)); }), invalid);
  }
  // Size 0 and the digest are valid, so the version alone causes the refusal.
  FileMeta v2("n", "a/b", 0, kDigest);
  v2.v = 2;
  EXPECT_EQ(cryptoErrorOf([&] { mk.sealMeta(v2); }), invalid);

  FolderMeta folder("Docs");
  folder.v = 2;
  // Sealed without a check (and, being version 2, refused again when opened).
  const Bytes sealed = mk.sealMeta(folder);
  EXPECT_EQ(stringOf(toBytes(TWCrypto::open(mk.bytes(), sealed, CryptoContext::meta))),
            R"({"v":2,"name":"Docs"})");
  EXPECT_EQ(cryptoErrorOf([&] { mk.openMeta(sealed); }), invalid);
  // The same folder passed as an EntryMeta is validated before sealing, unlike through the
  // FolderMeta overload above.
  EXPECT_EQ(cryptoErrorOf([&] { mk.sealMeta(EntryMeta::folder(folder)); }), invalid);
}

TEST(MetaJSONTest, SealAndOpen) {
  const MasterKey mk = MasterKey::generate();
  // The name is already in NFC, so the record read back can equal this one exactly.
  const FileMeta meta("Caf\xC3\xA9.pdf", "application/pdf", 42, kDigest, "2024-05-01T10:00:00Z");
  const Bytes a = mk.sealMeta(meta), b = mk.sealMeta(EntryMeta::file(meta));
  // Each seal draws a new nonce, so equal records give different boxes.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), MetaJSON::encode(meta).size() + 29);
  EXPECT_EQ(mk.openMeta(a), EntryMeta::file(meta));
  EXPECT_EQ(mk.openMeta(b), EntryMeta::file(meta));
  EXPECT_EQ(toBytes(TWCrypto::open(mk.bytes(), a, CryptoContext::meta)), MetaJSON::encode(meta));
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey::generate().openMeta(a); }),
            TWCryptoError::authenticationFailed());
  // The link box is made with the same key bytes, so its refusal shows that link metadata and
  // account metadata are kept apart by more than the key passed in.
  const Bytes underLink = sealLinkMeta(mk.bytes(), EntryMeta::file(meta));
  EXPECT_EQ(cryptoErrorOf([&] { mk.openMeta(underLink); }), TWCryptoError::authenticationFailed());
}

// A box made by another implementation: key 00..1f, nonce a0..ab, the folder "Docs".
TEST(MetaJSONTest, OpensGoldenBox) {
  SecretBytes key(32);
  std::iota(key.begin(), key.end(), 0);
  // One leading byte 01, 12 nonce bytes, 21 bytes of ciphertext for {"v":1,"name":"Docs"} and a
  // 16-byte tag, 50 in total.
  const Bytes box = bytesFromHex(
      "01a0a1a2a3a4a5a6a7a8a9aaab9d3a0a0f7ffa2e9d0c04eab62540e29a1fcf2a32efd344c2674e14d097552a5887"
      "d90b3966");
  // Only opening can be compared with a fixed box, because sealing picks its own nonce.
  EXPECT_EQ(MasterKey(key).openMeta(box), EntryMeta::folder(FolderMeta("Docs")));
}

TEST(MetaJSONTest, RecordsOwnJSON) {
  const FileMeta meta("n", "a/b", 5, "d");
  // The shared encoder escapes "/" (the sealed form, canonicalText, does not).
  EXPECT_EQ(TWJSON::encode(meta), R"({"v":1,"name":"n","mime":"a\/b","size":5,"sha256":"d"})");
  // Here a missing "mime" yields the default type, whereas MetaJSON::decode would take the same
  // object for a folder and also insist on "v".
  EXPECT_EQ(TWJSON::decode<FileMeta>(R"({"name":"n","size":5,"sha256":"d"})").mime,
            "application/octet-stream");
  EXPECT_EQ(TWJSON::decode<FolderMeta>(TWJSON::encode(FolderMeta("x"))), FolderMeta("x"));
  // A folder record requires "v", while the file record above decodes without it.
  EXPECT_THROW(TWJSON::decode<FolderMeta>(R"({"name":"x"})"), JSONDecodingError);
}

}  // namespace
}  // namespace tw
