/*
 * Checks the master key, the password and recovery key derivations and the recovery code text form
 * against golden values and required failures. Golden cases feed fixed counting bytes, so a change
 * to a label, key order or normalisation step shows up as a different hex string; the round-trip
 * cases use random keys and compare what comes back. Expected failures go through cryptoErrorOf,
 * which hands the thrown error back so that its case and payload can be compared. The last test
 * runs the code parser under a watch on freed memory, looking for remains of the secret. Tests
 * share no mutable state and can run in any order.
 */
#include "crypto/MasterKey.h"

#include <gtest/gtest.h>

#include <numeric>

#include "crypto/B64.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/KeyDerivation.h"
#include "crypto/RecoveryCode.h"
#include "crypto/TWCrypto.h"
#include "crypto/testing/CryptoTestSupport.h"
#include "crypto/testing/FreedMemoryWatch.h"

namespace tw {
namespace {

// Fills the buffer with 0, 1, 2 and so on, so counting(32) is 00..1f. It serves as master key,
// salt and recovery secret, and with other sizes as a key of the wrong length.
SecretBytes counting(std::size_t size) {
  SecretBytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

// The last value is the Argon2 output length, which one test below lowers to 16. The password
// golden values depend on these numbers, so changing one means recomputing them.
const Argon2Params kSmall{64, 1, 1, 32};

// Golden values computed independently (libargon2's own argon2id_hash_raw and another HKDF
// and HMAC implementation) for the master key 00..1f.
TEST(MasterKeyTest, GoldenSubKeysAndKeyedHashes) {
  const MasterKey mk(counting(32));
  EXPECT_EQ(hexString(mk.blindKey()),
            "849b3876b4f29d139f88223533d4a564da4a4f538f69ad9043ee7321b1bbbc7a");
  EXPECT_EQ(hexString(mk.dedupeKey()),
            "5770c9b4a6c0d11d73cd7a6588964fb8410e5334b9dba11b94dd29bf5f8435f8");
  EXPECT_EQ(hexString(mk.appDataKey()),
            "af5d5b19731b1529d88d4c9be4189eb92aa0baac930b1228845dc0b8e530fac5");
  EXPECT_EQ(hexString(mk.quickSendKey()),
            "223b8c6b53457a4f2caacb66532c4c5426e359b3848af85dc3549aca24f9c524");
  // The mixed-case name goes in unfolded, so this value pins the name normalisation as well as the
  // keyed hash.
  EXPECT_EQ(mk.nameBlindIndex("Report.PDF"),
            "28795447d849bc4724edcb4c37ad345a80087b53449622f18b7b25860b320cf8");
  // blobId is given the SHA-256 digest of the content, not the content itself.
  EXPECT_EQ(mk.blobId(TWCrypto::sha256(bytesOf("abc"))),
            "f4672c79b467bf42bb76f153c3bfb61b59fb462052264cce34dbf1a34939b8e1");
}

TEST(MasterKeyTest, ConstructionAndEquality) {
  // 31 and 33 sit on either side of the one accepted length, 32. The error carries the length
  // received, so 31 bytes must give invalidKeyLength(31).
  for (std::size_t size : {0, 16, 31, 33}) {
    EXPECT_EQ(cryptoErrorOf([&] { MasterKey{counting(size)}; }),
              TWCryptoError::invalidKeyLength(static_cast<std::int64_t>(size)));
  }
  const MasterKey a(counting(32));
  const MasterKey b = MasterKey::fromBytes(counting(32));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.blindKey(), b.blindKey());
  // Two sub-keys of one master key must differ, or a value computed for one purpose would be valid
  // for the other.
  EXPECT_NE(a.blindKey(), a.dedupeKey());
  EXPECT_NE(MasterKey::generate(), MasterKey::generate());
}

TEST(MasterKeyTest, WrapsAreBoundToTheirLabels) {
  const MasterKey mk = MasterKey::generate();
  const SecretBytes kek = ChunkCrypto::generateFileKey();
  const SecretBytes rk = ChunkCrypto::generateFileKey();
  const Bytes underKek = mk.wrapWithKek(kek);
  const Bytes underRecovery = mk.wrapWithRecovery(rk);
  // 61 is the 32-byte key plus 29 bytes of box overhead: 1 leading byte, a 12-byte nonce and a
  // 16-byte tag.
  EXPECT_EQ(underKek.size(), 61u);
  EXPECT_EQ(underRecovery.size(), 61u);
  EXPECT_EQ(MasterKey::unwrapWithKek(kek, underKek), mk);
  EXPECT_EQ(MasterKey::unwrapWithRecovery(rk, underRecovery), mk);
  const auto auth = TWCryptoError::authenticationFailed();
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey::unwrapWithKek(rk, underKek); }), auth);
  // rk is the very key that sealed this box, so the label alone makes it fail. The checks around
  // it use a wrong key, which would fail even if labels were ignored.
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey::unwrapWithKek(rk, underRecovery); }), auth);
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey::unwrapWithRecovery(rk, underKek); }), auth);
  EXPECT_EQ(cryptoErrorOf([&] { mk.wrapWithKek(Bytes(16)); }), TWCryptoError::invalidKeyLength(16));
  // A wrap that opens to the wrong length is refused, not returned.
  const Bytes shortKey = TWCrypto::seal(kek, Bytes(16), CryptoContext::mkWrap);
  // The box authenticates under the right key and label, so the error names the length found
  // inside rather than an authentication failure.
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey::unwrapWithKek(kek, shortKey); }),
            TWCryptoError::invalidKeyLength(16));

  const SecretBytes fk = ChunkCrypto::generateFileKey();
  const Bytes wrappedFile = mk.wrapFileKey(fk);
  EXPECT_EQ(wrappedFile.size(), 61u);
  EXPECT_EQ(mk.unwrapFileKey(wrappedFile), fk);
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey::generate().unwrapFileKey(wrappedFile); }), auth);
  // Both calls sit inside the lambda, so the test accepts a refusal of the 16-byte file key at
  // either wrapping or unwrapping.
  EXPECT_EQ(cryptoErrorOf([&] { mk.unwrapFileKey(mk.wrapFileKey(Bytes(16))); }),
            TWCryptoError::invalidKeyLength(16));
  // Even with the master key's own bytes passed as the KEK, a file-key box must not open as a
  // master-key wrap.
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey::unwrapWithKek(mk.bytes(), wrappedFile); }), auth);
}

TEST(MasterKeyTest, BlindIndexNormalisesCaseAndComposition) {
  // Each pair is a name as typed and the form that gets hashed. The names are spelled in UTF-8
  // bytes so that an editor cannot recompose them: the second input is three bytes and its
  // canonical form two.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"Report.PDF", "report.pdf"},
      {"e\xCC\x81", "\xC3\xA9"},                                 // decomposed -> U+00E9
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // no final sigma
      {"\xC4\xB0", "i\xCC\x87"},                                 // U+0130, full mapping
  };
  const MasterKey mk = MasterKey::generate();
  for (const auto& [name, canonical] : inputs) {
    EXPECT_EQ(MasterKey::blindIndexInput(name), canonical);
    // The canonical form is hashed through the same path, so this also requires that normalising
    // an already normalised name leaves the index unchanged.
    EXPECT_EQ(mk.nameBlindIndex(name), mk.nameBlindIndex(canonical));
  }
  const std::string index = mk.nameBlindIndex("Report.PDF");
  // 32 hash bytes written as two hex digits each.
  EXPECT_EQ(index.size(), 64u);
  EXPECT_EQ(index.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(mk.nameBlindIndex("a"), mk.nameBlindIndex("b"));
}

TEST(MasterKeyTest, BlobIdsAreStablePerAccountAndUnrelatedAcross) {
  const Bytes digest = TWCrypto::sha256(bytesOf("content"));
  const MasterKey a = MasterKey::generate(), b = MasterKey::generate();
  // Equal content under one master key must give equal ids, so the id cannot depend on a nonce or
  // other random input.
  EXPECT_EQ(a.blobId(digest), a.blobId(digest));
  EXPECT_NE(a.blobId(digest), b.blobId(digest));
}

TEST(MasterKeyTest, AppDataRecordsOpenOnlyUnderTheirName) {
  const MasterKey mk = MasterKey::generate();
  const Bytes sealed = mk.sealAppData("today.pins", bytesOf("[1,2]"));
  // "[1,2]" is 5 bytes, and the box adds 29.
  EXPECT_EQ(sealed.size(), 5u + 29u);
  EXPECT_EQ(toBytes(mk.openAppData("today.pins", sealed)), bytesOf("[1,2]"));
  // Opening with the bare primitive pins which sub-key is used and that the context string ends in
  // the record name. A change to either would leave stored records unreadable.
  EXPECT_EQ(toBytes(TWCrypto::open(mk.appDataKey(), sealed, "tarnwell/v1/appData/today.pins")),
            bytesOf("[1,2]"));
  EXPECT_EQ(cryptoErrorOf([&] { mk.openAppData("today.other", sealed); }),
            TWCryptoError::authenticationFailed());
}

TEST(KeyDerivationTest, PasswordKeysGolden) {
  const PasswordKeys keys = deriveFromPassword("correct horse", counting(16), kSmall);
  EXPECT_EQ(hexString(keys.kek),
            "3fcf1ae2766245a63b15579725c5e8f6cf5f4b2ab86db4a64f46a3b0ce69f3e3");
  EXPECT_EQ(hexString(keys.authKey),
            "99b101fddc7a27e017af30d9fb7274482d4af3d2986981f041f83d8a3e8c15f7");
  EXPECT_EQ(deriveFromPassword("correct horse", counting(16), kSmall), keys);
  SecretBytes otherSalt = counting(16);
  // Flips one bit of the last salt byte, 0f to 0e. Both derived keys must change, which shows that
  // the whole 16-byte salt takes part.
  otherSalt[15] ^= 1;
  const PasswordKeys other = deriveFromPassword("correct horse", otherSalt, kSmall);
  EXPECT_NE(other.kek, keys.kek);
  EXPECT_NE(other.authKey, keys.authKey);
  // Both keys are 32 bytes whatever the Argon2 output length.
  EXPECT_EQ(deriveFromPassword("pw", counting(16), Argon2Params{64, 1, 1, 16}).kek.size(), 32u);
  // An empty salt is refused by Argon2. The comparison covers the error case alone and leaves its
  // details open.
  EXPECT_EQ(cryptoErrorOf([&] { deriveFromPassword("pw", {}, kSmall); }).errorCase(),
            TWCryptoError::Case::argon2);
}

// Uses the same password and salt as the golden test above, so the parameters are the sole
// difference. It pins the default values: altering them changes both keys for every password.
TEST(KeyDerivationTest, PasswordKeysWithDefaultParameters) {
  const PasswordKeys keys =
      deriveFromPassword("correct horse", counting(16), Argon2Params::defaults());
  EXPECT_EQ(hexString(keys.kek),
            "acb0279ea2738a300c9b3e589050a595586430645ede1992d8f422bd17568f5e");
  EXPECT_EQ(hexString(keys.authKey),
            "2839882bccf769f8647651cc61c8d7feac9ba4117bd4d20d3b955246563f1bd8");
}

// No salt or cost parameter is passed, so the 32-byte secret alone determines both keys.
TEST(KeyDerivationTest, RecoveryKeysGolden) {
  const RecoveryKeys keys = deriveRecoveryKeys(counting(32));
  EXPECT_EQ(hexString(keys.rk), "f362a03c8664f9f514ab532177c91f487524bb19e823c7ff198b717fd3b0b7c1");
  EXPECT_EQ(hexString(keys.rkAuth),
            "deca25749112b2a3d799e7ea40240cfe81b7599bee34353ac1d7887f2930a1f6");
}

TEST(RecoveryCodeTest, FormatGolden) {
  // Each character holds 5 bits, so 256 bits need 52 characters in 13 groups of four, with 4 zero
  // fill bits at the end. For all FF, 51 characters take 255 one-bits as 7, and the last holds
  // 10000, which is Q. Five bytes are exactly 40 bits, hence 8 characters and no fill.
  const std::vector<std::pair<SecretBytes, std::string>> cases = {
      {SecretBytes(32, 0x00), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA"},
      {SecretBytes(32, 0xFF), "7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-777Q"},
      {counting(32), "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ"},
      {counting(5), "AAAQ-EAYE"},
      {{}, ""},
  };
  for (const auto& [secret, code] : cases) {
    EXPECT_EQ(formatRecoveryCode(secret), code);
    // Parsing accepts just the 32-byte secret, so the shorter inputs are checked in the formatting
    // direction alone.
    if (secret.size() == 32) {
      EXPECT_EQ(parseRecoveryCode(code), secret);
    }
  }
}

TEST(RecoveryCodeTest, ParsingIsForgivingAboutLayoutOnly) {
  const SecretBytes secret = counting(32);
  const std::string code = formatRecoveryCode(secret);
  std::string noDashes = code;
  std::erase(noDashes, '-');
  std::string lower = code;
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Letter case, missing or misplaced dashes and white space must not matter. The last entry ends
  // in U+3000, so white space beyond ASCII counts too.
  const std::vector<std::string> accepted = {
      lower,
      noDashes,
      "AAAQEA-YEAUDAOC-AJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ",
      "  AAAQ EAYE\tAUDA-OCAJ\nBIFQ-YDIO-B4IB-CEQT\r\nCQKR-MFYY-DENB-WHA5-DYPQ \xE3\x80\x80",
  };
  for (const auto& text : accepted) EXPECT_EQ(parseRecoveryCode(text), secret) << text;

  // Most of these swap one character and keep the length at 52, so the length check cannot be what
  // refuses them. Ending in B sets the last five bits to 00001, which puts a one in the fill;
  // accepting it would let several codes mean the same secret.
  const std::vector<std::string> refused = {
      noDashes.substr(1),                    // 51 characters
      noDashes + "A",                        // 53 characters
      noDashes.substr(1).insert(0, 1, '0'),  // not in the alphabet
      noDashes.substr(1).insert(0, 1, '1'),
      noDashes.substr(1).insert(0, 1, '8'),
      noDashes.substr(0, 51) + "=",
      noDashes.substr(0, 51) + "B",         // non-zero fill bits
      noDashes.substr(0, 51) + "\xC3\x84",  // a letter outside ASCII
      "",
  };
  for (const auto& text : refused) {
    EXPECT_EQ(cryptoErrorOf([&] { parseRecoveryCode(text); }), TWCryptoError::invalidRecoveryCode())
        << text;
  }
}

// ASCII text as UTF-16 or UTF-32 (little-endian) would hold it.
std::string widened(std::string_view ascii, std::size_t width) {
  std::string out;
  for (const char c : ascii) {
    out += c;
    // Each character is followed by width - 1 zero bytes: "AB" at width 2 becomes 41 00 42 00, and
    // width 1 leaves the text as it is.
    out.append(width - 1, '\0');
  }
  return out;
}

TEST(RecoveryCodeTest, ParsingLeavesNoUnwipedCopyOfTheCode) {
  if (!FreedMemoryWatch::available()) GTEST_SKIP() << "the free hook could not be installed";
  SecretBytes secret(32);
  // Random bytes make it very unlikely that a needle turns up in freed memory by chance.
  TWCrypto::fillRandom(secret);
  const std::string code = formatRecoveryCode(secret);
  std::string lower = code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The code as typed and upper-cased, in each form a text library holds text, and the secret.
  std::vector<std::string> needles = {std::string(secret.begin(), secret.begin() + 16)};
  for (const std::string& text : {lower, code}) {
    // 14 characters are the first three groups with their two dashes.
    for (const std::size_t width : {1, 2, 4}) needles.push_back(widened(text.substr(0, 14), width));
  }
  // The third text ends in 0, which is outside the alphabet, so the path that throws is watched as
  // well. These strings outlive each watch, so releasing them is not counted.
  for (const std::string& typed : {lower, code, lower + " 0"}) {
    FreedMemoryWatch watch(needles);
    try {
      // The returned secret is dropped while the watch is active, so its own release is checked
      // too.
      parseRecoveryCode(typed);
    } catch (const TWCryptoError&) {
    }
    EXPECT_EQ(watch.hits(), 0u) << typed;
  }
}

}  // namespace
}  // namespace tw
