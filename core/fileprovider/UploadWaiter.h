#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/api/APIError.h"
#include "core/foundation/Error.h"

namespace tw {

// Waits for the outcome of one upload on a transfer queue. Only its failure is declared here.
class UploadWaiter {
 public:
  // Why an upload that a caller waited for did not complete: a text for the user, and the
  // server's classification when there is one (so that the caller can map it).
  class Failure : public Error {
   public:
    Failure(std::string message, std::optional<APIError> apiError)
        : Error(message), message_(std::move(message)), apiError_(std::move(apiError)) {}

    const std::string& message() const { return message_; }
    const std::optional<APIError>& apiError() const { return apiError_; }

   private:
    std::string message_;
    std::optional<APIError> apiError_;
  };
};

}  // namespace tw
