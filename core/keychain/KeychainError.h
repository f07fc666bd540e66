#pragma once

#include <cstdint>

#include "core/foundation/Error.h"

namespace tw {

// A keychain write that failed. The value is still held in this process's memory
// (`KeychainStore::hasVolatileValues()`); the caller decides whether it can go on with a secret
// that no other process sees and that is gone at exit.
class KeychainError : public Error {
 public:
  enum class Case { unexpectedStatus };

  // "The Keychain could not store your sign-in details (<message>, OSStatus <status>)."
  static KeychainError unexpectedStatus(std::int32_t status);

  Case kind() const { return Case::unexpectedStatus; }
  std::int32_t status() const { return status_; }

  bool operator==(const KeychainError& other) const { return status_ == other.status_; }

 private:
  explicit KeychainError(std::int32_t status);

  std::int32_t status_;
};

}  // namespace tw
