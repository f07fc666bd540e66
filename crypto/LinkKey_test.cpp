/*
 * Checks the link key's text form and parsing, the entry key with and without a password, and the
 * sealing of link entries. Fixed expectations rest on a counting byte sequence, while random keys
 * serve the round trips. Refusals are compared as whole error values, so the length carried by
 * invalidKeyLength is checked too. One test also searches freed memory for traces of the key.
 */
#include "crypto/LinkKey.h"

#include <gtest/gtest.h>

#include <numeric>

#include "crypto/B64.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"
#include "crypto/testing/CryptoTestSupport.h"
#include "crypto/testing/FreedMemoryWatch.h"

namespace tw {
namespace {

// The expected hex in the EntryKey test depends on these parameters, so changing them means
// computing it again.
const Argon2Params kSmall{64, 1, 1, 32};

// counting(4) gives 0, 1, 2, 3. The same size gives the same bytes each time, which the fixed
// expectations need.
SecretBytes counting(std::size_t size) {
  SecretBytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

TEST(LinkKeyTest, FragmentGoldenAndRoundTrip) {
  const LinkKey golden(counting(32));
  EXPECT_EQ(golden.fragment(), "k=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  const LinkKey key = LinkKey::generate();
  const std::string fragment = key.fragment();
  // 32 bytes are 256 bits; 42 base64 characters hold only 252, so 43 are needed, and "k=" makes
  // 45.
  EXPECT_EQ(fragment.size(), 45u);
  EXPECT_TRUE(fragment.starts_with("k="));
  // The search starts at 2 to pass the "=" of the prefix; a later one would be padding.
  EXPECT_EQ(fragment.find('=', 2), std::string::npos);
  EXPECT_EQ(LinkKey::fromFragment(fragment), key);
  EXPECT_EQ(LinkKey::fromFragment("#" + fragment), key);
  EXPECT_NE(LinkKey::generate(), key);
}

TEST(LinkKeyTest, FragmentParsing) {
  const LinkKey a(counting(32));
  const LinkKey b = LinkKey::generate();
  // Two keys are present and the first wins, after "x=1" and the empty piece have been skipped.
  EXPECT_EQ(LinkKey::fromFragment("x=1&&" + a.fragment() + "&" + b.fragment()), a);
  // Standard alphabet and padding are accepted too.
  EXPECT_EQ(LinkKey::fromFragment("k=" + B64::encode(a.bytes()) + "&z"), a);

  // Only one "#" is dropped, so "##k=" leaves a piece beginning with "#", which fails the prefix
  // test just as a capital K or a leading space does. "k=" alone decodes to zero bytes, so its
  // error comes from the constructor's length check and not from the parser.
  const std::vector<std::pair<std::string, TWCryptoError>> refused = {
      {"", TWCryptoError::invalidFragment()},
      {"#", TWCryptoError::invalidFragment()},
      {"##" + a.fragment(), TWCryptoError::invalidFragment()},
      {"K" + a.fragment().substr(1), TWCryptoError::invalidFragment()},
      {" " + a.fragment(), TWCryptoError::invalidFragment()},
      {"k=" + B64::encodeURL(counting(32)).substr(0, 42) + "*", TWCryptoError::invalidFragment()},
      {"k=%41" + B64::encodeURL(counting(32)).substr(3), TWCryptoError::invalidFragment()},
      {"k=" + B64::encodeURL(counting(31)), TWCryptoError::invalidKeyLength(31)},
      {"k=" + B64::encodeURL(counting(33)), TWCryptoError::invalidKeyLength(33)},
      {"k=", TWCryptoError::invalidKeyLength(0)},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(cryptoErrorOf([&text = text] { LinkKey::fromFragment(text); }), error) << text;
  }
  EXPECT_EQ(cryptoErrorOf([&] { LinkKey(counting(16)); }), TWCryptoError::invalidKeyLength(16));
}

TEST(LinkKeyTest, ReadingAFragmentLeavesNoUnwipedCopyOfTheKey) {
  if (!FreedMemoryWatch::available()) GTEST_SKIP() << "the free hook could not be installed";
  const LinkKey key = LinkKey::generate();
  const std::string url = key.fragment().substr(2);
  const std::string standard = B64::encode(key.bytes());
  // The key is sought in both base64 spellings and as raw bytes. Prefixes are used so that a
  // partial copy is found too: 24 characters stand for the first 18 bytes.
  const std::vector<std::string> needles = {
      url.substr(0, 24), standard.substr(0, 24),
      std::string(key.bytes().begin(), key.bytes().begin() + 16)};
  // Two inputs parse and two fail at different stages: "*" is refused after 42 good characters,
  // while the last one's 47 characters decode to 35 bytes and fail the length check.
  const std::vector<std::string> fragments = {"#k=" + url, "k=" + standard,
                                              "k=" + url.substr(0, 42) + "*", "k=" + url + "AAAA"};
  for (const auto& fragment : fragments) {
    FreedMemoryWatch watch(needles);
    // Success and refusal are both acceptable here. Catching the error lets the check below run
    // after unwinding has released the decoded bytes.
    try {
      LinkKey::fromFragment(fragment);
    } catch (const TWCryptoError&) {
    }
    EXPECT_EQ(watch.hits(), 0u) << fragment;
  }
}

TEST(LinkKeyTest, EntryKey) {
  const LinkKey key(counting(32));
  // Without a password the link key itself; no Argon2 runs (these parameters would fail).
  EXPECT_EQ(key.entryKey(std::nullopt, std::nullopt, Argon2Params{0, 0, 0, 0}), key.bytes());

  const Bytes salt(16, 7);
  const SecretBytes entry = key.entryKey("hunter2", salt, kSmall);
  EXPECT_EQ(hexString(entry), "b8d320f7e3db98163685c220cfe4acb37577b57fe4f0d5fc2161c0bb9441dcdb");
  EXPECT_EQ(key.entryKey("hunter2", salt, kSmall), entry);
  Bytes otherSalt = salt;
  // A single flipped bit in the salt must be enough to change the key.
  otherSalt[0] ^= 1;
  EXPECT_NE(key.entryKey("hunter2", otherSalt, kSmall), entry);

  // Each pair has a missing or empty half, but none has both missing, since that is the valid case
  // without a password. An empty password does not count as no password.
  const std::vector<std::pair<std::optional<std::string>, std::optional<Bytes>>> refused = {
      {"", salt}, {"pw", std::nullopt}, {"pw", Bytes{}}, {std::nullopt, salt}, {"", Bytes{}}};
  for (const auto& [password, passwordSalt] : refused) {
    EXPECT_EQ(cryptoErrorOf([&, &password = password, &passwordSalt = passwordSalt] {
                key.entryKey(password, passwordSalt, kSmall);
              }),
              TWCryptoError::invalidPassword());
  }
}

TEST(LinkKeyTest, SealedEntries) {
  const MasterKey mk = MasterKey::generate();
  const SecretBytes entry = LinkKey::generate().bytes();
  const EntryMeta meta =
      EntryMeta::file(FileMeta("a.pdf", "application/pdf", 3, std::string(64, 'f')));
  const Bytes sealed = sealLinkMeta(entry, meta);
  EXPECT_EQ(openLinkMeta(entry, sealed), meta);
  const auto auth = TWCryptoError::authenticationFailed();
  EXPECT_EQ(cryptoErrorOf([&] { openLinkMeta(LinkKey::generate().bytes(), sealed); }), auth);
  // The master key is made from the same 32 bytes, so the context alone separates the two and
  // causes the failure.
  EXPECT_EQ(cryptoErrorOf([&] { MasterKey(entry).openMeta(sealed); }), auth);

  FolderMeta folder("Docs");
  // The constructor left this at 1; 2 is what validation refuses.
  folder.v = 2;
  EXPECT_EQ(cryptoErrorOf([&] { sealLinkMeta(entry, EntryMeta::folder(folder)); }),
            TWCryptoError::invalidMeta());
  // The metadata is valid here, so the error can only come from the 16-byte key.
  EXPECT_EQ(cryptoErrorOf([&] { sealLinkMeta(Bytes(16), meta); }),
            TWCryptoError::invalidKeyLength(16));

  const SecretBytes fk = ChunkCrypto::generateFileKey();
  const Bytes wrapped = wrapLinkKey(entry, fk);
  EXPECT_EQ(unwrapLinkKey(entry, wrapped), fk);
  // The key is right and only the context is wrong; the next check has both wrong.
  EXPECT_EQ(cryptoErrorOf([&] { TWCrypto::open(entry, wrapped, CryptoContext::fkWrap); }), auth);
  EXPECT_EQ(cryptoErrorOf([&] { mk.unwrapFileKey(wrapped); }), auth);
  // Unlike the master-key unwrap, any length comes back as it is.
  EXPECT_EQ(unwrapLinkKey(entry, wrapLinkKey(entry, Bytes(5, 1))).size(), 5u);
}

}  // namespace
}  // namespace tw
