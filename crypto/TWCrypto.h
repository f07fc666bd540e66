#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/Argon2Params.h"
#include "crypto/CryptoBytes.h"
#include "crypto/CryptoContext.h"
#include "crypto/TWCryptoError.h"

namespace tw {

// The floor of the cryptography library: secure random bytes, SHA-256, HMAC-SHA256,
// HKDF-SHA256, Argon2id, and the versioned sealed box that every key wrap and sealed record
// uses, plus the constants of the chunked file format.
//
// Sealed box, n + 29 bytes for n bytes of plaintext:
//   0x01 | 12-byte random nonce | AES-256-GCM ciphertext (n bytes) | 16-byte tag
// with a label's UTF-8 bytes as associated data (not stored), so a box opens only under the
// label it was sealed with.
//
// Thread safety: every function is stateless and may run on any thread at the same time.
// Failures throw TWCryptoError; failures of OpenSSL itself (including the system random
// source) throw OpenSSLError.
namespace TWCrypto {

inline constexpr std::int64_t gcmTagSize = 16;
inline constexpr std::int64_t gcmIVSize = 12;
inline constexpr std::int64_t chunkSize = 10485760;  // 10 MiB of plaintext a chunk
inline constexpr std::int64_t effectiveChunkSize = chunkSize;
inline constexpr std::int64_t encChunkSize = chunkSize + gcmTagSize;
inline constexpr std::int64_t effectiveEncChunkSize = encChunkSize;
inline constexpr std::uint8_t keyVersion = 1;
inline constexpr std::int64_t maxParts = 10000;

// `count` bytes from the system's random source. There is no second source to fall back to:
// when OpenSSL's generator fails this throws OpenSSLError rather than return guessable bytes.
Bytes randomBytes(std::size_t count);
// The same into memory the caller owns (used for keys, which live in SecretBytes).
void fillRandom(std::span<std::uint8_t> out);

Bytes sha256(ByteView bytes);
Bytes hmacSHA256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869), extract with `salt` (empty when not given) and expand with `info`.
// `length` is at most 8160 (255 blocks); more throws OpenSSLError.
SecretBytes hkdf(ByteView ikm, std::string_view info, std::size_t length, ByteView salt = {});
SecretBytes hkdf(ByteView ikm, ByteView info, std::size_t length, ByteView salt = {});

// Argon2id, version 0x13, through libargon2's argon2_ctx. libargon2's own failures (a short
// salt, too little memory for the lanes, parameters outside its 32-bit range) throw
// TWCryptoError::argon2 with its code and message. The private copies of the password and the
// secret are wiped on every way out.
SecretBytes argon2id(std::string_view password, ByteView salt, const Argon2Params& params);
SecretBytes argon2idRaw(ByteView password, ByteView salt, ByteView secret, ByteView associatedData,
                        const Argon2Params& params);

// Throws invalidKeyLength unless the key is 32 bytes.
Bytes seal(ByteView key, ByteView plaintext, std::string_view aad);
// Checks in this order: key length (invalidKeyLength), empty input (malformedSealed), version
// byte (unsupportedVersion), fewer than 29 bytes (malformedSealed), authentication
// (authenticationFailed).
SecretBytes open(ByteView key, ByteView sealed, std::string_view aad);

}  // namespace TWCrypto
}  // namespace tw
