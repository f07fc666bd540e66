/*
 * Divides used bytes by the quota in floating point and derives a capped fraction or one of three
 * levels from it; a level in turn selects a warning text. Both callers of the division return
 * early for quotas below 1, so it never divides by zero.
 */
#include "core/wire/UsageLevel.h"

#include <algorithm>

namespace tw {
namespace {

double ratio(std::int64_t usedBytes, std::int64_t quotaBytes) {
  return static_cast<double>(usedBytes) / static_cast<double>(quotaBytes);
}

}  // namespace

double usageFraction(std::int64_t usedBytes, std::int64_t quotaBytes) {
  if (quotaBytes < 1) return 0;
  return std::min(ratio(usedBytes, quotaBytes), 1.0);
}

UsageLevel usageLevel(std::int64_t usedBytes, std::int64_t quotaBytes) {
  if (quotaBytes < 1) return UsageLevel::normal;
  // With a quota of 1000, a use of 950 gives 0.95 and `almostFull`, and 1200 gives 1.2 and `full`.
  const double r = ratio(usedBytes, quotaBytes);
  if (r >= 1) return UsageLevel::full;
  if (r >= 0.9) return UsageLevel::almostFull;
  return UsageLevel::normal;
}

std::optional<std::string> warning(UsageLevel level) {
  switch (level) {
    case UsageLevel::normal:
      return std::nullopt;
    case UsageLevel::almostFull:
      return "Your storage is almost full.";
    case UsageLevel::full:
      return "Storage full \u2014 delete files to free up space.";
  }
  return std::nullopt;
}

}  // namespace tw
