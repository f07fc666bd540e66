/*
 * Hashes a message in pieces with an OpenSSL digest context that each hasher owns alone.
 * Construction leaves the context ready for update, and finalize reads the digest and initialises
 * the context again for the next message.
 */
#include "crypto/SHA256Hasher.h"

#include <algorithm>

#include "crypto/OpenSSLSupport.h"
#include "crypto/TWCryptoError.h"

namespace tw {

void SHA256Hasher::Deleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

SHA256Hasher::SHA256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), openssl::sha256(), nullptr) != 1)
    throw OpenSSLError("SHA-256 init");
}

SHA256Hasher::SHA256Hasher(const SHA256Hasher& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1)
    throw OpenSSLError("SHA-256 copy");
}

SHA256Hasher& SHA256Hasher::operator=(const SHA256Hasher& other) {
  // The copy is made in a temporary and then moved in, so if copying throws, this hasher keeps its
  // old state.
  if (this != &other) *this = SHA256Hasher(other);
  return *this;
}

SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::update(ByteView bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
    throw OpenSSLError("SHA-256 update");
}

Bytes SHA256Hasher::finalize() {
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != 32 ||
      EVP_DigestInit_ex2(ctx_.get(), openssl::sha256(), nullptr) != 1)
    throw OpenSSLError("SHA-256 final");
  return digest;
}

}  // namespace tw
