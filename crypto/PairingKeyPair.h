#pragma once

#include <openssl/types.h>

#include <memory>

#include "crypto/CryptoBytes.h"

namespace tw {

// An X25519 private key held by OpenSSL, which keeps it in wiped memory. A value that shares
// its immutable key; it never appears in logs or files unless a caller writes
// rawRepresentation() somewhere (only as a sealed box, see DropCrypto::wrapPrivateKey).
class X25519PrivateKey {
 public:
  static X25519PrivateKey generate();
  // invalidKeyLength(n) unless OpenSSL takes the bytes (exactly 32).
  static X25519PrivateKey fromRawRepresentation(ByteView bytes);

  SecretBytes rawRepresentation() const;
  // The raw 32-byte public key.
  Bytes publicKey() const;
  EVP_PKEY* native() const { return key_.get(); }

 private:
  explicit X25519PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// An X25519 key pair: the device pairing exchange and the account's drop-link key pair.
//
// Thread safety: immutable; every method may run on any thread.
class PairingKeyPair {
 public:
  static PairingKeyPair generate();
  explicit PairingKeyPair(X25519PrivateKey privateKey);
  // invalidKeyLength(n) unless exactly 32 bytes.
  explicit PairingKeyPair(ByteView privateKeyBytes);

  const Bytes& publicKey() const { return publicKey_; }
  const X25519PrivateKey& privateKey() const { return privateKey_; }

  // X25519 of this private key with a peer's raw public key. A key OpenSSL refuses (any
  // length but 32, a low-order point) or an all-zero shared secret is invalidPublicKey: peer
  // keys come from anyone on the internet.
  SecretBytes sharedSecret(ByteView theirPublicKey) const;

 private:
  Bytes publicKey_;
  X25519PrivateKey privateKey_;
};

}  // namespace tw
