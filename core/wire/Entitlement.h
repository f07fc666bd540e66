#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/Date.h"
#include "core/foundation/DateFormat.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/TransferAllowance.h"
#include "core/wire/UsageLevel.h"
#include "core/wire/WireForward.h"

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
//
// The derived values below are the texts the containing app shows; no component of the core
// enables or disables anything by them. Plain value; may be used from any thread.
struct Entitlement {
  static constexpr std::string_view kRecordName = "Entitlement";

  // The subscription states the server names (raw texts "none", "trialing", "active",
  // "past_due", "canceled", matched exactly).
  enum class Status { none, trialing, active, pastDue, canceled };

  // One add-on block of storage: 100 GB, decimal.
  static constexpr std::int64_t addonBlockBytes = 100'000'000'000;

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

  Entitlement() = default;
  Entitlement(std::optional<std::string> plan, std::string status, std::int64_t quotaBytes,
              std::int64_t usedBytes, std::optional<Date> periodEnd,
              std::optional<std::string> interval, bool cancelAtPeriodEnd, std::int64_t addonBlocks,
              std::optional<Date> fetchedAt, std::optional<std::int64_t> transferUsedBytes,
              std::optional<std::int64_t> transferQuotaBytes, std::optional<Date> transferResetsAt);
  // The record of an account known only by its storage figures: no plan, status "none".
  explicit Entitlement(const Usage& usage);

  bool operator==(const Entitlement&) const = default;
  static Entitlement fromJSON(const JSONReader& reader);
  JSON toJSON() const;

  // The case whose raw text is `status`; none for any other text ("Active" included).
  std::optional<Status> knownStatus() const;
  // The plan's display name; none without a plan.
  std::optional<std::string> planDisplayName() const;
  // "Free", "Founder", "Starter", "Plus" or "Pro" for those identifiers in any case; any other
  // plan with its first character upper-cased and the rest as it is ("teamPlus": "TeamPlus").
  static std::string displayName(std::string_view plan);
  // The standard date of the lines below (`formatAbbreviatedDate`).
  static std::string formatDate(Date date);

  // The subscription's state and next date ("Renews <date>", "Trial · ends <date>", ...);
  // none where there is nothing to say (no subscription, an active one without a period end,
  // a status that is not known).
  std::optional<std::string> statusLine(const DateFormatter& formatDate) const;
  // "+<bytes> (<n> block[s])" for bought add-on blocks; none without any.
  std::optional<std::string> addonLine() const;
  // "<used> of <quota> used".
  std::string usageLine() const;
  double fraction() const { return usageFraction(usedBytes, quotaBytes); }
  UsageLevel usageLevel() const { return tw::usageLevel(usedBytes, quotaBytes); }
  // The monthly transfer allowance, when both of its counts are present and the quota is at
  // least 1.
  std::optional<TransferAllowance> transfer() const;
};

template <>
struct JSONRawTexts<Entitlement::Status> {
  static constexpr std::string_view typeName = "Status";
  static constexpr std::array cases{
      std::pair{Entitlement::Status::none, std::string_view("none")},
      std::pair{Entitlement::Status::trialing, std::string_view("trialing")},
      std::pair{Entitlement::Status::active, std::string_view("active")},
      std::pair{Entitlement::Status::pastDue, std::string_view("past_due")},
      std::pair{Entitlement::Status::canceled, std::string_view("canceled")},
  };
};

}  // namespace tw
