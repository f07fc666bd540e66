#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "crypto/TWCryptoError.h"

namespace tw {

// The TWCryptoError that `f` throws; a test failure when it throws none.
template <class F>
TWCryptoError cryptoErrorOf(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const TWCryptoError& e) {
    return e;
  }
  ADD_FAILURE() << "no TWCryptoError thrown";
  return TWCryptoError::malformedSealed();
}

}  // namespace tw
