#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/Date.h"
#include "core/foundation/Error.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/Entities.h"

namespace tw {

// The one error vocabulary of everything that talks to the server. Failed answers are mapped
// by `fromResponse` (through APIErrorInfo), failures of the HTTP layer and of decoding are
// folded by `from`. `what()` is the user-facing description.
//
// Retry policy, which callers read instead of inspecting cases:
//  - isRetryable(): true for rateLimited (wait `retryAfter` when present), for server errors
//    with status 500 or more, and for transport failures whose `retryable` flag is set (lost
//    connection, time-out). Never for cancelled, decoding, a 4xx-like case or a server status
//    below 500: repeating the same request would fail the same way.
//  - isAuthFatal(): true for deviceRevoked and notSignedIn only; the session has ended and the
//    owner signs out. `unauthorized` alone is not fatal: a token renewal may still cure it.
//
// Values are immutable and may be passed between threads freely.
class APIError : public Error {
 public:
  enum class Kind {
    badRequest,
    folderMissing,
    versionConflict,
    rateLimited,
    transferLimitReached,
    partsMissing,
    server,
    transport,
    decoding,
    unauthorized,
    forbidden,
    notFound,
    nameConflict,
    quotaExceeded,
    expired,
    deviceRevoked,
    notSignedIn,
    cancelled,
  };

  // The longest wait a Retry-After value may ask for; larger values are cut to it.
  static constexpr double maximumRetryAfter = 86400;

  static APIError badRequest(std::string message);
  static APIError folderMissing(std::optional<std::string> folderId, bool trashed);
  static APIError versionConflict(std::optional<RemoteFile> file);
  static APIError rateLimited(std::optional<double> retryAfter);
  static APIError transferLimitReached(std::optional<Date> resetsAt);
  static APIError partsMissing(std::vector<std::int64_t> parts);
  static APIError server(int status, std::string code, std::optional<std::string> message);
  static APIError transport(std::string text, bool retryable);
  static APIError decoding(std::string text);
  static APIError unauthorized() { return APIError(Kind::unauthorized); }
  static APIError forbidden() { return APIError(Kind::forbidden); }
  static APIError notFound() { return APIError(Kind::notFound); }
  static APIError nameConflict() { return APIError(Kind::nameConflict); }
  static APIError quotaExceeded() { return APIError(Kind::quotaExceeded); }
  static APIError expired() { return APIError(Kind::expired); }
  static APIError deviceRevoked() { return APIError(Kind::deviceRevoked); }
  static APIError notSignedIn() { return APIError(Kind::notSignedIn); }
  static APIError cancelled() { return APIError(Kind::cancelled); }

  // The case of a failed answer from its status, the envelope's code (compared exactly; "" when
  // the body named none), message and raw details object, and the raw "Retry-After" value.
  static APIError fromResponse(int status, const std::string& code,
                               const std::optional<std::string>& message, const JSON* details,
                               const std::optional<std::string>& retryAfter);

  // Folds any error: an APIError unchanged, CancellationError to cancelled, an HTTP-layer
  // failure to transport (or cancelled), a JSON or wire decoding error to decoding (with its
  // full description), anything else to a
  // retryable transport failure with its description. An APIErrorInfo is not unwrapped here;
  // use `apiErrorOf` first where one may arrive.
  static APIError from(const std::exception& error);
  static APIError from(std::exception_ptr error);

  // Seconds from a "Retry-After" value: the whole text must be a decimal number (no blanks, no
  // HTTP date); a value that is not finite or negative counts as absent, and a larger one than
  // `maximumRetryAfter` is cut to it.
  static std::optional<double> parseRetryAfter(const std::optional<std::string>& value);

  Kind kind() const { return kind_; }
  // Text of badRequest, transport and decoding.
  const std::string& text() const { return text_; }
  const std::optional<std::string>& folderId() const { return folderId_; }
  // The server's current record of a versionConflict, when it sent one.
  const std::optional<RemoteFile>& file() const { return file_; }
  // Whether the missing folder of folderMissing is in the trash rather than gone.
  bool trashed() const { return trashed_; }
  // Whether a transport failure may pass when repeated (lost connection, time-out).
  bool retryable() const { return retryable_; }
  const std::optional<double>& retryAfter() const { return retryAfter_; }
  const std::optional<Date>& resetsAt() const { return resetsAt_; }
  const std::vector<std::int64_t>& parts() const { return parts_; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }

  bool isRetryable() const;
  bool isAuthFatal() const;
  // deviceRevoked, notSignedIn or unauthorized: what the API client reports to its
  // auth-failure handler.
  bool isAuthFailure() const { return isAuthFatal() || kind_ == Kind::unauthorized; }

  const std::string& errorDescription() const { return description(); }

  // Same case and equal payloads.
  bool operator==(const APIError& other) const;

 private:
  explicit APIError(Kind kind);
  APIError(Kind kind, std::string description);

  Kind kind_;
  std::string text_;
  std::optional<std::string> folderId_;
  std::optional<RemoteFile> file_;
  bool trashed_ = false;    // folderMissing only
  bool retryable_ = false;  // transport only
  std::optional<double> retryAfter_;
  std::optional<Date> resetsAt_;
  std::vector<std::int64_t> parts_;
  int status_ = 0;
  std::string code_;
  std::optional<std::string> message_;
};

// The APIError a thrown error carries: the error itself, or the `error` of an APIErrorInfo;
// absent for every other error.
std::optional<APIError> apiErrorOf(const std::exception& error);
std::optional<APIError> apiErrorOf(std::exception_ptr error);

}  // namespace tw
