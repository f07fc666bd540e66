#pragma once

// Helpers of the service's account flows (one translation unit each): the secrets of one
// request and their wiping.

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core/foundation/Bytes.h"
#include "crypto/CryptoBytes.h"
#include "crypto/TWCrypto.h"

namespace tw::account_flow {

// Wipes the authenticators a request body carried once the request is done with.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::initializer_list<Bytes*> fields) : fields_(fields) {}
  ~WipeOnExit() {
    for (Bytes* field : fields_) cleanse(field->data(), field->size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<Bytes*> fields_;
};

inline SecretBytes randomSecret(std::size_t count) {
  SecretBytes bytes(count);
  TWCrypto::fillRandom(bytes);
  return bytes;
}

}  // namespace tw::account_flow
