#pragma once

#include <optional>

namespace tw::testing_support {

// The error of type E that `body` throws, or none when it returns; other errors pass through.
// For comparing a thrown error with EXPECT_EQ.
template <class E, class F>
std::optional<E> thrownBy(F&& body) {
  try {
    body();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace tw::testing_support
