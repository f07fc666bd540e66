#pragma once

#include <cstdint>
#include <optional>
#include <string>

// How full a quota is, the same rule for storage and for the monthly transfer allowance.
// Pure functions; may be called from any thread.
namespace tw {

enum class UsageLevel { normal, almostFull, full };

// 0 for a quota below 1; otherwise used / quota, capped at 1 (a negative use is not raised).
double usageFraction(std::int64_t usedBytes, std::int64_t quotaBytes);

// `normal` for a quota below 1; otherwise by used / quota (uncapped): from 1 on `full`, from 0.9
// on `almostFull`, else `normal`. Both bounds are inclusive.
UsageLevel usageLevel(std::int64_t usedBytes, std::int64_t quotaBytes);

// The storage warning of a level; none for `normal`.
std::optional<std::string> warning(UsageLevel level);

}  // namespace tw
