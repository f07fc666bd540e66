/*
 * Tests DropCrypto in two ways: against pinned results from fixed keys, and by round trips with
 * freshly generated ones. The cleaning tests run tables of input and expected output through the
 * sanitizers. For received items, upload() plays the stranger's side and openItem the owner's.
 * Failures are checked through cryptoErrorOf, which hands back the error a call throws so that it
 * can be compared with the expected one.
 */
#include "crypto/DropCrypto.h"

#include <gtest/gtest.h>

#include "crypto/B64.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/MasterKey.h"
#include "crypto/MetaJSON.h"
#include "crypto/TWCrypto.h"
#include "crypto/testing/CryptoTestSupport.h"

namespace tw {
namespace {

// The key pinned in PasswordKey was derived with these parameters; changing one of them changes
// it.
const Argon2Params kSmall{64, 1, 1, 32};
// 64 lower-case hex characters, the length of a SHA-256 digest in hex. OpenItem relies on metadata
// with this digest being accepted.
const std::string kDigest(64, 'c');
// Fixed X25519 private keys. The fingerprint, the fragments and the agreed key pinned below follow
// from them, so they cannot be replaced without new expected values.
const Bytes kAlicePriv =
    bytesFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes kBobPriv =
    bytesFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

// Counts repetitions, not bytes: 81 times a two-byte letter makes 162 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DropCryptoTest, ReceivedBlobPrefix) {
  // Only the start of the id counts. Neither its length nor the characters after the prefix are
  // looked at, so the bare prefix passes too.
  EXPECT_TRUE(DropCrypto::isReceivedBlob("d40bb10b" + std::string(56, '0')));
  EXPECT_TRUE(DropCrypto::isReceivedBlob("d40bb10b"));
  EXPECT_FALSE(DropCrypto::isReceivedBlob("D40BB10B" + std::string(56, '0')));
  // The prefix occurs here, but not at the start.
  EXPECT_FALSE(DropCrypto::isReceivedBlob("00d40bb10b"));
  EXPECT_FALSE(DropCrypto::isReceivedBlob(""));
  EXPECT_EQ(DropCrypto::labelMax, 80);
}

TEST(DropCryptoTest, FragmentAndFingerprint) {
  const PairingKeyPair alice(kAlicePriv);
  EXPECT_EQ(DropCrypto::fingerprint(alice.publicKey()), "377d95b73c5f99dd615c79b6d405636f");
  const std::string base =
      "pk=hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo&fp=377d95b73c5f99dd615c79b6d405636f";
  EXPECT_EQ(DropCrypto::fragment(alice.publicKey(), ""), base);
  // The tab and the zero-width space are removed and the blanks trimmed. With nothing left, the
  // "&l=" part is omitted altogether instead of being left empty.
  EXPECT_EQ(DropCrypto::fragment(alice.publicKey(), " \t\xE2\x80\x8B "), base);  // cleans to ""
  EXPECT_EQ(DropCrypto::fragment(alice.publicKey(), "Tax papers"), base + "&l=VGF4IHBhcGVycw");
  // Cleaning happens before encoding, so this untidy label gives the same fragment as the tidy one
  // above.
  EXPECT_EQ(DropCrypto::fragment(alice.publicKey(), "  Tax   papers\n"),
            base + "&l=VGF4IHBhcGVycw");
}

TEST(DropCryptoTest, LabelCleaning) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xAEb"
  // would be read as one escape, not as a byte and the letter "b". In the second case the
  // ideographic space first becomes a plain one and then merges with the spaces around it. In the
  // third the separate accent is composed, and the letter that was already composed stays as it
  // is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Tax\tpapers\xC2\xA0", "Taxpapers"},  // tab removed, no-break space trimmed
      {"  a \xE3\x80\x80  b  ", "a b"},
      {"e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xE2\x80\xAE"
       "b\xEF\xBB\xBF"
       "c\xC2\xAD",
       "abc"},  // bidi override, BOM, soft hyphen
      {repeat("x", 100), repeat("x", 80)},
      {repeat("\xC3\xA9", 81), repeat("\xC3\xA9", 80)},  // scalars, not bytes
      {repeat("x", 79) + " y", repeat("x", 79)},         // cut, then trimmed again
      {"\x01\x02", ""},
  };
  for (const auto& [label, cleaned] : cases)
    EXPECT_EQ(DropCrypto::sanitizeLabel(label), cleaned) << label;
}

TEST(DropCryptoTest, NameCleaning) {
  const std::string letters300 = repeat("a", 300);
  // "a/ . /" shows the backward search: the piece after the last slash is empty, " . " trims to
  // nothing, and "a" is taken. The six reserved characters give six underscores, since only runs
  // of spaces are collapsed. "com10" and "COM0.txt" stay as they are because just the digits 1 to
  // 9 make a device name. In the case of 2047 "d/" pairs, these fill 4094 bytes and "e" is byte
  // 4095, so the two-byte letter would cross the limit of 4096 and is dropped with what follows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../x.pdf", "x.pdf"},
      {"..\\..\\x.pdf", "x.pdf"},
      {"folder/report.pdf/", "report.pdf"},
      {"a/ . /", "a"},
      {"...", "Received file"},
      {"", "Received file"},
      {"/", "Received file"},
      {"\x01\x02", "Received file"},
      {"what?.txt", "what_.txt"},
      {"a\"*:<>|b", "a______b"},
      {"a\xE2\x81\x84"
       "b\xEF\xBC\x8F"
       "c",
       "a_b_c"},  // fraction slash, fullwidth solidus
      {"aux", "_aux"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"con.txt", "_con.txt"},
      {"LPT9", "_LPT9"},
      {"com10", "com10"},
      {"COM0.txt", "COM0.txt"},
      {"auxiliary", "auxiliary"},
      {"  a   b  ", "a b"},
      {".hidden", "hidden"},
      {"name.", "name"},
      {"r\xE2\x80\xAE"
       "fdp.exe",
       "rfdp.exe"},  // right-to-left override removed
      {"a\tb\nc", "abc"},
      {"x\xC2\xA0y", "x y"},
      {"e\xCC\x81.txt", "\xC3\xA9.txt"},
      {letters300 + ".pdf", repeat("a", 196) + ".pdf"},
      {letters300 + "." + repeat("b", 24), repeat("a", 200)},  // 25-character extension
      {letters300 + ". . ", repeat("a", 200)},
      {repeat("\xC3\xA9", 150) + ".txt", repeat("\xC3\xA9", 98) + ".txt"},  // whole scalars
      {repeat("a", 199) + " " + repeat("b", 10), repeat("a", 199)},         // trimmed after the cut
      // Only the first 4 KiB of a name are read: the path piece after them is never seen, and
      // a code point that the 4 KiB would split is left out whole.
      {repeat("x", 4096) + "/b.txt", repeat("x", 200)},
      {repeat("d/", 2047) + "e\xC3\xA9" + repeat("f", 10), "e"},
      {repeat("/", 4095) + "\xC3\xA9.txt", "Received file"},
      {repeat("y", 50) + ".pdf/" + repeat(" ", 8 << 20), repeat("y", 50) + ".pdf"},
  };
  for (const auto& [name, cleaned] : cases) {
    EXPECT_EQ(DropCrypto::sanitizeName(name), cleaned) << name;
  }
}

TEST(DropCryptoTest, MimeCleaning) {
  const std::string fallback = "application/octet-stream";
  // The refused forms cover separate rules: no slash, two slashes, an empty half, and a half that
  // starts with something other than a letter or digit. The last two rows sit on either side of
  // the length limit, as "text/" takes 5 bytes of the 127.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" image/PNG \n", "image/png"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"application/epub+zip", "application/epub+zip"},
      {"text/html", fallback},
      {"image/svg+xml", fallback},
      {"application/xhtml+xml", fallback},
      {"text/javascript", fallback},
      {"application/ecmascript", fallback},
      {"text/plain; charset=utf-8", fallback},
      {"textplain", fallback},
      {"a/b/c", fallback},
      {"/b", fallback},
      {"a/", fallback},
      {"-a/b", fallback},
      {"a/.b", fallback},
      {"", fallback},
      {"text/" + std::string(122, 'a'), "text/" + std::string(122, 'a')},  // 127 bytes
      {"text/" + std::string(123, 'a'), fallback},                         // 128 bytes
  };
  for (const auto& [mime, cleaned] : cases)
    EXPECT_EQ(DropCrypto::sanitizeMime(mime), cleaned) << mime;
}

TEST(DropCryptoTest, MetaCleaning) {
  FileMeta received("../evil.html", "text/html", 7, kDigest, "2024-01-02T03:04:05Z");
  // sanitizeMeta builds a new value with version 1, so the version received does not carry over.
  received.v = 3;
  const FileMeta clean = DropCrypto::sanitizeMeta(received);
  // The path is gone but the ".html" ending stays: the name is made fit for a file system, while
  // the type is what changes for active content.
  EXPECT_EQ(clean,
            FileMeta("evil.html", "application/octet-stream", 7, kDigest, "2024-01-02T03:04:05Z"));
  // The flag says whether the time survives. The shape takes 19 characters, so the row without "Z"
  // fails on length. The offset and the trailing line break pass the shape and fail because what
  // remains is not exactly "Z".
  const std::vector<std::pair<std::string, bool>> times = {
      {"2024-01-02T03:04:05Z", true},
      {"2024-01-02T03:04:05.1Z", true},
      {"2024-01-02T03:04:05.123Z", true},
      {"2024-01-02T03:04:05.1234Z", false},
      {"2024-01-02T03:04:05.Z", false},
      {"2024-01-02T03:04:05+01:00", false},
      {"2024-01-02T03:04:05", false},
      {"2024-01-02 03:04:05Z", false},
      {"2024-01-02T03:04:05Z\n", false},
      {" 2024-01-02T03:04:05Z", false},
      {"\xD9\xA2"
       "024-01-02T03:04:05Z",
       false},  // a non-ASCII digit
  };
  for (const auto& [time, kept] : times) {
    FileMeta meta("n", "a/b", 1, kDigest, time);
    EXPECT_EQ(DropCrypto::sanitizeMeta(meta).mtime.has_value(), kept) << time;
  }
}

TEST(DropCryptoTest, KeyPairWrap) {
  const MasterKey mk = MasterKey::generate();
  const PairingKeyPair pair = PairingKeyPair::generate();
  const Bytes wrapped =
      DropCrypto::wrapPrivateKey(mk.bytes(), pair.privateKey().rawRepresentation());
  // 32 bytes of private key and 29 that sealing adds.
  EXPECT_EQ(wrapped.size(), 61u);
  EXPECT_EQ(DropCrypto::openKeyPair(mk.bytes(), wrapped, pair.publicKey()).publicKey(),
            pair.publicKey());
  // The box opens here, as the master key is right; the comparison with the stored public key is
  // what fails.
  EXPECT_EQ(cryptoErrorOf([&] {
              DropCrypto::openKeyPair(mk.bytes(), wrapped, PairingKeyPair::generate().publicKey());
            }),
            TWCryptoError::invalidPublicKey());
  // With another master key the box itself does not open, so the public keys are never compared.
  EXPECT_EQ(cryptoErrorOf([&] {
              DropCrypto::openKeyPair(MasterKey::generate().bytes(), wrapped, pair.publicKey());
            }),
            TWCryptoError::authenticationFailed());
  // Sealing takes a private key of 16 bytes without complaint. The error comes on opening, when
  // the pair is built from it.
  const Bytes shortKey = DropCrypto::wrapPrivateKey(mk.bytes(), Bytes(16, 1));
  EXPECT_EQ(cryptoErrorOf([&] { DropCrypto::openKeyPair(mk.bytes(), shortKey, pair.publicKey()); }),
            TWCryptoError::invalidKeyLength(16));
  // Here the sealing key is the wrong one: 31 bytes instead of 32.
  EXPECT_EQ(cryptoErrorOf([&] { DropCrypto::wrapPrivateKey(Bytes(31), Bytes(32)); }),
            TWCryptoError::invalidKeyLength(31));
}

TEST(DropCryptoTest, DropKeyAgreesOnBothSides) {
  const PairingKeyPair owner(kBobPriv), ephemeral(kAlicePriv);
  // Each side combines its own private key with the other's public key, while the last two
  // arguments, which form the salt, are the same in both calls.
  const SecretBytes byOwner =
      DropCrypto::dropKey(owner, ephemeral.publicKey(), ephemeral.publicKey(), owner.publicKey());
  const SecretBytes byUploader =
      DropCrypto::dropKey(ephemeral, owner.publicKey(), ephemeral.publicKey(), owner.publicKey());
  EXPECT_EQ(hexString(byOwner), "ee765a64d0ca4a18d985f30b75145164f58edc3f02b80ccaa2d7f773198cb418");
  EXPECT_EQ(byOwner, byUploader);
  // The agreed secret is the same as before and just the two halves of the salt are exchanged,
  // which is enough to give another key.
  EXPECT_NE(
      DropCrypto::dropKey(owner, ephemeral.publicKey(), owner.publicKey(), ephemeral.publicKey()),
      byOwner);
  // A peer key one byte short is reported as invalidPublicKey, not as a wrong key length.
  EXPECT_EQ(cryptoErrorOf(
                [&] { DropCrypto::dropKey(owner, Bytes(31, 1), Bytes(31, 1), owner.publicKey()); }),
            TWCryptoError::invalidPublicKey());
  EXPECT_EQ(cryptoErrorOf(
                [&] { DropCrypto::dropKey(owner, Bytes(32, 0), Bytes(32, 0), owner.publicKey()); }),
            TWCryptoError::invalidPublicKey());
}

// What an uploader sends, made the way an uploader makes it.
struct Upload {
  Bytes ephemeralPublicKey, wrappedKey, metaEnc;
};
// A new ephemeral pair is made on each call and only its public half is returned, as the owner
// needs no more. The file key and the JSON are taken as plain bytes so that tests can seal
// unacceptable ones correctly and reach the checks that come after opening.
Upload upload(const PairingKeyPair& owner, ByteView fileKey, ByteView metaJSON) {
  const PairingKeyPair ephemeral = PairingKeyPair::generate();
  const SecretBytes key =
      DropCrypto::dropKey(ephemeral, owner.publicKey(), ephemeral.publicKey(), owner.publicKey());
  return Upload{ephemeral.publicKey(), TWCrypto::seal(key, fileKey, CryptoContext::dropWrap),
                TWCrypto::seal(key, metaJSON, CryptoContext::dropMeta)};
}

TEST(DropCryptoTest, OpenItem) {
  const PairingKeyPair owner = PairingKeyPair::generate();
  const SecretBytes fk = ChunkCrypto::generateFileKey();
  const FileMeta meta("../a.html", "text/html", 10, kDigest);
  const Upload good = upload(owner, fk, MetaJSON::encode(meta));
  const auto item =
      DropCrypto::openItem(owner, good.ephemeralPublicKey, good.wrappedKey, good.metaEnc);
  EXPECT_EQ(item.fileKey, fk);
  EXPECT_EQ(item.meta, meta);  // as received; cleaning is the caller's next step

  const auto open = [&](const Upload& u) {
    return cryptoErrorOf(
        [&] { DropCrypto::openItem(owner, u.ephemeralPublicKey, u.wrappedKey, u.metaEnc); });
  };
  // A folder is refused even though the uploader sealed it correctly, because an item must be a
  // file.
  EXPECT_EQ(open(upload(owner, fk, MetaJSON::encode(FolderMeta("x")))),
            TWCryptoError::invalidMeta());
  // The size of -1 is what makes this metadata unacceptable; the other values are ordinary.
  EXPECT_EQ(open(upload(owner, fk, MetaJSON::encode(FileMeta("n", "a/b", -1, kDigest)))),
            TWCryptoError::invalidMeta());
  // The key box opens without trouble, and the length check that follows reports the 16 bytes.
  EXPECT_EQ(open(upload(owner, Bytes(16, 1), MetaJSON::encode(meta))),
            TWCryptoError::invalidKeyLength(16));
  // Both boxes are sealed under the same key, so only their labels, dropWrap and dropMeta, tell
  // them apart. Without separate labels the exchange would get past the opening step.
  Upload swapped = good;
  std::swap(swapped.wrappedKey, swapped.metaEnc);
  EXPECT_EQ(open(swapped), TWCryptoError::authenticationFailed());
  Upload badKey = good;
  badKey.ephemeralPublicKey = Bytes(32, 0);
  EXPECT_EQ(open(badKey), TWCryptoError::invalidPublicKey());
}

TEST(DropCryptoTest, LinkSecret) {
  const MasterKey mk = MasterKey::generate();
  const DropCrypto::LinkSecret link("tok", "Say \"hi\" / bye", "f-1");
  const Bytes sealed = DropCrypto::sealLink(mk.bytes(), link);
  // Pins the exact stored text: the order of the members, the escaped quotes and the slash left
  // unescaped.
  EXPECT_EQ(stringOf(toBytes(TWCrypto::open(mk.bytes(), sealed, CryptoContext::dropLink))),
            R"({"v":1,"token":"tok","label":"Say \"hi\" / bye","folderId":"f-1"})");
  EXPECT_EQ(DropCrypto::openLink(mk.bytes(), sealed), link);

  // The version in the struct is ignored on sealing, so the record that comes back equals `link`
  // and not v7.
  DropCrypto::LinkSecret v7 = link;
  v7.v = 7;  // always written as 1
  EXPECT_EQ(DropCrypto::openLink(mk.bytes(), DropCrypto::sealLink(mk.bytes(), v7)), link);

  // Seals hand-written text with the right key and label, so that a failure below comes from the
  // JSON and not from opening the box.
  const auto sealJSON = [&](std::string_view json) {
    return TWCrypto::seal(mk.bytes(), viewOf(json), CryptoContext::dropLink);
  };
  // Reading depends neither on the order of the members nor on their number: the unknown "x" is
  // ignored, and an empty label is allowed.
  EXPECT_EQ(DropCrypto::openLink(
                mk.bytes(), sealJSON(R"({"folderId":"f","label":"","token":"t","v":1,"x":2})")),
            DropCrypto::LinkSecret("t", "", "f"));
  // In turn: another version, a missing folderId, a version that is text, a number of 2^64 that is
  // refused even in a member nobody reads, a document that is not an object, and text that is not
  // JSON.
  for (const char* bad :
       {R"({"v":2,"token":"t","label":"l","folderId":"f"})", R"({"v":1,"token":"t","label":"l"})",
        R"({"v":"1","token":"t","label":"l","folderId":"f"})",
        R"({"v":1,"token":"t","label":"l","folderId":"f","x":18446744073709551616})", "[]",
        "nope"}) {
    EXPECT_EQ(cryptoErrorOf([&] { DropCrypto::openLink(mk.bytes(), sealJSON(bad)); }),
              TWCryptoError::invalidMeta())
        << bad;
  }
  // The part before the zero byte is a valid record. The text is refused only because the parser
  // is given the full length and sees the tail.
  const std::string trailing =
      std::string(R"({"v":1,"token":"t","label":"l","folderId":"f"})") + '\0' + "tail";
  EXPECT_EQ(cryptoErrorOf([&] { DropCrypto::openLink(mk.bytes(), sealJSON(trailing)); }),
            TWCryptoError::invalidMeta());
  // A wrong master key must stay distinguishable from a damaged record, so it is not reported as
  // invalidMeta.
  EXPECT_EQ(cryptoErrorOf([&] { DropCrypto::openLink(MasterKey::generate().bytes(), sealed); }),
            TWCryptoError::authenticationFailed());
}

TEST(DropCryptoTest, PasswordKey) {
  const Bytes salt(16, 7);
  EXPECT_EQ(hexString(DropCrypto::derivePasswordKey("hunter2", salt, kSmall)),
            "021dcbaf92990f66528aee5b7b5669037ffc332186e8b4e6a740b6f1a14a00b8");
  // Refused before any Argon2 work: these parameters and this salt would fail in libargon2.
  EXPECT_EQ(cryptoErrorOf([&] {
              DropCrypto::derivePasswordKey("", {}, Argon2Params{0, 0, 0, 0});
            }),
            TWCryptoError::invalidPassword());
  // With a password present the call does reach Argon2, which refuses the empty salt. Only the
  // case of the error is compared, not any detail it carries.
  EXPECT_EQ(cryptoErrorOf([&] { DropCrypto::derivePasswordKey("pw", {}, kSmall); }).errorCase(),
            TWCryptoError::Case::argon2);
}

}  // namespace
}  // namespace tw
