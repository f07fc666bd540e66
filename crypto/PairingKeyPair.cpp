/*
 * Wraps OpenSSL's X25519 keys: generating or importing a private key, exporting its raw halves,
 * and agreeing on a shared secret with a peer. Every raw key handle goes straight into a shared
 * pointer, so copies of a key share one OpenSSL object and the last one frees it. Bad input from a
 * caller or peer becomes a TWCryptoError, while failures of the library itself become an
 * OpenSSLError.
 */
#include "crypto/PairingKeyPair.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

// Takes over the caller's reference to the key; the caller must not free it afterwards.
std::shared_ptr<EVP_PKEY> adopt(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

X25519PrivateKey X25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (key == nullptr) throw OpenSSLError("X25519 key generation");
  return X25519PrivateKey(adopt(key));
}

X25519PrivateKey X25519PrivateKey::fromRawRepresentation(ByteView bytes) {
  EVP_PKEY* key = bytes.size() == 32 ? EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr,
                                                                       bytes.data(), bytes.size())
                                     : nullptr;
  if (key == nullptr) {
    // OpenSSL queues its errors per thread. Left there, this one could be mistaken for the cause
    // of a later, unrelated failure.
    ERR_clear_error();
    throw TWCryptoError::invalidKeyLength(static_cast<std::int64_t>(bytes.size()));
  }
  return X25519PrivateKey(adopt(key));
}

SecretBytes X25519PrivateKey::rawRepresentation() const {
  SecretBytes raw(32);
  // Goes in as the room available and comes back as the number of bytes written, hence the second
  // test against 32.
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &length) != 1 || length != 32)
    throw OpenSSLError("X25519 private key");
  return raw;
}

Bytes X25519PrivateKey::publicKey() const {
  Bytes raw(32);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != 32)
    throw OpenSSLError("X25519 public key");
  return raw;
}

PairingKeyPair PairingKeyPair::generate() { return PairingKeyPair(X25519PrivateKey::generate()); }

// publicKey_ is declared before privateKey_ and so is initialized first, while the parameter still
// holds the key. Swapping the two declarations would read the public key from a moved-from value.
PairingKeyPair::PairingKeyPair(X25519PrivateKey privateKey)
    : publicKey_(privateKey.publicKey()), privateKey_(std::move(privateKey)) {}

PairingKeyPair::PairingKeyPair(ByteView privateKeyBytes)
    : PairingKeyPair(X25519PrivateKey::fromRawRepresentation(privateKeyBytes)) {}

SecretBytes PairingKeyPair::sharedSecret(ByteView theirPublicKey) const {
  EVP_PKEY* peerKey =
      theirPublicKey.size() == 32
          ? EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, theirPublicKey.data(),
                                           theirPublicKey.size())
          : nullptr;
  if (peerKey == nullptr) {
    ERR_clear_error();
    throw TWCryptoError::invalidPublicKey();
  }
  const auto peer = adopt(peerKey);
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey_.native(), nullptr));
  // Nothing of the peer's key has been used yet, so a failure here is reported as the library's
  // and not as invalidPublicKey.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) throw OpenSSLError("X25519 agreement");
  SecretBytes secret(32);
  std::size_t length = secret.size();
  // OpenSSL refuses low-order peer points (the all-zero result) in set_peer or derive.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != 32) {
    ERR_clear_error();
    throw TWCryptoError::invalidPublicKey();
  }
  // An all-zero secret would be the same for any private key. This check keeps the rule even if
  // the derivation above reports success.
  bool allZero = true;
  for (auto b : secret) allZero = allZero && b == 0;
  if (allZero) throw TWCryptoError::invalidPublicKey();
  return secret;
}

}  // namespace tw
