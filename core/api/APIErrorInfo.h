#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/api/APIError.h"
#include "core/foundation/Bytes.h"
#include "core/foundation/JSONValue.h"

namespace tw {

// A failed server answer as the client sees it: the mapped APIError together with the raw
// status and what the error envelope {"error": {"code", "message", "details"}} said. Thrown
// instead of the bare APIError by the endpoints whose callers show the server's own sentence.
// `what()` is `errorDescription()`.
//
// Values are immutable and may be passed between threads freely.
class APIErrorInfo : public Error {
 public:
  using Details = std::map<std::string, JSONValue>;

  APIErrorInfo(APIError error, int status, std::string code,
               std::optional<std::string> serverMessage, std::optional<Details> details);

  // Reads a failed answer. Never fails: a body that is empty, not JSON or not an envelope gives
  // the empty code and neither message nor details, and the status alone decides the case.
  // `retryAfter` is the raw "Retry-After" value where the caller honours it.
  static APIErrorInfo fromResponse(int status, const Bytes& body,
                                   const std::optional<std::string>& retryAfter);

  const APIError& error() const { return error_; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::optional<std::string>& serverMessage() const { return serverMessage_; }
  const std::optional<Details>& details() const { return details_; }

  // details["reason"] when it is a string.
  std::optional<std::string> reason() const;
  // The server's message as a sentence: trimmed, first character upper-cased, a final "."
  // unless it already ends in ".", "!" or "?"; absent when there is no non-blank message.
  std::optional<std::string> serverSentence() const;
  // A 401 that a token renewal can cure: an expired or invalid token, or a 401 that says
  // nothing more specific (as opposed to, say, a wrong password).
  bool isRefreshableUnauthorized() const;

  const std::string& errorDescription() const { return description(); }

  bool operator==(const APIErrorInfo& other) const;

 private:
  static std::string describe(const APIError& error, int status,
                              const std::optional<std::string>& serverMessage);
  static std::optional<std::string> sentenceOf(const std::optional<std::string>& message);

  APIError error_;
  int status_;
  std::string code_;
  std::optional<std::string> serverMessage_;
  std::optional<Details> details_;
};

// The failure type of re-authenticated account actions (a password proof, identity linking,
// account deletion); the account flows build it with their own texts.
class AccountActionError : public Error {
 public:
  enum class Kind { wrongPassword, identityNotLinked, subscriptionActive };

  AccountActionError(Kind kind, std::string message)
      : Error(message), kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& errorDescription() const { return description(); }

  bool operator==(const AccountActionError& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace tw
