#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Date.h"
#include "core/foundation/TWJSON.h"

namespace tw {

// The account's plan record as GET "/entitlement" reports it and as the plan store keeps it.
//
// Unlike the other wire records it is read leniently, field by field: the record is for
// display, so a field of the wrong type falls back to its default instead of failing the whole
// body. The only failure is a body that is not a JSON object. Byte counts (`quotaBytes`,
// `usedBytes`, `transferUsedBytes`, `transferQuotaBytes`) are read from a whole number, from a
// real number (truncated, saturating at the 64-bit maximum) or from a decimal or floating-point
// text; anything below 1 reads as 0. Written by the shared rules: required fields always,
// optional fields only when present.
struct Entitlement {
  static constexpr std::string_view kRecordName = "Entitlement";

  std::optional<std::string> plan;  // wrong type or empty: absent
  std::string status = "none";      // absent or wrong type: "none"; any other text is kept
  std::int64_t quotaBytes = 0;
  std::int64_t usedBytes = 0;
  std::optional<Date> periodEnd;
  std::optional<std::string> interval;  // kept, never interpreted
  bool cancelAtPeriodEnd = false;
  std::int64_t addonBlocks = 0;  // wrong type or negative: 0
  std::optional<Date> fetchedAt;
  std::optional<std::int64_t> transferUsedBytes;
  std::optional<std::int64_t> transferQuotaBytes;
  std::optional<Date> transferResetsAt;

  bool operator==(const Entitlement&) const = default;
  static Entitlement fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
