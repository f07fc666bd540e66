/*
 * Turns a retry delay into the error's message text.
 */
#include "core/transfer/TransferQueueErrors.h"

#include <charconv>

namespace tw {

namespace {

std::string retryText(double delay) {
  char buffer[64];
  // Writes the shortest exact form, whatever the locale (2.5 gives "2.5", 30.0 gives "30"),
  // without a terminating null.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, delay);
  return "Will retry in " + std::string(buffer, result.ptr) + " s";
}

}  // namespace

TransferRetryLater::TransferRetryLater(double delay) : Error(retryText(delay)), delay_(delay) {}

}  // namespace tw
