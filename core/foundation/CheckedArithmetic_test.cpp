/*
 * Runs the checked and saturating 64-bit operations, the cut from double and the decimal parser
 * over tables of inputs with known results. Many rows sit at the two bounds, setting a result that
 * lands exactly on a bound against one just beyond it, since that is where a wrong overflow test
 * would show. A failing row is identified by the name or input streamed into its expectation.
 */
#include "core/foundation/CheckedArithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One row for a saturating operation; the function pointer lets add, subtract and multiply share a
// table and a loop.
struct BinaryCase {
  const char* name;
  std::int64_t (*op)(std::int64_t, std::int64_t);
  std::int64_t a;
  std::int64_t b;
  std::int64_t expected;
};

// The bounds are not symmetric: 0 - kMin is 2^63, one above kMax, and saturates, while -1 - kMin
// is exactly kMax. kMax / 2 + 1 is 2^62, so doubling it also passes kMax by one.
TEST(CheckedArithmeticTest, SaturatingOperationsStopAtTheBounds) {
  const BinaryCase cases[] = {
      {"add in range", saturatingAdd, 40, 2, 42},
      {"add negative in range", saturatingAdd, -40, -2, -42},
      {"add reaching max exactly", saturatingAdd, kMax - 1, 1, kMax},
      {"add over max", saturatingAdd, kMax, 1, kMax},
      {"add under min", saturatingAdd, kMin, -1, kMin},
      {"add opposite extremes", saturatingAdd, kMax, kMin, -1},
      {"subtract in range", saturatingSubtract, 10, 52, -42},
      {"subtract reaching min exactly", saturatingSubtract, kMin + 1, 1, kMin},
      {"subtract under min", saturatingSubtract, kMin, 1, kMin},
      {"subtract over max", saturatingSubtract, 0, kMin, kMax},
      {"subtract reaching max exactly", saturatingSubtract, -1, kMin, kMax},
      {"multiply in range", saturatingMultiply, -6, 7, -42},
      {"multiply by zero", saturatingMultiply, kMax, 0, 0},
      {"multiply two positives over", saturatingMultiply, kMax / 2 + 1, 2, kMax},
      {"multiply two negatives over", saturatingMultiply, kMin, -1, kMax},
      {"multiply mixed signs under", saturatingMultiply, kMax, -2, kMin},
      {"multiply reaching min exactly", saturatingMultiply, kMin / 2, 2, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(c.a, c.b), c.expected) << c.name;
  }
}

// As BinaryCase, but the expected value is optional, so an overflow row expects nullopt instead of
// a bound.
struct CheckedCase {
  const char* name;
  std::optional<std::int64_t> (*op)(std::int64_t, std::int64_t);
  std::int64_t a;
  std::int64_t b;
  std::optional<std::int64_t> expected;
};

// kMin times -1 is 2^63 and overflows, whereas kMin / 2 times 2 is exactly kMin and must still
// give a value.
TEST(CheckedArithmeticTest, CheckedOperationsGiveNothingWhereTheResultDoesNotFit) {
  const CheckedCase cases[] = {
      {"add in range", checkedAdd, 40, 2, 42},
      {"add reaching max exactly", checkedAdd, kMax - 1, 1, kMax},
      {"add over max", checkedAdd, kMax, 1, std::nullopt},
      {"add under min", checkedAdd, kMin, -1, std::nullopt},
      {"multiply in range", checkedMultiply, -6, 7, -42},
      {"multiply reaching min exactly", checkedMultiply, kMin / 2, 2, kMin},
      {"multiply over max", checkedMultiply, kMax / 2 + 1, 2, std::nullopt},
      {"multiply min by -1", checkedMultiply, kMin, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(c.a, c.b), c.expected) << c.name;
  }
}

// Doubles just below 2^63 lie 1024 apart, so the largest one is 2^63 - 1024 and converts exactly.
// 1e15 + 0.5 is still held exactly, so that row really tests the cut of a fraction.
TEST(CheckedArithmeticTest, DoublesAreCutTowardZeroAndSaturated) {
  const struct {
    double value;
    std::int64_t expected;
  } cases[] = {
      {0.0, 0},
      {41.9, 41},
      {-41.9, -41},
      {1e15 + 0.5, 1000000000000000},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, kMax},                 // 2^63
      {-9223372036854775808.0, kMin},                // -2^63 fits exactly
      {-1e300, kMin},
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturatingFromDouble(c.value), c.expected) << c.value;
  }
}

// Only one sign is taken off, so "+-1" fails on the second; leading zeros are accepted, and
// 9223372036854775808 is one more than kMax.
TEST(CheckedArithmeticTest, ParseDecimalReadsOnlySignedDigitsWithin64Bits) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseDecimal(text), expected) << text;
}

}  // namespace
}  // namespace tw
