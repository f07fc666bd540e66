/*
 * Zeroes memory through OPENSSL_cleanse; null or empty ranges are skipped.
 */
#include "crypto/CryptoBytes.h"

#include <openssl/crypto.h>

namespace tw {

void cleanse(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace tw
