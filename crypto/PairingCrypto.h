#pragma once

#include <string>

#include "crypto/CryptoBytes.h"
#include "crypto/PairingKeyPair.h"

namespace tw {

// Device pairing: the new device shows a 16-digit code derived from its public key; an
// approving device seals the master key to that key under a key agreed between a fresh
// ephemeral pair of its own and the new device's key; the new device agrees the same key and
// opens it. The pairing key never leaves these functions.
//
// Thread safety: stateless.
namespace PairingCrypto {

// The label of the pairing code's hash; used for nothing else.
inline constexpr std::string_view codeLabel = "tarnwell/v1/pairingCode";

// HKDF(X25519(myPriv, theirPub), CryptoContext::pair, salt: approverPub | newDevicePub). The
// salt is ordered by role, not by who computes. invalidPublicKey for an unusable peer key.
SecretBytes pairKey(const PairingKeyPair& myPriv, ByteView theirPub, ByteView approverPub,
                    ByteView newDevicePub);

}  // namespace PairingCrypto

// 16 decimal digits: the first 8 bytes of SHA-256(codeLabel | bytes) as a big-endian number,
// modulo 10^16, zero-padded. A pure function of the public key.
std::string pairingDigits(ByteView bytes);

// Run by the approving device with a fresh pair used once: the master key sealed under the
// pairing key with CryptoContext::pair.
Bytes pairSeal(const PairingKeyPair& myPriv, ByteView myPub, ByteView theirPub, ByteView mk);

// Run by the new device with its own pair and the approver's public key. The result's length
// is not examined here.
SecretBytes pairOpen(const PairingKeyPair& myPriv, ByteView theirPub, ByteView myPub,
                     ByteView sealed);

}  // namespace tw
