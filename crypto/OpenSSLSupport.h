#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "crypto/CryptoBytes.h"
#include "crypto/TWCrypto.h"

// Internal to the cryptography library: the OpenSSL algorithms it uses, fetched once per
// process, and AES-256-GCM with an explicit nonce and associated data.
namespace tw::openssl {

// Fetched on first use (thread-safe) and kept for the life of the process, so no operation
// pays for an algorithm lookup. Each throws OpenSSLError when OpenSSL lacks the algorithm.
const EVP_CIPHER* aes256gcm();
const EVP_MD* sha256();
EVP_MAC* hmac();
EVP_KDF* hkdf();

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

inline constexpr auto gcmNonceSize = static_cast<std::size_t>(TWCrypto::gcmIVSize);
inline constexpr auto gcmTagSize = static_cast<std::size_t>(TWCrypto::gcmTagSize);

// AES-256-GCM encryption of `plain` under a 32-byte key and a 12-byte nonce. Writes the
// ciphertext (as long as `plain`) to `out` and the 16-byte tag right after it; `out` must
// have room for plain.size() + 16 bytes and may be `plain` itself.
void gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plain, std::uint8_t* out);

// AES-256-GCM decryption and verification. Writes the plaintext (as long as `cipher`) to `out`
// and returns whether the tag verified; on false the written bytes must be thrown away.
bool gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView cipher, ByteView tag,
             std::uint8_t* out);

}  // namespace tw::openssl
