#pragma once

#include <gtest/gtest.h>

#include <optional>

namespace tw::testing_support {

// The error of type E that `body` throws, for comparing it with EXPECT_EQ. The test fails when
// `body` returns; other errors pass through to the test.
template <class E, class F>
std::optional<E> thrownBy(F&& body) {
  try {
    body();
  } catch (const E& error) {
    return error;
  }
  ADD_FAILURE() << "threw nothing";
  return std::nullopt;
}

}  // namespace tw::testing_support
