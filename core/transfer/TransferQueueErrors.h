#pragma once

#include <string>

#include "core/foundation/Error.h"

namespace tw {

// The three errors through which a pipeline tells the transfer queue what to do with its row
// instead of letting the queue classify the failure. `TransferQueue` names them
// `PermanentFailure`, `RetryLater` and `DropReason`.

// Give the job up now without retry: the row becomes failed and `message` is its error text.
class TransferPermanentFailure : public Error {
 public:
  explicit TransferPermanentFailure(std::string message)
      : Error(message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Run the job again `delay` seconds from now instead of after the back-off delay; the attempt
// still counts.
class TransferRetryLater : public Error {
 public:
  explicit TransferRetryLater(double delay);
  double delay() const { return delay_; }

 private:
  double delay_;
};

// The job no longer makes sense: delete its row and report `message` as the reason.
class TransferDropReason : public Error {
 public:
  explicit TransferDropReason(std::string message) : Error(message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace tw
