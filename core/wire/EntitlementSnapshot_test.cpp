/*
 * Checks the JSON form of a cached plan record and the bounds of its staleness. One test compares
 * a filled record with its text, then feeds in bad bodies and expects a given error kind and path.
 * The other builds snapshots at offsets from a fixed `now`, so no result depends on the real
 * clock.
 */
#include "core/wire/EntitlementSnapshot.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;
using testing::expectFailures;
using testing::expectGolden;
using K = JSONDecodingError::Kind;

TEST(EntitlementSnapshotTest, JSONWithAllThreeKeysRequired) {
  Entitlement e;
  e.plan = "pro";
  e.status = "active";
  e.quotaBytes = 10;
  e.usedBytes = 5;
  e.fetchedAt = date("2024-01-15T00:00:00Z");
  const EntitlementSnapshot snapshot{e, date("2024-01-15T10:20:30.125Z"), true};
  expectGolden(snapshot,
               R"({"entitlement":{"plan":"pro","status":"active","quotaBytes":10,"usedBytes":5,)"
               R"("cancelAtPeriodEnd":false,"addonBlocks":0,)"
               R"("fetchedAt":"2024-01-15T00:00:00.000Z"},)"
               R"("receivedAt":"2024-01-15T10:20:30.125Z","planKnown":true})");
  // Dates without fractional seconds read too, and the entitlement inside stays lenient.
  EXPECT_EQ(
      decodeWire<EntitlementSnapshot>(R"({"entitlement":{"quotaBytes":"10","status":4},)"
                                      R"("receivedAt":"2024-01-15T10:20:30Z","planKnown":false})"),
      (EntitlementSnapshot{
          Entitlement(std::nullopt, "none", 10, 0, std::nullopt, std::nullopt, false, 0,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt),
          date("2024-01-15T10:20:30Z"), false}));

  // The bad bodies are built from these two valid members. A missing key is reported at the object
  // that lacks it, hence the empty path, while a null or wrongly typed value is reported at its
  // own key. The number 1705314030 is the same instant in Unix seconds and is still refused, as a
  // date must be text.
  const std::string e0 = R"("entitlement":{})";
  const std::string at = R"("receivedAt":"2024-01-15T10:20:30Z")";
  expectFailures<EntitlementSnapshot>({
      {"{" + e0 + "," + at + "}", K::keyNotFound, ""},
      {"{" + e0 + R"(,"planKnown":true})", K::keyNotFound, ""},
      {"{" + at + R"(,"planKnown":true})", K::keyNotFound, ""},
      {"{" + e0 + "," + at + R"(,"planKnown":null})", K::valueNotFound, "planKnown"},
      {"{" + e0 + "," + at + R"(,"planKnown":"true"})", K::typeMismatch, "planKnown"},
      {"{" + e0 + R"(,"receivedAt":"yesterday","planKnown":true})", K::dataCorrupted, "receivedAt"},
      {"{" + e0 + R"(,"receivedAt":1705314030,"planKnown":true})", K::typeMismatch, "receivedAt"},
      {R"({"entitlement":[],)" + at + R"(,"planKnown":true})", K::typeMismatch, "entitlement"},
      {"[]", K::typeMismatch, ""},
  });
}

TEST(EntitlementSnapshotTest, Staleness) {
  const Date now = date("2024-01-15T00:00:00Z");
  const auto at = [&](double offset) { return Date{now.secondsSince1970 + offset}; };
  struct Case {
    const char* name;
    double receivedAt;  // seconds from now
    std::optional<double> fetchedAt;
    bool stale;
  };
  // The limits are strict: an age of 604'800 s (7 × 86'400) equals the limit and is fresh, 604'801
  // s is stale. The last three rows put the receipt 1 s ago, which is fresh by itself, so
  // `fetchedAt` alone decides.
  const Case cases[] = {
      {"just received", 0, std::nullopt, false},
      {"received exactly 7 days ago", -604'800, std::nullopt, false},
      {"received 7 days and 1 s ago", -604'801, std::nullopt, true},
      {"received 600 s ahead", 600, std::nullopt, false},
      {"received 601 s ahead", 601, std::nullopt, true},
      {"produced 600 s ahead", -1, 600, false},
      {"produced 601 s ahead", -1, 601, true},
      {"produced long ago", -1, -1'000'000, false},
  };
  for (const auto& c : cases) {
    Entitlement e;
    if (c.fetchedAt) e.fetchedAt = at(*c.fetchedAt);
    const EntitlementSnapshot snapshot{e, at(c.receivedAt), true};
    EXPECT_EQ(snapshot.isStale(now), c.stale) << c.name;
  }
  // The table uses literal seconds, so a changed constant must be matched there too.
  EXPECT_EQ(EntitlementSnapshot::validity, 604'800);
  EXPECT_EQ(EntitlementSnapshot::clockTolerance, 600);
}

}  // namespace
}  // namespace tw
