#include "core/wire/Entitlement.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;
using testing::expectFailures;
using testing::expectGolden;
using K = JSONDecodingError::Kind;

TEST(EntitlementTest, GoldenBodies) {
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
  expectGolden(Entitlement{},
               R"({"status":"none","quotaBytes":0,"usedBytes":0,"cancelAtPeriodEnd":false,)"
               R"("addonBlocks":0})");
  expectFailures<Entitlement>({{"[]", K::typeMismatch, ""}, {"null", K::valueNotFound, ""}});
}

TEST(EntitlementTest, FieldsOfTheWrongTypeFallBack) {
  const auto e = decodeWire<Entitlement>(
      R"({"plan":5,"status":7,"periodEnd":"soon","interval":[],"cancelAtPeriodEnd":"true",)"
      R"("addonBlocks":"2","fetchedAt":1,"transferResetsAt":null})");
  EXPECT_EQ(e, Entitlement{});
  EXPECT_EQ(decodeWire<Entitlement>(R"({"plan":""})").plan, std::nullopt);
  EXPECT_EQ(decodeWire<Entitlement>(R"({"status":"paused"})").status, "paused");
  EXPECT_EQ(decodeWire<Entitlement>(R"({"addonBlocks":-3})").addonBlocks, 0);
  EXPECT_EQ(decodeWire<Entitlement>(R"({"addonBlocks":2.0})").addonBlocks, 2);
  EXPECT_EQ(decodeWire<Entitlement>(R"({"addonBlocks":2.5})").addonBlocks, 0);
}

TEST(EntitlementTest, ByteCountsReadNumbersAndTexts) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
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
    const auto e = decodeWire<Entitlement>(R"({"quotaBytes":)" + value +
                                           R"(,"transferQuotaBytes":)" + value + "}");
    EXPECT_EQ(e.transferQuotaBytes, expected) << value;
    EXPECT_EQ(e.quotaBytes, expected.value_or(0)) << value;
  }
}

}  // namespace
}  // namespace tw
