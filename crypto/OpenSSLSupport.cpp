/*
 * Fetches the OpenSSL algorithms once and runs AES-256-GCM over caller-supplied buffers. Both
 * directions follow the order GCM needs: key and nonce, associated data, then the message. Sealing
 * reads the tag after finishing, while opening sets the expected tag before finishing, where it is
 * compared. Setup failures throw in both; later failures throw when sealing and return false when
 * opening.
 */
#include "crypto/OpenSSLSupport.h"

#include <openssl/err.h>
#include <openssl/kdf.h>

#include <algorithm>

#include "crypto/TWCryptoError.h"

namespace tw::openssl {
namespace {

// OpenSSL takes lengths as int; larger inputs go through in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Runs on each call, after the static is set. A failed fetch stays null in that static, so later
// calls throw again without retrying.
template <class T>
T* require(T* fetched, const char* name) {
  if (fetched == nullptr) throw OpenSSLError(std::string("fetching ") + name);
  return fetched;
}

}  // namespace

const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return require(cipher, "AES-256-GCM");
}

const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return require(md, "SHA2-256");
}

EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return require(mac, "HMAC");
}

EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return require(kdf, "HKDF");
}

void gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plain, std::uint8_t* out) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  // No lengths are passed, so OpenSSL reads 32 key bytes and 12 nonce bytes whatever the views
  // say; callers must supply exactly that.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce.data(), nullptr) != 1)
    throw OpenSSLError("AES-GCM init");
  int length = 0;
  for (std::size_t done = 0; done < aad.size(); done += kMaxPiece) {
    const auto piece = static_cast<int>(std::min(kMaxPiece, aad.size() - done));
    // A null output marks the input as associated data, which must all go in before the first
    // message byte.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data() + done, piece) != 1)
      throw OpenSSLError("AES-GCM associated data");
  }
  std::size_t written = 0;
  for (std::size_t done = 0; done < plain.size(); done += kMaxPiece) {
    // A message of 2^30 + 5 bytes goes through as 2^30 and then 5.
    const auto piece = static_cast<int>(std::min(kMaxPiece, plain.size() - done));
    if (EVP_EncryptUpdate(ctx.get(), out + written, &length, plain.data() + done, piece) != 1)
      throw OpenSSLError("AES-GCM encrypt");
    written += static_cast<std::size_t>(length);
  }
  // The tag exists only after this call. GCM adds no padding, so nothing is written here and the
  // tag lands at out + plain.size().
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &length) != 1)
    throw OpenSSLError("AES-GCM final");
  written += static_cast<std::size_t>(length);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize),
                          out + written) != 1)
    throw OpenSSLError("AES-GCM tag");
}

bool gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView cipher, ByteView tag,
             std::uint8_t* out) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce.data(), nullptr) != 1)
    throw OpenSSLError("AES-GCM init");
  int length = 0;
  for (std::size_t done = 0; done < aad.size(); done += kMaxPiece) {
    const auto piece = static_cast<int>(std::min(kMaxPiece, aad.size() - done));
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data() + done, piece) != 1) return false;
  }
  std::size_t written = 0;
  for (std::size_t done = 0; done < cipher.size(); done += kMaxPiece) {
    const auto piece = static_cast<int>(std::min(kMaxPiece, cipher.size() - done));
    // Plaintext reaches out before the tag has been checked, so the caller must not use it until
    // this function returns true.
    if (EVP_DecryptUpdate(ctx.get(), out + written, &length, cipher.data() + done, piece) != 1)
      return false;
    written += static_cast<std::size_t>(length);
  }
  // OpenSSL's ctrl takes a non-const pointer but only reads the expected tag.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) != 1)
    return false;
  const bool ok = EVP_DecryptFinal_ex(ctx.get(), out + written, &length) == 1;
  // A failed verification leaves an OpenSSL error behind; it must not leak into a later report.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace tw::openssl
