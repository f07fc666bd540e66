/*
 * Pins a locale and a time zone for each row, then compares the formatted day with the text
 * expected there.
 */
#include "core/foundation/DateFormat.h"

#include <gtest/gtest.h>

#include "core/foundation/TWJSON.h"
#include "core/foundation/testing/FixedLocale.h"

namespace tw {
namespace {

TEST(DateFormatTest, MediumDateInTheUsersLocaleAndTimeZone) {
  struct Case {
    const char* locale;
    const char* timeZone;
    const char* date;
    const char* text;
  };
  // The zone decides the day: 02:00 UTC is 21:00 on the 14th in New York (UTC-5), and 20:00 UTC is
  // 05:00 on the 16th in Tokyo (UTC+9).
  const Case cases[] = {
      {"en_US", "UTC", "2024-01-15T12:00:00Z", "Jan 15, 2024"},
      {"en_US", "UTC", "2024-01-15T23:59:59.999Z", "Jan 15, 2024"},
      {"en_US", "America/New_York", "2024-01-15T02:00:00Z", "Jan 14, 2024"},
      {"en_US", "Asia/Tokyo", "2024-01-15T20:00:00Z", "Jan 16, 2024"},
      {"de_DE", "Europe/Berlin", "2024-01-15T12:00:00Z", "15.01.2024"},
  };
  for (const auto& c : cases) {
    const testing_support::FixedLocale pinned(c.locale, c.timeZone);
    EXPECT_EQ(formatAbbreviatedDate(*TWJSON::parseDate(c.date)), c.text)
        << c.locale << " " << c.timeZone << " " << c.date;
  }
}

}  // namespace
}  // namespace tw
