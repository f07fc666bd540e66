/*
 * Builds the texts shown for the transfer allowance; the caller's formatter supplies the dates.
 */
#include "core/wire/TransferAllowance.h"

#include "core/wire/ByteFormat.h"

namespace tw {

std::string TransferAllowance::usageLine() const {
  return ByteFormat::string(usedBytes) + " of " + ByteFormat::string(quotaBytes) +
         " transfer used this month";
}

std::optional<std::string> TransferAllowance::resetLine(const DateFormatter& formatDate) const {
  if (!resetsAt) return std::nullopt;
  return "Resets " + formatDate(*resetsAt);
}

std::optional<std::string> TransferAllowance::warning(const DateFormatter& formatDate) const {
  // The level decides, not the displayed amounts: at 99,999,999,999 of 100,000,000,000 bytes the
  // usage line shows equal figures, yet there is no warning.
  if (level() != UsageLevel::full) return std::nullopt;
  return "Shared links are paused" +
         (resetsAt ? " until " + formatDate(*resetsAt)
                   : std::string(" until the allowance resets")) +
         ". Your own sync and downloads keep working.";
}

}  // namespace tw
