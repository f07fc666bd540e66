/*
 * Checks when the notice is shown, on both sides of the cut-off, and that both links parse.
 */
#include "core/foundation/LegalNotice.h"

#include <gtest/gtest.h>

#include "core/foundation/TWJSON.h"

namespace tw {
namespace {

TEST(LegalNoticeTest, ShownUntilDismissedOrPastTheCutOff) {
  const Date cutOff = *TWJSON::parseDate("2027-01-01T00:00:00Z");
  // Ties the constant's raw seconds to a readable date, so changing one without the other fails
  // here.
  EXPECT_EQ(cutOff, LegalNotice::cutOff);
  const Date before{cutOff.secondsSince1970 - 0.001};
  const Date after{cutOff.secondsSince1970 + 1};
  // An id from another notice does not suppress this one, and the cut-off instant itself already
  // counts as past.
  const std::vector<std::tuple<std::optional<std::string>, Date, bool>> cases = {
      {"2026-11-01", before, false}, {std::nullopt, before, true}, {"2025-05-01", before, true},
      {std::nullopt, cutOff, false}, {"2025-05-01", after, false},
  };
  for (const auto& [dismissed, now, shown] : cases)
    EXPECT_EQ(LegalNotice::shouldShow(dismissed, now), shown)
        << dismissed.value_or("-") << " " << now.secondsSince1970;
  EXPECT_EQ(LegalNotice::termsURL().scheme, "https");
  EXPECT_EQ(LegalNotice::privacyURL().scheme, "https");
}

}  // namespace
}  // namespace tw
