/*
 * Pins down what the cryptography library must keep producing: label texts, format constants,
 * published test vectors, the sealed-box layout, and the error codes and texts. Vectors are
 * written in hex, decoded with hex and compared through hexOf, so a mismatch prints readably.
 * Failing calls go through cryptoErrorOf, which lets a test compare the whole error, payload
 * included. One test swaps OpenSSL's process-wide random method and has to put it back before it
 * ends. The define must stay ahead of the OpenSSL headers, which read it when they are included.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_METHOD is the only way to make RAND_bytes fail

#include "crypto/TWCrypto.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "core/foundation/TWJSON.h"
#include "crypto/B64.h"
#include "crypto/OpenSSLSupport.h"
#include "crypto/SHA256Hasher.h"
#include "crypto/testing/CryptoTestSupport.h"

namespace tw {
namespace {

Bytes hex(std::string_view text) { return bytesFromHex(text); }
std::string hexOf(ByteView bytes) { return hexString(bytes); }

TEST(CryptoContextTest, LabelTextsAreFrozen) {
  // The texts are spelled out in full because they are part of the stored format: a box opens only
  // under the label it was sealed with, so editing one would lock out data sealed before the edit.
  const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {CryptoContext::kek, "tarnwell/v1/kek"},
      {CryptoContext::auth, "tarnwell/v1/auth"},
      {CryptoContext::rk, "tarnwell/v1/rk"},
      {CryptoContext::rkAuth, "tarnwell/v1/rkAuth"},
      {CryptoContext::mkWrap, "tarnwell/v1/mkWrap"},
      {CryptoContext::mkRecoveryWrap, "tarnwell/v1/mkRecoveryWrap"},
      {CryptoContext::fkWrap, "tarnwell/v1/fkWrap"},
      {CryptoContext::meta, "tarnwell/v1/meta"},
      {CryptoContext::blind, "tarnwell/v1/blind"},
      {CryptoContext::dedupe, "tarnwell/v1/dedupe"},
      {CryptoContext::chunk, "tarnwell/v1/chunk"},
      {CryptoContext::thumb, "tarnwell/v1/thumb"},
      {CryptoContext::linkWrap, "tarnwell/v1/linkWrap"},
      {CryptoContext::linkMeta, "tarnwell/v1/linkMeta"},
      {CryptoContext::linkPassword, "tarnwell/v1/linkPassword"},
      {CryptoContext::pair, "tarnwell/v1/pair"},
      {CryptoContext::dropPrivate, "tarnwell/v1/dropPrivate"},
      {CryptoContext::dropKey, "tarnwell/v1/dropKey"},
      {CryptoContext::dropWrap, "tarnwell/v1/dropWrap"},
      {CryptoContext::dropMeta, "tarnwell/v1/dropMeta"},
      {CryptoContext::dropLink, "tarnwell/v1/dropLink"},
      {CryptoContext::dropPassword, "tarnwell/v1/dropPassword"},
      {CryptoContext::dropFingerprint, "tarnwell/v1/dropFingerprint"},
      {CryptoContext::appData, "tarnwell/v1/appData"},
      {CryptoContext::quickSend, "tarnwell/v1/quickSend"},
      {CryptoContext::localShareKey, "tarnwell/v1/localShareKey"},
  };
  for (const auto& [label, text] : labels) EXPECT_EQ(label, text);
}

TEST(TWCryptoTest, ConstantsOfTheFormat) {
  // 0xA00000 is 10 * 1024 * 1024 = 10485760, and an encrypted chunk is 16 bytes longer for its
  // tag, which gives 0xA00010 below.
  EXPECT_EQ(TWCrypto::chunkSize, 0xA00000);
  EXPECT_EQ(TWCrypto::effectiveChunkSize, TWCrypto::chunkSize);
  EXPECT_EQ(TWCrypto::encChunkSize, 0xA00010);
  EXPECT_EQ(TWCrypto::effectiveEncChunkSize, TWCrypto::encChunkSize);
  EXPECT_EQ(TWCrypto::gcmTagSize, 16);
  EXPECT_EQ(TWCrypto::gcmIVSize, 12);
  EXPECT_EQ(TWCrypto::keyVersion, 1);
  EXPECT_EQ(TWCrypto::maxParts, 10000);
}

TEST(TWCryptoTest, SHA256NISTShortMessages) {
  // Messages are hex, so "d3" is a single byte. The last one is 64 bytes, exactly one SHA-256
  // block, which pushes the padding into a second block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"d3", "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
      {"11af", "5ca7133fa735326081558ac312c620eeca9970d1e70a4b95533d956f072d1f98"},
      {"b4190e", "dff2e73091f6c05e528896c4c831b9448653dc2ff043528f6769437bc7b975c2"},
      {"5a86b737eaea8ee976a0a24da63e7ed7eefad18a101c1211e2b3650c5187c2a8a650547208251f6d4237e6"
       "61c7bf4c77f335390394c37fa1a9f9be836ac28509",
       "42e61e174fbb3897d6dd6cef3dd2802fe67b331953b06114a65c772859dfc1aa"},
  };
  for (const auto& [message, digest] : cases) {
    EXPECT_EQ(hexOf(TWCrypto::sha256(hex(message))), digest) << message;
    SHA256Hasher running;
    const Bytes bytes = hex(message);
    // Feeding one byte at a time shows that the way a message is split does not change its digest.
    // For the empty message the loop does not run, and a fresh hasher is finalized.
    for (auto b : bytes) running.update(ByteView(&b, 1));
    // The copy is finalized first. If both shared one context, that would reset it and the
    // original would then give the digest of an empty message.
    SHA256Hasher copy = running;
    EXPECT_EQ(hexOf(copy.finalize()), digest);
    EXPECT_EQ(hexOf(running.finalize()), digest);
  }
}

TEST(TWCryptoTest, HMACSHA256RFC4231) {
  // 262 hex digits make 131 bytes of 0xaa. That is longer than the 64-byte block, so HMAC has to
  // hash the key first.
  const std::string aa131(262, 'a');
  struct Case {
    std::string key, data, mac;
  };
  const std::vector<Case> cases = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(40, 'a'), std::string(100, 'd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819",
       [] {
         // Builds 50 bytes of 0xcd. The repeat constructor used for the aa and dd inputs does not
         // work here, because the two hex digits differ.
         std::string data;
         for (int i = 0; i < 50; ++i) data += "cd";
         return data;
       }(),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {aa131,
       "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368"
       "204b6579204669727374",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a"
       "65206b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865"
       "206b6579206e6565647320746f20626520686173686564206265666f7265206265696e672075736564206279"
       "2074686520484d414320616c676f726974686d2e",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    // The key is printed on failure, in hex, to tell which vector broke.
    EXPECT_EQ(hexOf(TWCrypto::hmacSHA256(hex(c.key), hex(c.data))), c.mac) << c.key;
  }
  // An empty key is a key like any other (HMAC pads it to the block with zeros).
  EXPECT_EQ(TWCrypto::hmacSHA256({}, bytesOf("x")),
            TWCrypto::hmacSHA256(Bytes(64, 0), bytesOf("x")));
}

TEST(TWCryptoTest, HKDFSHA256RFC5869) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    std::string okm;
  };
  // The output lengths are not multiples of the 32-byte hash: 42 bytes need two blocks and 82 need
  // three, with the last one cut. The third case has neither salt nor info, so hkdf leaves both
  // parameters out.
  const std::vector<Case> cases = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b"
       "2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b"
       "8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadb"
       "dcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Wrapping info in ByteView selects the byte overload. The decoded temporaries live until the
    // end of the whole expression, so the views stay valid during the call.
    EXPECT_EQ(hexOf(TWCrypto::hkdf(hex(c.ikm), ByteView(hex(c.info)), c.length, hex(c.salt))),
              c.okm);
  }
  // The text form uses the UTF-8 bytes of the info.
  const Bytes ikm = hex(cases[0].ikm);
  // The two wrappers select different overloads for the same characters, and both must derive the
  // same key.
  EXPECT_EQ(TWCrypto::hkdf(ikm, std::string_view("tarnwell/v1/kek"), 32),
            TWCrypto::hkdf(ikm, ByteView(bytesOf("tarnwell/v1/kek")), 32, {}));
}

// AES-256-GCM vectors (NIST CAVP gcmEncryptExtIV256 and McGrew and Viega's GCM test cases)
// through the sealed box's own opening: box = 0x01 | IV | CT | tag, with the AAD as the label.
TEST(TWCryptoTest, AESGCMVectorsOpenAsSealedBoxes) {
  struct Case {
    std::string key, iv, pt, aad, ct, tag;
  };
  const std::vector<Case> cases = {
      {"b52c505a37d78eda5dd34f20c22540ea1b58963cf8e5bf8ffa85f9f2492505b4",
       "516c33929df5a3284ff463d7", "", "", "", "bdc1ac884d332457a1d2664f168c76f0"},
      {"5853c020946b35f2c58ec427152b840420c40029636adcbb027471378cfdde0f",
       "eec313dd07cc1b3e6b068a47",
       "ce7458e56aef9061cb0c42ec2315565e6168f5a6249ffd31610b6d17ab64935e",
       "1389b522c24a774181700553f0246bbabdd38d6f",
       "eadc3b8766a77ded1a58cb727eca2a9790496c298654cda78febf0da16b6903b",
       "3d49a5b32fde7eafcce90079217ffb57"},
      {"148579a3cbca86d5520d66c0ec71ca5f7e41ba78e56dc6eebd566fed547fe691",
       "b08a5ea1927499c6ecbfd4e0",
       "9d0b15fdf1bd595f91f8b3abc0f7dec927dfd4799935a1795d9ce00c9b879434420fe42c275a7cd7b39d638fb8"
       "1ca52b49dc41",
       "e4f963f015ffbb99ee3349bbaf7e8e8e6c2a71c230a48f9d59860a29091d2747e01a5ca572347e247d25f56ba7"
       "ae8e05cde2be3c97931292c02370208ecd097ef692687fecf2f419d3200162a6480a57dad408a0dfeb492e2c5d",
       "2097e372950a5e9383c675e89eea1c314f999159f5611344b298cda45e62843716f215f82ee663919c64002a5c"
       "198d7878fd3f",
       "adbecdb0d5c2224d804d2886ff9a5760"},
      // McGrew and Viega, test cases 14 and 16.
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
       "a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const Bytes key = hex(c.key);
    const Bytes aad = hex(c.aad);
    // The vector's AAD is raw bytes and not text, but open takes its label as a string_view, so
    // the bytes are carried over one for one.
    const std::string label(aad.begin(), aad.end());
    // The box is put together by hand because seal draws its own nonce and could not reproduce a
    // vector with a fixed one.
    Bytes box = {0x01};
    for (const auto& part : {c.iv, c.ct, c.tag}) {
      const Bytes b = hex(part);
      box.insert(box.end(), b.begin(), b.end());
    }
    EXPECT_EQ(hexOf(TWCrypto::open(key, box, label)), c.pt) << c.key;

    // And the encryption half, with the vector's nonce.
    const Bytes plain = hex(c.pt);
    // gcmSeal writes the tag right behind the ciphertext, so the buffer needs 16 bytes more than
    // the plaintext.
    Bytes out(plain.size() + 16);
    openssl::gcmSeal(key, hex(c.iv), aad, plain, out.data());
    EXPECT_EQ(hexOf(out), c.ct + c.tag);
  }
}

TEST(TWCryptoTest, Argon2idRFC9106Vector) {
  // The fields are memory in KiB, passes, lanes and output length. 32 KiB is the least that 4
  // lanes allow, at 8 KiB a lane.
  const Argon2Params params{32, 3, 4, 32};
  // The vector uses a secret and associated data, which argon2id always passes as empty, so only
  // the raw form can check it.
  const auto tag = TWCrypto::argon2idRaw(Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03),
                                         Bytes(12, 0x04), params);
  EXPECT_EQ(hexOf(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(TWCryptoTest, Argon2idTextFormAndDefaults) {
  // The lowest practical costs, 64 KiB and one pass, keep the test quick; what is checked here
  // does not depend on them.
  const Argon2Params small{64, 1, 1, 16};
  const auto a = TWCrypto::argon2id("p\xC3\xA4ss", bytesOf("saltsalt"), small);
  EXPECT_EQ(a.size(), 16u);
  // The password holds a two-byte UTF-8 character. Equal results show that the text form hashes
  // those bytes unchanged, with no secret and no associated data.
  EXPECT_EQ(a, TWCrypto::argon2idRaw(bytesOf("p\xC3\xA4ss"), bytesOf("saltsalt"), {}, {}, small));
  // The salts differ in their last letter only.
  EXPECT_NE(a, TWCrypto::argon2id("p\xC3\xA4ss", bytesOf("saltsalu"), small));
  // 65536 KiB is 64 MiB, with 3 passes, one lane and a 32-byte result.
  EXPECT_EQ(Argon2Params::defaults(), (Argon2Params{65536, 3, 1, 32}));
}

TEST(TWCryptoTest, Argon2idErrorsCarryLibargon2CodeAndMessage) {
  const Argon2Params small{64, 1, 1, 32};
  // The salt is empty, so it reaches libargon2 as a null pointer with length 0 and must still be
  // reported as too short.
  EXPECT_EQ(cryptoErrorOf([&] { TWCrypto::argon2id("pw", {}, small); }),
            TWCryptoError::argon2(-6, "Salt is too short"));
  EXPECT_EQ(cryptoErrorOf([&] { TWCrypto::argon2id("pw", {}, small); }).what(),
            std::string("Argon2 error -6: Salt is too short"));
  // Values libargon2 cannot take as uint32_t are refused with its code for that side.
  const std::vector<std::pair<Argon2Params, int>> outOfRange = {
      {{-1, 1, 1, 32}, -14},  {{std::int64_t{1} << 32, 1, 1, 32}, -15},
      {{64, -1, 1, 32}, -12}, {{64, std::int64_t{1} << 32, 1, 32}, -13},
      {{64, 1, -1, 32}, -16}, {{64, 1, std::int64_t{1} << 32, 32}, -17},
      {{64, 1, 1, -1}, -2},   {{64, 1, 1, std::int64_t{1} << 32}, -3},
  };
  for (const auto& [params, code] : outOfRange) {
    // The init capture is needed because a structured binding cannot be captured by its own name
    // before C++20.
    const auto error = cryptoErrorOf(
        [&params = params] { TWCrypto::argon2id("pw", bytesOf("saltsalt"), params); });
    EXPECT_EQ(error.errorCase(), TWCryptoError::Case::argon2);
    // Each field is tried at -1 and at 2^32, one past the uint32_t maximum. A plain cast would
    // have turned 2^32 into 0 and lost the difference between too small and too large.
    EXPECT_EQ(error.argon2Code(), code);
  }
  // An output under 4 bytes, an empty one included, is too short for libargon2.
  for (const std::int64_t length : {0, 3}) {
    // A length of 0 gives this answer only because argon2idRaw reserves at least one byte, so that
    // the output pointer is not null.
    const auto error = cryptoErrorOf([length] {
      TWCrypto::argon2id("pw", bytesOf("saltsalt"), Argon2Params{64, 1, 1, length});
    });
    EXPECT_EQ(error, TWCryptoError::argon2(-2, "Output is too short")) << length;
  }
  // Too little memory for the lanes is libargon2's own refusal.
  EXPECT_EQ(cryptoErrorOf([&] {
              // Four lanes need at least 8 * 4 = 32 KiB, so 8 KiB fits the 32-bit range but is
              // still refused.
              TWCrypto::argon2id("pw", bytesOf("saltsalt"), Argon2Params{8, 1, 4, 32});
            }).argon2Code(),
            -14);
}

TEST(TWCryptoTest, Argon2ParamsJSON) {
  const Argon2Params params{1024, 2, 1, 32};
  // Encoding writes the keys in field order, and the exact text is compared, so reordering or
  // renaming a field fails here.
  EXPECT_EQ(TWJSON::encode(params),
            R"({"memoryKib":1024,"iterations":2,"parallelism":1,"outputLength":32})");
  // Decoding goes by key name, so the reversed order gives the same parameters.
  EXPECT_EQ(TWJSON::decode<Argon2Params>(
                R"({"outputLength":32,"parallelism":1,"iterations":2,"memoryKib":1024})"),
            params);
  // outputLength is left out: a missing key is an error and is not filled in from the defaults.
  EXPECT_THROW(TWJSON::decode<Argon2Params>(R"({"memoryKib":1024,"iterations":2,"parallelism":1})"),
               JSONDecodingError);
}

TEST(TWCryptoTest, SealedBoxLayout) {
  const Bytes key = TWCrypto::randomBytes(32);
  const Bytes empty = TWCrypto::seal(key, {}, "label");
  // With no plaintext only version, nonce and tag remain: 1 + 12 + 16 = 29. The assertion is fatal
  // because the next line reads the first byte.
  ASSERT_EQ(empty.size(), 29u);
  EXPECT_EQ(empty[0], 0x01);
  EXPECT_TRUE(TWCrypto::open(key, empty, "label").empty());

  const Bytes a = TWCrypto::seal(key, bytesOf("hello"), "label");
  const Bytes b = TWCrypto::seal(key, bytesOf("hello"), "label");
  EXPECT_EQ(a.size(), 34u);
  // Same key, text and label, yet different boxes, because each call draws its own nonce.
  EXPECT_NE(a, b);
  EXPECT_EQ(toBytes(TWCrypto::open(key, a, "label")), bytesOf("hello"));
  EXPECT_EQ(toBytes(TWCrypto::open(key, b, "label")), bytesOf("hello"));

  // The layout is plain AES-GCM: the box opens with the nonce and tag where the format says.
  Bytes plain(5);
  // Bytes 1 to 12 are the nonce, 13 to 17 the five ciphertext bytes and the last 16 the tag, which
  // together with the version byte fill the 34 bytes.
  EXPECT_TRUE(openssl::gcmOpen(key, ByteView(a).subspan(1, 12), bytesOf("label"),
                               ByteView(a).subspan(13, 5), ByteView(a).last(16), plain.data()));
  EXPECT_EQ(plain, bytesOf("hello"));
}

TEST(TWCryptoTest, SealedBoxCheckOrder) {
  const Bytes key = TWCrypto::randomBytes(32);
  const Bytes box = TWCrypto::seal(key, bytesOf("secret"), "label");
  Bytes version2 = box;
  version2[0] = 2;
  // One byte short of the smallest box, with a valid version byte so that the length check is the
  // one to fail.
  Bytes short28(28, 0);
  short28[0] = 1;
  struct Case {
    Bytes key, sealed;
    std::string label;
    TWCryptoError error;
  };
  // Several rows break two rules at once to show which check wins: a 31-byte key with empty input
  // reports the key, and the lone byte 2 reports the version although it is also too short.
  const std::vector<Case> cases = {
      {Bytes(31), box, "label", TWCryptoError::invalidKeyLength(31)},
      {Bytes(31), {}, "label", TWCryptoError::invalidKeyLength(31)},
      {key, {}, "label", TWCryptoError::malformedSealed()},
      {key, version2, "label", TWCryptoError::unsupportedVersion(2)},
      {key, {2}, "label", TWCryptoError::unsupportedVersion(2)},
      {key, short28, "label", TWCryptoError::malformedSealed()},
      {key, box, "other", TWCryptoError::authenticationFailed()},
      {TWCrypto::randomBytes(32), box, "label", TWCryptoError::authenticationFailed()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cryptoErrorOf([&] { TWCrypto::open(c.key, c.sealed, c.label); }), c.error)
        << c.error.what();
  }
  // Flips one bit in each byte of nonce, ciphertext and tag in turn. Byte 0 is left out because
  // flipping it gives version 0, which fails earlier with unsupportedVersion.
  for (std::size_t i = 1; i < box.size(); ++i) {
    Bytes changed = box;
    changed[i] ^= 0x01;
    EXPECT_EQ(cryptoErrorOf([&] { TWCrypto::open(key, changed, "label"); }),
              TWCryptoError::authenticationFailed())
        << i;
  }
  // seal makes the same key check as open, even when there is nothing to encrypt.
  EXPECT_EQ(cryptoErrorOf([&] { TWCrypto::seal(Bytes(16), {}, "label"); }),
            TWCryptoError::invalidKeyLength(16));
}

// Stands in for the generator: 0 is how RAND_bytes reports failure, and the buffer is left
// untouched.
int failingRandom(unsigned char*, int) { return 0; }
int failingStatus() { return 0; }

TEST(TWCryptoTest, RandomSourceFailureIsAnErrorNeverPredictableBytes) {
  // A count of 0 skips the loop in fillRandom, so the generator is not asked at all.
  EXPECT_EQ(TWCrypto::randomBytes(0).size(), 0u);
  EXPECT_NE(TWCrypto::randomBytes(32), TWCrypto::randomBytes(32));

  // Only the two hooks needed are set; zero initialisation leaves the others null.
  RAND_METHOD failing{};
  failing.bytes = failingRandom;
  failing.status = failingStatus;
  const RAND_METHOD* original = RAND_get_rand_method();
  // Fatal on failure, since the checks below mean nothing with the real generator still in place.
  // Nothing has been replaced at that point, so returning early needs no restore.
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  EXPECT_THROW(TWCrypto::randomBytes(16), OpenSSLError);
  // The key has a valid length, so the failure comes from drawing the nonce, and no box is
  // returned.
  EXPECT_THROW(TWCrypto::seal(Bytes(32), bytesOf("x"), "label"), OpenSSLError);
  // The checks above are non-fatal, so this line runs even if one fails. Without it, later tests
  // would keep the failing generator, and failing is gone once this test returns.
  RAND_set_rand_method(original);
  EXPECT_EQ(TWCrypto::randomBytes(16).size(), 16u);
}

TEST(TWCryptoErrorTest, DescriptionsAndEquality) {
  const std::vector<std::pair<TWCryptoError, std::string>> cases = {
      {TWCryptoError::unsupportedVersion(2), "Unsupported sealed-box version 2"},
      {TWCryptoError::invalidKeyLength(31), "Invalid key length 31"},
      {TWCryptoError::argon2(-6, "Salt is too short"), "Argon2 error -6: Salt is too short"},
      {TWCryptoError::hashMismatch(std::string(64, 'a'), std::string(64, 'b')),
       "Integrity check failed (expected aaaaaaaaaaaa\u2026, got bbbbbbbbbbbb\u2026)"},
      {TWCryptoError::hashMismatch("abc", ""),
       "Integrity check failed (expected abc\u2026, got \u2026)"},
      {TWCryptoError::malformedSealed(), "Malformed sealed box"},
      {TWCryptoError::authenticationFailed(), "Decryption failed (wrong key or tampered data)"},
      {TWCryptoError::invalidRecoveryCode(), "Invalid recovery code"},
      {TWCryptoError::invalidEncoding(), "Invalid encoding"},
      {TWCryptoError::invalidFragment(), "Invalid link key fragment"},
      {TWCryptoError::invalidMeta(), "Invalid metadata"},
      {TWCryptoError::sizeMismatch(), "Size mismatch"},
      {TWCryptoError::fileChangedDuringRead(), "File changed while it was being read"},
      {TWCryptoError::invalidChunkIndex(), "Invalid chunk index"},
      {TWCryptoError::invalidPublicKey(), "Invalid public key"},
      {TWCryptoError::invalidPassword(),
       "A link password and its salt must both be present (and non-empty)"},
      {TWCryptoError::quickSendTooLarge(), "Quick Send item is too large"},
  };
  // The two hashMismatch rows show that the ellipsis follows even a digest that was not cut: "abc"
  // stays whole and an empty digest leaves the ellipsis alone.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
  // Twelve user-perceived characters, not bytes.
  EXPECT_EQ(TWCryptoError::hashMismatch("e\xCC\x81"
                                        "bcdefghijklmn",
                                        "x")
                .what(),
            std::string("Integrity check failed (expected e\xCC\x81"
                        "bcdefghijkl\u2026, got x\u2026)"));
  EXPECT_EQ(TWCryptoError::invalidKeyLength(16), TWCryptoError::invalidKeyLength(16));
  // The same case with another length is a different error, so the tests above that compare whole
  // errors check the payload too.
  EXPECT_NE(TWCryptoError::invalidKeyLength(16), TWCryptoError::invalidKeyLength(31));
  EXPECT_NE(TWCryptoError::malformedSealed(), TWCryptoError::authenticationFailed());
}

}  // namespace
}  // namespace tw
