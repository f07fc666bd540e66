/*
 * Checks the X25519 key pair, the pairing key, sealing between two devices and the digit code
 * against fixed values and against wrong input. The two private keys above all play the same
 * roles: Alice is the approver and Bob the new device, so their known shared secret also underlies
 * the fixed pairing key. Sealing is tested with freshly generated keys instead, since there only
 * the round trip, the size and the kind of error matter.
 */
#include "crypto/PairingCrypto.h"

#include <gtest/gtest.h>

#include "crypto/B64.h"
#include "crypto/MasterKey.h"
#include "crypto/testing/CryptoTestSupport.h"

namespace tw {
namespace {

// RFC 7748 section 6.1.
const Bytes kAlicePriv =
    bytesFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes kAlicePub =
    bytesFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Bytes kBobPriv =
    bytesFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Bytes kBobPub =
    bytesFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const std::string kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(PairingKeyPairTest, RFC7748Agreement) {
  const PairingKeyPair alice(kAlicePriv), bob(kBobPriv);
  EXPECT_EQ(alice.publicKey(), kAlicePub);
  EXPECT_EQ(bob.publicKey(), kBobPub);
  EXPECT_EQ(hexString(alice.sharedSecret(kBobPub)), kShared);
  EXPECT_EQ(hexString(bob.sharedSecret(kAlicePub)), kShared);
  // The first byte, 0x77, has its low three bits set, which X25519 clears when it computes (0x77
  // becomes 0x70). Equality shows that the key comes back as given and not in that adjusted form.
  EXPECT_EQ(toBytes(alice.privateKey().rawRepresentation()), kAlicePriv);
}

TEST(PairingKeyPairTest, Construction) {
  const PairingKeyPair fromBytes(kAlicePriv);
  const PairingKeyPair fromKey(X25519PrivateKey::fromRawRepresentation(kAlicePriv));
  EXPECT_EQ(fromBytes.publicKey(), fromKey.publicKey());
  EXPECT_EQ(cryptoErrorOf([] { PairingKeyPair(Bytes(16)); }), TWCryptoError::invalidKeyLength(16));
  EXPECT_EQ(cryptoErrorOf([] { PairingKeyPair(Bytes(33)); }), TWCryptoError::invalidKeyLength(33));
  EXPECT_NE(PairingKeyPair::generate().publicKey(), PairingKeyPair::generate().publicKey());
}

// Low-order points and malformed keys come from anyone on the internet.
TEST(PairingKeyPairTest, UnusablePeerKeysAreInvalidPublicKey) {
  const PairingKeyPair mine = PairingKeyPair::generate();
  // The number 1 in little-endian order, another low-order point.
  Bytes one(32, 0);
  one[0] = 1;
  // A point of order 8 on Curve25519.
  const Bytes order8 =
      bytesFromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  // The three 32-byte values have the right length and are refused during agreement or by the
  // all-zero check; the lengths 31, 33 and 0 are refused before OpenSSL sees them. Callers get the
  // same error either way.
  for (const Bytes& bad : {Bytes(32, 0), one, order8, Bytes(31, 9), Bytes(33, 9), Bytes{}}) {
    EXPECT_EQ(cryptoErrorOf([&] { mine.sharedSecret(bad); }), TWCryptoError::invalidPublicKey())
        << hexString(bad);
  }
}

TEST(PairingCryptoTest, BothSidesAgreeOnThePairingKey) {
  const PairingKeyPair approver(kAlicePriv), device(kBobPriv);
  const SecretBytes onApprover =
      PairingCrypto::pairKey(approver, kBobPub, approver.publicKey(), device.publicKey());
  const SecretBytes onDevice =
      PairingCrypto::pairKey(device, kAlicePub, approver.publicKey(), device.publicKey());
  // A fixed result pins the whole derivation: a changed context, salt order or hash would still
  // let both sides agree with each other, but not with devices already using this key.
  EXPECT_EQ(hexString(onApprover),
            "dae55885f20304edd063d96c4608ee151c8d24d5c45a76517b961aac0354a63d");
  EXPECT_EQ(onApprover, onDevice);
  // Only the salt order differs here; the shared secret is the same.
  EXPECT_NE(PairingCrypto::pairKey(device, kAlicePub, device.publicKey(), approver.publicKey()),
            onDevice);
}

TEST(PairingCryptoTest, SealForANewDevice) {
  const MasterKey mk = MasterKey::generate();
  const PairingKeyPair ephemeral = PairingKeyPair::generate();
  const PairingKeyPair device = PairingKeyPair::generate();
  const Bytes sealed = pairSeal(ephemeral, ephemeral.publicKey(), device.publicKey(), mk.bytes());
  // 32 bytes of master key and 29 of sealing overhead, the same overhead as between 65507 and
  // 65536 in the Quick Send size test.
  EXPECT_EQ(sealed.size(), 61u);
  EXPECT_EQ(pairOpen(device, ephemeral.publicKey(), device.publicKey(), sealed), mk.bytes());

  const auto auth = TWCryptoError::authenticationFailed();
  // The swapped keys are well-formed, so agreement succeeds with a different result and the
  // failure shows only when the box is opened.
  EXPECT_EQ(
      cryptoErrorOf([&] { pairOpen(device, device.publicKey(), ephemeral.publicKey(), sealed); }),
      auth);
  EXPECT_EQ(cryptoErrorOf([&] {
              pairOpen(PairingKeyPair::generate(), ephemeral.publicKey(), device.publicKey(),
                       sealed);
            }),
            auth);
  Bytes changed = sealed;
  // One flipped bit in the sealed bytes is enough to fail authentication.
  changed[20] ^= 1;
  EXPECT_EQ(
      cryptoErrorOf([&] { pairOpen(device, ephemeral.publicKey(), device.publicKey(), changed); }),
      auth);
  for (const Bytes& bad : {Bytes(31, 5), Bytes(33, 5)}) {
    const auto invalid = TWCryptoError::invalidPublicKey();
    EXPECT_EQ(cryptoErrorOf([&] { PairingCrypto::pairKey(device, bad, bad, device.publicKey()); }),
              invalid);
    EXPECT_EQ(cryptoErrorOf([&] { pairSeal(ephemeral, ephemeral.publicKey(), bad, mk.bytes()); }),
              invalid);
    EXPECT_EQ(cryptoErrorOf([&] { pairOpen(device, bad, device.publicKey(), sealed); }), invalid);
  }
}

TEST(PairingCryptoTest, PairingDigits) {
  EXPECT_EQ(pairingDigits(kAlicePub), "3659588506997241");
  // With no bytes, the hash covers the label alone.
  EXPECT_EQ(pairingDigits({}), "7718587317413365");
  EXPECT_EQ(pairingDigits(kAlicePub), pairingDigits(kAlicePub));
  for (int i = 0; i < 50; ++i) {
    const std::string digits = pairingDigits(PairingKeyPair::generate().publicKey());
    // Numbers below 10^15 have fewer than 16 digits, so this holds for them only through the
    // zero-padding.
    ASSERT_EQ(digits.size(), 16u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  }
}

}  // namespace
}  // namespace tw
