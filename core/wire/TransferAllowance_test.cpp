/*
 * Tests the usage fraction and level on their own and through TransferAllowance, then the texts
 * built from them. A fixed date formatter keeps the expected texts exact.
 */
#include "core/wire/TransferAllowance.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;

// Keeps the first ten characters of the timestamp, so 2024-02-01T00:00:00.000Z becomes 2024-02-01.
std::string day(Date d) { return TWJSON::formatDate(d).substr(0, 10); }

TEST(UsageLevelTest, FractionLevelAndWarning) {
  struct Case {
    std::int64_t used, quota;
    double fraction;
    UsageLevel level;
  };
  // The rows sit on both sides of each threshold: 899 of 1000 is normal, 900 is almost full, and
  // only 1000 is full. Overuse is capped at 1, and a zero or negative quota gives fraction 0 and
  // the normal level, whatever was used.
  const Case cases[] = {
      {0, 1000, 0, UsageLevel::normal},
      {899, 1000, 0.899, UsageLevel::normal},
      {900, 1000, 0.9, UsageLevel::almostFull},
      {999, 1000, 0.999, UsageLevel::almostFull},
      {1000, 1000, 1, UsageLevel::full},
      {1500, 1000, 1, UsageLevel::full},
      {-5, 1000, -0.005, UsageLevel::normal},  // no lower cap
      {5, 0, 0, UsageLevel::normal},
      {5, -1, 0, UsageLevel::normal},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(usageFraction(c.used, c.quota), c.fraction) << c.used << "/" << c.quota;
    EXPECT_EQ(usageLevel(c.used, c.quota), c.level) << c.used << "/" << c.quota;
    const TransferAllowance allowance{c.used, c.quota, std::nullopt};
    EXPECT_DOUBLE_EQ(allowance.fraction(), c.fraction);
    EXPECT_EQ(allowance.level(), c.level);
  }
  // This free function words the storage warning from a level alone; the member of the same name
  // on TransferAllowance speaks of shared links instead.
  EXPECT_EQ(warning(UsageLevel::normal), std::nullopt);
  EXPECT_EQ(warning(UsageLevel::almostFull), "Your storage is almost full.");
  EXPECT_EQ(warning(UsageLevel::full), "Storage full \u2014 delete files to free up space.");
}

TEST(TransferAllowanceTest, Lines) {
  const Date reset = date("2024-02-01T00:00:00Z");
  const std::string paused = "Shared links are paused";
  const std::string ownSync = ". Your own sync and downloads keep working.";
  struct Case {
    TransferAllowance allowance;
    std::string usageLine;
    std::optional<std::string> resetLine;
    std::optional<std::string> warning;
  };
  // One byte short still prints as 100 GB through rounding but gives no warning. The row without a
  // reset date loses its reset line and gets the general wording in the warning. A quota of 0
  // never counts as full, so 5 used bytes give no warning.
  const Case cases[] = {
      {{1'500'000'000, 100'000'000'000, reset},
       "1.5 GB of 100 GB transfer used this month",
       "Resets 2024-02-01",
       std::nullopt},
      {{99'999'999'999, 100'000'000'000, reset},
       "100 GB of 100 GB transfer used this month",
       "Resets 2024-02-01",
       std::nullopt},  // one byte short of the allowance
      {{100'000'000'000, 100'000'000'000, reset},
       "100 GB of 100 GB transfer used this month",
       "Resets 2024-02-01",
       paused + " until 2024-02-01" + ownSync},
      {{200'000'000'000, 100'000'000'000, std::nullopt},
       "200 GB of 100 GB transfer used this month",
       std::nullopt,
       paused + " until the allowance resets" + ownSync},
      {{5, 0, reset},
       "5 bytes of 0 KB transfer used this month",
       "Resets 2024-02-01",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.allowance.usageLine(), c.usageLine);
    EXPECT_EQ(c.allowance.resetLine(day), c.resetLine) << c.usageLine;
    EXPECT_EQ(c.allowance.warning(day), c.warning) << c.usageLine;
  }
}

}  // namespace
}  // namespace tw
