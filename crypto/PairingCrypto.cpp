/*
 * Derives the key that two devices share during pairing, seals and opens a master key under it,
 * and turns bytes into a 16-digit code. Both sides must build the same salt, so each passes the
 * public keys by role.
 */
#include "crypto/PairingCrypto.h"

#include <cstdio>

#include "crypto/CryptoContext.h"
#include "crypto/TWCrypto.h"

namespace tw {

SecretBytes PairingCrypto::pairKey(const PairingKeyPair& myPriv, ByteView theirPub,
                                   ByteView approverPub, ByteView newDevicePub) {
  const SecretBytes shared = myPriv.sharedSecret(theirPub);
  // The approver's key comes first on both devices; swapping the order gives another key.
  Bytes salt(approverPub.begin(), approverPub.end());
  salt.insert(salt.end(), newDevicePub.begin(), newDevicePub.end());
  return TWCrypto::hkdf(shared, CryptoContext::pair, 32, salt);
}

std::string pairingDigits(ByteView bytes) {
  Bytes input(PairingCrypto::codeLabel.begin(), PairingCrypto::codeLabel.end());
  input.insert(input.end(), bytes.begin(), bytes.end());
  const Bytes digest = TWCrypto::sha256(input);
  std::uint64_t n = 0;
  // Reads the first 8 digest bytes as a big-endian number.
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  char text[17];
  // Keeps the last 16 decimal digits, zero-padded: a remainder of 42 prints as 0000000000000042.
  std::snprintf(text, sizeof text, "%016llu",
                static_cast<unsigned long long>(n % 10000000000000000ULL));
  return std::string(text, 16);
}

Bytes pairSeal(const PairingKeyPair& myPriv, ByteView myPub, ByteView theirPub, ByteView mk) {
  // The sealing side is the approver, so its own key goes first.
  const SecretBytes key = PairingCrypto::pairKey(myPriv, theirPub, myPub, theirPub);
  return TWCrypto::seal(key, mk, CryptoContext::pair);
}

SecretBytes pairOpen(const PairingKeyPair& myPriv, ByteView theirPub, ByteView myPub,
                     ByteView sealed) {
  // Here the peer is the approver, so theirPub fills both roles.
  const SecretBytes key = PairingCrypto::pairKey(myPriv, theirPub, theirPub, myPub);
  return TWCrypto::open(key, sealed, CryptoContext::pair);
}

}  // namespace tw
