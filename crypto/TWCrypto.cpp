/*
 * Wraps OpenSSL and libargon2 in stateless functions that either return a full result or throw.
 * Output buffers are sized before the library is called, OpenSSL contexts sit in unique_ptrs that
 * free them on a throw, and derived keys and opened plaintext come back as SecretBytes. seal and
 * open are two halves of one byte layout: seal draws the nonce through fillRandom and fills a
 * single buffer, and open cuts the same offsets back out, so a change to one needs the matching
 * change in the other.
 */
#include "crypto/TWCrypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "crypto/OpenSSLSupport.h"

namespace tw::TWCrypto {
namespace {

constexpr std::size_t kKeySize = 32;
// seal adds this to size the box and open subtracts it to find the ciphertext length, so it must
// cover every byte that is not ciphertext.
constexpr std::size_t kSealOverhead = 1 + openssl::gcmNonceSize + openssl::gcmTagSize;

void requireKey(ByteView key) {
  if (key.size() != kKeySize)
    throw TWCryptoError::invalidKeyLength(static_cast<std::int64_t>(key.size()));
}

// libargon2 takes every length and cost as uint32_t. Values outside that range are refused
// with the code libargon2 itself uses for a value on that side of its limits.
std::uint32_t argon2Field(std::int64_t value, int tooSmall, int tooLarge) {
  // Checked before the cast, because -1 would otherwise turn into 4294967295.
  if (value < 0) throw TWCryptoError::argon2(tooSmall, argon2_error_message(tooSmall));
  if (value > std::numeric_limits<std::uint32_t>::max())
    throw TWCryptoError::argon2(tooLarge, argon2_error_message(tooLarge));
  return static_cast<std::uint32_t>(value);
}

std::uint32_t argon2Length(std::size_t size, int tooLong) {
  if (size > std::numeric_limits<std::uint32_t>::max())
    throw TWCryptoError::argon2(tooLong, argon2_error_message(tooLong));
  return static_cast<std::uint32_t>(size);
}

struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfContextDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

}  // namespace

void fillRandom(std::span<std::uint8_t> out) {
  // RAND_bytes takes its count as an int, so large requests go in pieces of 2^30 bytes, which
  // fits. A request for 2^30 + 5 bytes makes two calls, for 2^30 and then for 5.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < out.size(); done += kPiece) {
    const auto piece = static_cast<int>(std::min(kPiece, out.size() - done));
    if (RAND_bytes(out.data() + done, piece) != 1) {
      // Wipes the pieces filled earlier too, so nobody can go on with a buffer that is only partly
      // random.
      cleanse(out.data(), out.size());
      throw OpenSSLError("the system random source");
    }
  }
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  fillRandom(out);
  return out;
}

Bytes sha256(ByteView bytes) {
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, openssl::sha256(), nullptr) !=
      1)
    throw OpenSSLError("SHA-256");
  return digest;
}

Bytes hmacSHA256(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> ctx(EVP_MAC_CTX_new(openssl::hmac()));
  char digestName[] = "SHA2-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer to take it as given.
  static constexpr std::uint8_t kEmpty = 0;
  const std::uint8_t* keyData = key.empty() ? &kEmpty : key.data();
  Bytes out(32);
  std::size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), keyData, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != 32)
    throw OpenSSLError("HMAC-SHA256");
  return out;
}

SecretBytes hkdf(ByteView ikm, std::string_view info, std::size_t length, ByteView salt) {
  return hkdf(ikm, viewOf(info), length, salt);
}

SecretBytes hkdf(ByteView ikm, ByteView info, std::size_t length, ByteView salt) {
  std::unique_ptr<EVP_KDF_CTX, KdfContextDeleter> ctx(EVP_KDF_CTX_new(openssl::hkdf()));
  char digestName[] = "SHA2-256";
  // OSSL_PARAM takes non-const pointers; HKDF only reads them.
  auto* ikmData = const_cast<std::uint8_t*>(ikm.data());
  auto* infoData = const_cast<std::uint8_t*>(info.data());
  auto* saltData = const_cast<std::uint8_t*>(salt.data());
  // Room for digest, key, optional salt, optional info and the end marker. n counts the slots in
  // use, so the marker lands right after the last one.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikmData, ikm.size());
  // An absent salt is HashLen zero bytes for OpenSSL, which RFC 5869 makes equal to an empty
  // HMAC key; the empty salt is therefore simply left out.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltData, salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoData, info.size());
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  // A zero length is answered here because OpenSSL's HKDF refuses to derive zero bytes.
  if (length == 0) return out;
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    throw OpenSSLError("HKDF-SHA256");
  return out;
}

SecretBytes argon2id(std::string_view password, ByteView salt, const Argon2Params& params) {
  return argon2idRaw(viewOf(password), salt, {}, {}, params);
}

SecretBytes argon2idRaw(ByteView password, ByteView salt, ByteView secret, ByteView associatedData,
                        const Argon2Params& params) {
  // When several values are out of range, the first one converted decides the error: memory,
  // passes, lanes, output length, then the input lengths.
  const std::uint32_t memory =
      argon2Field(params.memoryKib, ARGON2_MEMORY_TOO_LITTLE, ARGON2_MEMORY_TOO_MUCH);
  const std::uint32_t passes =
      argon2Field(params.iterations, ARGON2_TIME_TOO_SMALL, ARGON2_TIME_TOO_LARGE);
  const std::uint32_t lanes =
      argon2Field(params.parallelism, ARGON2_LANES_TOO_FEW, ARGON2_LANES_TOO_MANY);
  const std::uint32_t outputLength =
      argon2Field(params.outputLength, ARGON2_OUTPUT_TOO_SHORT, ARGON2_OUTPUT_TOO_LONG);
  const std::uint32_t passwordLength = argon2Length(password.size(), ARGON2_PWD_TOO_LONG);
  const std::uint32_t saltLength = argon2Length(salt.size(), ARGON2_SALT_TOO_LONG);
  const std::uint32_t secretLength = argon2Length(secret.size(), ARGON2_SECRET_TOO_LONG);
  const std::uint32_t adLength = argon2Length(associatedData.size(), ARGON2_AD_TOO_LONG);

  // libargon2 wants writable buffers. The copies of the password and the secret are
  // SecretBytes, so they are wiped on every way out; salt and associated data are not secret.
  SecretBytes passwordCopy(password.begin(), password.end());
  SecretBytes secretCopy(secret.begin(), secret.end());
  Bytes saltCopy(salt.begin(), salt.end());
  Bytes adCopy(associatedData.begin(), associatedData.end());
  // libargon2 checks the output pointer before the length: an empty output still needs a
  // buffer, or an output length of 0 would be reported as a null pointer instead of too short.
  SecretBytes out;
  out.reserve(std::max<std::uint32_t>(outputLength, 1));
  out.resize(outputLength);

  argon2_context context{};
  context.out = out.data();
  context.outlen = outputLength;
  // Empty inputs go in as a null pointer with length 0, a pair that passes libargon2's pointer
  // checks. An empty salt is then refused for its length (-6), not for its pointer.
  context.pwd = passwordLength > 0 ? passwordCopy.data() : nullptr;
  context.pwdlen = passwordLength;
  context.salt = saltLength > 0 ? saltCopy.data() : nullptr;
  context.saltlen = saltLength;
  context.secret = secretLength > 0 ? secretCopy.data() : nullptr;
  context.secretlen = secretLength;
  context.ad = adLength > 0 ? adCopy.data() : nullptr;
  context.adlen = adLength;
  context.t_cost = passes;
  context.m_cost = memory;
  context.lanes = lanes;
  // The lane count changes the result, the thread count only the speed, so there is one thread for
  // each lane.
  context.threads = lanes;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = nullptr;
  context.free_cbk = nullptr;
  context.flags = ARGON2_DEFAULT_FLAGS;

  const int result = argon2_ctx(&context, Argon2_id);
  if (result != ARGON2_OK) {
    const char* message = argon2_error_message(result);
    throw TWCryptoError::argon2(result, message != nullptr ? message : "unknown");
  }
  return out;
}

Bytes seal(ByteView key, ByteView plaintext, std::string_view aad) {
  requireKey(key);
  Bytes box(kSealOverhead + plaintext.size());
  box[0] = keyVersion;
  const std::span<std::uint8_t> nonce(box.data() + 1, openssl::gcmNonceSize);
  // The nonce is drawn straight into its place in the box, so the stored bytes are the ones used
  // to encrypt. GCM breaks down if a nonce repeats under one key, hence a fresh draw for each box.
  fillRandom(nonce);
  // Writes ciphertext and tag from offset 13. With 5 bytes of plaintext the box has 34 bytes:
  // ciphertext in 13 to 17, tag in 18 to 33.
  openssl::gcmSeal(key, nonce, viewOf(aad), plaintext, box.data() + 1 + openssl::gcmNonceSize);
  return box;
}

SecretBytes open(ByteView key, ByteView sealed, std::string_view aad) {
  requireKey(key);
  if (sealed.empty()) throw TWCryptoError::malformedSealed();
  if (sealed[0] != keyVersion) throw TWCryptoError::unsupportedVersion(sealed[0]);
  // Stands after the version check so that a short box of another version is reported by its
  // version. Past this line the size is at least 29, so the subtraction below cannot wrap around.
  if (sealed.size() < kSealOverhead) throw TWCryptoError::malformedSealed();
  const auto nonce = sealed.subspan(1, openssl::gcmNonceSize);
  const auto cipher = sealed.subspan(1 + openssl::gcmNonceSize, sealed.size() - kSealOverhead);
  const auto tag = sealed.last(openssl::gcmTagSize);
  SecretBytes plain(cipher.size());
  // On a failed check the throw destroys plain, so nothing unauthenticated reaches the caller.
  if (!openssl::gcmOpen(key, nonce, viewOf(aad), cipher, tag, plain.data()))
    throw TWCryptoError::authenticationFailed();
  return plain;
}

}  // namespace tw::TWCrypto
