#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/foundation/Date.h"
#include "core/foundation/DateFormat.h"
#include "core/wire/UsageLevel.h"

namespace tw {

// The account's monthly transfer allowance, taken out of its plan record
// (`Entitlement::transfer`): when it is used up, the server pauses the account's shared links
// until it resets; the user's own sync and downloads go on. A plain value.
struct TransferAllowance {
  std::int64_t usedBytes = 0;
  std::int64_t quotaBytes = 0;
  std::optional<Date> resetsAt;

  bool operator==(const TransferAllowance&) const = default;

  double fraction() const { return usageFraction(usedBytes, quotaBytes); }
  UsageLevel level() const { return usageLevel(usedBytes, quotaBytes); }
  // "<used> of <quota> transfer used this month".
  std::string usageLine() const;
  // "Resets <date>"; none without a reset date.
  std::optional<std::string> resetLine(const DateFormatter& formatDate) const;
  // That shared links are paused, and until when; none while the allowance is not used up.
  std::optional<std::string> warning(const DateFormatter& formatDate) const;
};

}  // namespace tw
