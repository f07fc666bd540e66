/*
 * Checks the byte count texts with one table, whose rows sit at unit edges, rounding ties and the
 * ends of the 64-bit range.
 */
#include "core/wire/ByteFormat.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw {
namespace {

TEST(ByteFormatTest, DecimalUnitsRoundedHalfToEven) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The magnitude of this value, 2^63, does not fit in std::int64_t, so its row covers the
  // unsigned negation.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Ties go to the even digit: 1,150,000 is 11.5 tenths of a MB and 1,250,000 is 12.5, and both
  // become 12, written 1.2 MB.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 KB"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},  // half to even, up
      {2500, "2 KB"},  // half to even, down
      {12'345, "12 KB"},
      {999'499, "999 KB"},
      {999'999, "1 MB"},  // 1000 KB is written in the next unit
      {1'000'000, "1 MB"},
      {1'050'000, "1 MB"},  // 1.0: no trailing zero, no bare point
      {1'150'000, "1.2 MB"},
      {1'250'000, "1.2 MB"},
      {1'234'567, "1.2 MB"},
      {999'950'000, "1 GB"},
      {1'005'000'000, "1 GB"},
      {1'015'000'000, "1.02 GB"},
      {1'100'000'000, "1.1 GB"},
      {100'000'000'000, "100 GB"},
      {1'500'000'000'000, "1.5 TB"},
      {2'345'678'901'234'567, "2.35 PB"},
      {999'999'999'999'999'999, "1 EB"},
      {kMax, "9.22 EB"},
      {-1, "-1 byte"},
      {-999, "-999 bytes"},
      {-1500, "-2 KB"},
      {kMin, "-9.22 EB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(ByteFormat::string(bytes), text) << bytes;
    EXPECT_EQ(ByteFormat::file(bytes), text) << bytes;
  }
}

}  // namespace
}  // namespace tw
