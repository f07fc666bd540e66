/*
 * Checks how a plan body is read, written and turned into display texts. The reading tests decode
 * bodies with wrong types, odd numbers or missing fields and compare the result with expected
 * values. The display tests set fields directly, so they do not depend on the reader. Dates go
 * through `day` where only the wording matters, and through the standard format where locale and
 * time zone do.
 */
#include "core/wire/Entitlement.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/foundation/testing/FixedLocale.h"
#include "core/wire/AccountManagementBodies.h"
#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;
using testing::expectFailures;
using testing::expectGolden;
using K = JSONDecodingError::Kind;

TEST(EntitlementTest, GoldenBodies) {
  // The arguments are positional and neighbours can share a type, so the values differ: swapping
  // the quota 2000000000000 with the 5 bytes used, or 10 with 100, would show in the text.
  const Entitlement full{"pro",
                         "past_due",
                         2000000000000,
                         5,
                         date("2024-02-01T00:00:00Z"),
                         "month",
                         true,
                         2,
                         date("2024-01-15T00:00:00Z"),
                         10,
                         100,
                         date("2024-02-01T00:00:00Z")};
  expectGolden(full, R"({"plan":"pro","status":"past_due","quotaBytes":2000000000000,)"
                     R"("usedBytes":5,"periodEnd":"2024-02-01T00:00:00.000Z","interval":"month",)"
                     R"("cancelAtPeriodEnd":true,"addonBlocks":2,)"
                     R"("fetchedAt":"2024-01-15T00:00:00.000Z","transferUsedBytes":10,)"
                     R"("transferQuotaBytes":100,"transferResetsAt":"2024-02-01T00:00:00.000Z"})");
  // With nothing set, the five required fields are still written and the seven optional ones are
  // left out.
  expectGolden(Entitlement{},
               R"({"status":"none","quotaBytes":0,"usedBytes":0,"cancelAtPeriodEnd":false,)"
               R"("addonBlocks":0})");
  expectFailures<Entitlement>({{"[]", K::typeMismatch, ""}, {"null", K::valueNotFound, ""}});
}

TEST(EntitlementTest, FieldsOfTheWrongTypeFallBack) {
  // Each of the eight fields here is unusable for its own type, so the result must equal an
  // untouched record. The text "2" is no block count, although a byte count may be given as text.
  const auto e = decodeWire<Entitlement>(
      R"({"plan":5,"status":7,"periodEnd":"soon","interval":[],"cancelAtPeriodEnd":"true",)"
      R"("addonBlocks":"2","fetchedAt":1,"transferResetsAt":null})");
  EXPECT_EQ(e, Entitlement{});
  EXPECT_EQ(decodeWire<Entitlement>(R"({"plan":""})").plan, std::nullopt);
  EXPECT_EQ(decodeWire<Entitlement>(R"({"status":"paused"})").status, "paused");
  EXPECT_EQ(decodeWire<Entitlement>(R"({"addonBlocks":-3})").addonBlocks, 0);
  // A block count must be whole: 2.0 reads as 2, but 2.5 falls back to 0 instead of being
  // truncated to 2 as a byte count would be.
  EXPECT_EQ(decodeWire<Entitlement>(R"({"addonBlocks":2.0})").addonBlocks, 2);
  EXPECT_EQ(decodeWire<Entitlement>(R"({"addonBlocks":2.5})").addonBlocks, 0);
}

TEST(EntitlementTest, ByteCountsReadNumbersAndTexts) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // An expected nullopt means the value cannot be read at all. Spaces, tabs, U+00A0 and U+3000
  // around a number are ignored, but a line break or a NUL makes the text unreadable. 1e19 is
  // above the 64-bit maximum of about 9.22e18 and saturates, "0x10" is read as hexadecimal, and
  // "nan" counts as 0, not as unreadable.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"42", 42},
      {"42.9", 42},
      {"-5", 0},
      {"0.5", 0},
      {"0", 0},
      {"1e19", kMax},
      {"-1e19", 0},
      {"9223372036854775807", kMax},
      {R"("42")", 42},
      {R"("+42")", 42},
      {R"("4.2e1")", 42},
      {R"(" 42")", 42},
      {"\"\\t42\u00a0\u3000\"", 42},
      {R"("-5")", 0},
      {R"("-0")", 0},
      {R"("1e30")", kMax},
      {R"("99999999999999999999")", kMax},
      {R"("0x10")", 16},
      {R"("nan")", 0},
      {R"("inf")", kMax},
      {R"("abc")", std::nullopt},
      {R"("4 2")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("  ")", std::nullopt},
      {R"("\n42")", std::nullopt},
      {R"("42\n")", std::nullopt},
      {R"("42\u0000")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // The same value goes into a required and an optional field. For "-5" both give 0; for "abc"
    // the optional field is absent and the required one is 0, so only the optional field tells the
    // two cases apart.
    const auto e = decodeWire<Entitlement>(R"({"quotaBytes":)" + value +
                                           R"(,"transferQuotaBytes":)" + value + "}");
    EXPECT_EQ(e.transferQuotaBytes, expected) << value;
    EXPECT_EQ(e.quotaBytes, expected.value_or(0)) << value;
  }
}

// Every date of the lines below, as its day.
std::string day(Date d) { return TWJSON::formatDate(d).substr(0, 10); }

Entitlement withStatus(std::string status, std::optional<Date> periodEnd, bool cancelAtPeriodEnd) {
  Entitlement e;
  e.status = std::move(status);
  e.periodEnd = periodEnd;
  e.cancelAtPeriodEnd = cancelAtPeriodEnd;
  return e;
}

TEST(EntitlementTest, LenientBodyFromTheEdgeCases) {
  const auto e = decodeWire<Entitlement>(
      R"({"status": 3, "quotaBytes": "1000", "usedBytes": -1, "addonBlocks": "two"})");
  EXPECT_EQ(e, Entitlement(std::nullopt, "none", 1000, 0, std::nullopt, std::nullopt, false, 0,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(e.transfer(), std::nullopt);
  EXPECT_EQ(decodeWire<Entitlement>(R"({"plan":""})").planDisplayName(), std::nullopt);
}

TEST(EntitlementTest, RecordFromStorageFigures) {
  Usage usage;
  usage.usedBytes = 5;
  usage.quotaBytes = 10;
  // The file count has no place in the record, so setting it must not change the result.
  usage.fileCount = 3;
  const Entitlement e(usage);
  EXPECT_EQ(e, Entitlement(std::nullopt, "none", 10, 5, std::nullopt, std::nullopt, false, 0,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(e.knownStatus(), Entitlement::Status::none);
}

TEST(EntitlementTest, KnownStatusMatchesRawTextsExactly) {
  // The texts are the server's, not the enumerators' names: "past_due" matches and "pastDue" does
  // not. Other case, other spelling and an empty text give none.
  const std::vector<std::pair<std::string, std::optional<Entitlement::Status>>> cases = {
      {"none", Entitlement::Status::none},
      {"trialing", Entitlement::Status::trialing},
      {"active", Entitlement::Status::active},
      {"past_due", Entitlement::Status::pastDue},
      {"canceled", Entitlement::Status::canceled},
      {"Active", std::nullopt},
      {"pastDue", std::nullopt},
      {"cancelled", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [status, known] : cases) {
    EXPECT_EQ(withStatus(status, std::nullopt, false).knownStatus(), known) << status;
  }
}

TEST(EntitlementTest, PlanDisplayNames) {
  // The upper-cased name can be longer than the identifier, as "ß" becomes "SS". A letter followed
  // by a combining accent keeps that accent, and a leading digit has no upper case, so "7gb" stays
  // as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"free", "Free"},
      {"FREE", "Free"},
      {"founder", "Founder"},
      {"Starter", "Starter"},
      {"plus", "Plus"},
      {"pRo", "Pro"},
      {"business", "Business"},
      {"teamPlus", "TeamPlus"},  // the rest is not lower-cased
      {"\u00e9quipe", "\u00c9quipe"},
      {"e\u0301quipe", "E\u0301quipe"},  // the first character is the whole cluster
      {"\u00dfig", "SSig"},              // full upper-case mapping
      {"7gb", "7gb"},
      {"", ""},
  };
  for (const auto& [plan, name] : cases) {
    EXPECT_EQ(Entitlement::displayName(plan), name) << plan;
    Entitlement e;
    // Set directly, an empty plan stays present and gives an empty name, whereas an empty plan in
    // a body is read as absent and gives none.
    e.plan = plan;
    EXPECT_EQ(e.planDisplayName(), name) << plan;
  }
  EXPECT_EQ(Entitlement().planDisplayName(), std::nullopt);
}

TEST(EntitlementTest, StatusLines) {
  const Date end = date("2024-01-15T00:00:00Z");
  struct Case {
    std::string status;
    std::optional<Date> periodEnd;
    bool cancelAtPeriodEnd;
    std::optional<std::string> line;
  };
  // The cancel flag changes the line only together with a period end: without one, "trialing"
  // reads "Trial" either way and "active" gives none. A past due payment ignores both values. For
  // "none", "canceled" and unknown texts a period end alone yields no line.
  const Case cases[] = {
      {"trialing", std::nullopt, false, "Trial"},
      {"trialing", std::nullopt, true, "Trial"},
      {"trialing", end, true, "Trial \u00b7 cancels on 2024-01-15"},
      {"trialing", end, false, "Trial \u00b7 ends 2024-01-15"},
      {"active", std::nullopt, false, std::nullopt},
      {"active", std::nullopt, true, std::nullopt},
      {"active", end, true, "Cancels on 2024-01-15"},
      {"active", end, false, "Renews 2024-01-15"},
      {"past_due", std::nullopt, false, "Payment past due"},
      {"past_due", end, true, "Payment past due"},
      {"none", end, false, std::nullopt},
      {"canceled", end, true, std::nullopt},
      {"Active", end, false, std::nullopt},
      {"paused", end, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Passing `day` as the formatter gives dates a fixed form, so the expected lines hold in any
    // user locale.
    EXPECT_EQ(withStatus(c.status, c.periodEnd, c.cancelAtPeriodEnd).statusLine(day), c.line)
        << c.status << " " << c.periodEnd.has_value() << " " << c.cancelAtPeriodEnd;
  }
}

TEST(EntitlementTest, StandardDateFollowsTheUsersLocaleAndTimeZone) {
  const testing_support::FixedLocale pinned("en_US", "UTC");
  const Date end = date("2024-01-15T10:00:00Z");
  EXPECT_EQ(Entitlement::formatDate(end), "Jan 15, 2024");
  EXPECT_EQ(withStatus("active", end, false).statusLine(Entitlement::formatDate),
            "Renews Jan 15, 2024");
  // This setting takes over while the first is still alive; declared later, it is destroyed first.
  // Honolulu is 10 hours behind UTC, so 10:00 UTC is midnight on January 15 there, and 09:00 UTC
  // is 23:00 on January 14.
  const testing_support::FixedLocale elsewhere("en_US", "Pacific/Honolulu");
  EXPECT_EQ(Entitlement::formatDate(end), "Jan 15, 2024");
  EXPECT_EQ(Entitlement::formatDate(date("2024-01-15T09:00:00Z")), "Jan 14, 2024");
}

TEST(EntitlementTest, AddonLines) {
  // 92'233'720 blocks make 9'223'372'000'000'000'000 bytes, just under the 64-bit maximum, and one
  // more block would pass it. The number of blocks is printed in full even where the byte count is
  // capped.
  const std::vector<std::pair<std::int64_t, std::optional<std::string>>> cases = {
      {-1, std::nullopt},
      {0, std::nullopt},
      {1, "+100 GB (1 block)"},
      {2, "+200 GB (2 blocks)"},
      {10, "+1 TB (10 blocks)"},
      {92'233'720, "+9.22 EB (92233720 blocks)"},
      // The byte count stops at the 64-bit maximum instead of overflowing.
      {92'233'721, "+9.22 EB (92233721 blocks)"},
      {std::numeric_limits<std::int64_t>::max(), "+9.22 EB (9223372036854775807 blocks)"},
  };
  for (const auto& [blocks, line] : cases) {
    Entitlement e;
    e.addonBlocks = blocks;
    EXPECT_EQ(e.addonLine(), line) << blocks;
  }
  EXPECT_EQ(Entitlement::addonBlockBytes, 100'000'000'000);
}

TEST(EntitlementTest, StorageFiguresAndTransfer) {
  struct Case {
    std::int64_t used, quota;
    std::string line;
    double fraction;
    UsageLevel level;
    std::optional<std::string> warning;
  };
  const std::string almostFull = "Your storage is almost full.";
  const std::string full = "Storage full \u2014 delete files to free up space.";
  // A quota of 0 gives the fraction 0, so even 7 bytes used stay at the normal level. The level
  // changes at 0.9 and at 1: 899 of 1000 is normal, 900 is almost full. Above the quota the
  // fraction stops at 1, while the line still shows the real amount, 1500 bytes rounded to 2 KB.
  const Case cases[] = {
      {0, 0, "0 KB of 0 KB used", 0, UsageLevel::normal, std::nullopt},
      {7, 0, "7 bytes of 0 KB used", 0, UsageLevel::normal, std::nullopt},
      {899, 1000, "899 bytes of 1 KB used", 0.899, UsageLevel::normal, std::nullopt},
      {900, 1000, "900 bytes of 1 KB used", 0.9, UsageLevel::almostFull, almostFull},
      {1000, 1000, "1 KB of 1 KB used", 1, UsageLevel::full, full},
      {1500, 1000, "2 KB of 1 KB used", 1, UsageLevel::full, full},
      {1'234'567, 100'000'000'000, "1.2 MB of 100 GB used", 1.234567e-5, UsageLevel::normal,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Entitlement e;
    e.usedBytes = c.used;
    e.quotaBytes = c.quota;
    EXPECT_EQ(e.usageLine(), c.line);
    EXPECT_DOUBLE_EQ(e.fraction(), c.fraction) << c.line;
    EXPECT_EQ(e.usageLevel(), c.level) << c.line;
    EXPECT_EQ(warning(e.usageLevel()), c.warning) << c.line;
  }

  const Date reset = date("2024-02-01T00:00:00Z");
  struct TransferCase {
    std::optional<std::int64_t> used, quota;
    std::optional<TransferAllowance> transfer;
  };
  // Every row gets the same reset date, so a missing allowance comes from the counts alone. A used
  // count of 0 is valid, but the quota must be at least 1.
  const TransferCase transfers[] = {
      {5, 10, TransferAllowance{5, 10, reset}},
      {0, 1, TransferAllowance{0, 1, reset}},
      {5, 0, std::nullopt},
      {std::nullopt, 10, std::nullopt},
      {5, std::nullopt, std::nullopt},
  };
  for (const auto& c : transfers) {
    Entitlement e;
    e.transferUsedBytes = c.used;
    e.transferQuotaBytes = c.quota;
    e.transferResetsAt = reset;
    EXPECT_EQ(e.transfer(), c.transfer) << c.used.value_or(-1) << "/" << c.quota.value_or(-1);
  }
}

}  // namespace
}  // namespace tw
