/*
 * Turns every kind of failure an API call can meet into one error value that callers can compare,
 * show and act on. Server replies go through fromResponse, which looks at the error code first and
 * the HTTP status second, while caught exceptions go through the from overloads. Both end in the
 * factories, which fix the kind and the readable text when the object is built and then fill in
 * the fields that kind needs. The retry and sign-in checks later read only the kind and those
 * fields, never the text.
 */
#include "core/api/APIError.h"

#include <charconv>
#include <cmath>

#include "core/api/APIErrorInfo.h"
#include "core/api/HTTPSession.h"
#include "core/foundation/DateFormat.h"
#include "core/foundation/TWJSON.h"
#include "core/wire/WireCoding.h"

namespace tw {
namespace {

// Supplies the text for the one-argument constructor. A kind that reaches the default branch must
// be built through the two-argument constructor, or its description will be empty.
std::string describe(APIError::Kind kind) {
  using K = APIError::Kind;
  switch (kind) {
    case K::versionConflict:
      return "The file was changed on another device";
    case K::rateLimited:
      return "Too many requests \u2014 try again shortly";
    case K::unauthorized:
      return "Not authorised. Please sign in again.";
    case K::forbidden:
      return "Forbidden";
    case K::notFound:
      return "Not found";
    case K::nameConflict:
      return "An item with that name already exists";
    case K::quotaExceeded:
      return "Storage full \u2014 delete files to free up space.";
    case K::expired:
      return "Expired";
    case K::deviceRevoked:
      return "This device was revoked. Sign in again to continue.";
    case K::notSignedIn:
      return "Not signed in";
    case K::cancelled:
      return "Cancelled";
    default:
      return "";  // cases with a payload build their own text
  }
}

// "details"."missing": every element must be a number with an integer reading, else nothing.
std::vector<std::int64_t> missingParts(const JSON* details) {
  if (details == nullptr) return {};
  const auto it = details->find("missing");
  if (it == details->end() || !it->is_array()) return {};
  std::vector<std::int64_t> parts;
  for (const auto& element : *it) {
    // One bad element discards the whole list rather than being skipped: [1, "x", 3] gives an
    // empty result, not 1 and 3.
    if (!element.is_number()) return {};
    if (element.is_number_integer()) {
      // Unsigned values above INT64_MAX have no signed counterpart, so they are refused before the
      // conversion below could turn them negative.
      if (element.is_number_unsigned() &&
          element.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return {};
      parts.push_back(element.get<std::int64_t>());
      continue;
    }
    // Fractions are cut toward zero, so 2.9 counts as part 2.
    const double t = std::trunc(element.get<double>());
    // The limits are -2^63 and 2^63. The upper one is excluded because it is one more than
    // INT64_MAX, and casting an out-of-range double to an integer is undefined behaviour.
    if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return {};
    parts.push_back(static_cast<std::int64_t>(t));
  }
  return parts;
}

// Accepts null so that lookups can be chained without checks. The result points into the given
// object and must not outlive it.
const JSON* member(const JSON* object, const char* key) {
  if (object == nullptr) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// "details"."file" read with the wire conventions; absent when missing or not a RemoteFile.
std::optional<RemoteFile> conflictingFile(const JSON* details) {
  const JSON* file = member(details, "file");
  if (file == nullptr) return std::nullopt;
  try {
    // The element is turned back into text because the wire decoder is given serialized JSON. A
    // failure to decode loses only the file; the caller still reports a version conflict.
    return decodeWire<RemoteFile>(TWJSON::serialize(*file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A value of another type is treated like a missing one, so callers have a single absent case to
// handle.
std::optional<std::string> stringMember(const JSON* object, const char* key) {
  const JSON* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

APIError::APIError(Kind kind) : Error(describe(kind)), kind_(kind) {}

APIError::APIError(Kind kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

APIError APIError::badRequest(std::string message) {
  // The description is put together before the message is moved into text_; the reverse order
  // would read a moved-from string.
  APIError e(Kind::badRequest, "Bad request: " + message);
  e.text_ = std::move(message);
  return e;
}

APIError APIError::folderMissing(std::optional<std::string> folderId, bool trashed) {
  APIError e(Kind::folderMissing, trashed ? "The destination folder is in the Trash"
                                          : "The destination folder no longer exists");
  e.folderId_ = std::move(folderId);
  e.trashed_ = trashed;
  return e;
}

APIError APIError::versionConflict(std::optional<RemoteFile> file) {
  APIError e(Kind::versionConflict);
  e.file_ = std::move(file);
  return e;
}

APIError APIError::rateLimited(std::optional<double> retryAfter) {
  APIError e(Kind::rateLimited);
  e.retryAfter_ = retryAfter;
  return e;
}

APIError APIError::transferLimitReached(std::optional<Date> resetsAt) {
  std::string text = "This month's transfer allowance is used up. Shared links are paused";
  text += resetsAt ? " until " + formatAbbreviatedDate(*resetsAt) : " until the allowance resets";
  text += ".";
  APIError e(Kind::transferLimitReached, std::move(text));
  e.resetsAt_ = resetsAt;
  return e;
}

APIError APIError::partsMissing(std::vector<std::int64_t> parts) {
  std::string list;
  // The text names at most five parts to stay short, while parts_ keeps them all: with parts 1 to
  // 7 missing it reads "[1, 2, 3, 4, 5]".
  for (std::size_t i = 0; i < parts.size() && i < 5; ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(parts[i]);
  }
  APIError e(Kind::partsMissing, "Upload incomplete (missing parts [" + list + "])");
  e.parts_ = std::move(parts);
  return e;
}

APIError APIError::server(int status, std::string code, std::optional<std::string> message) {
  std::string text = "Server error " + std::to_string(status) + " " + code;
  if (message) text += ": " + *message;
  APIError e(Kind::server, std::move(text));
  e.status_ = status;
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  return e;
}

APIError APIError::transport(std::string text, bool retryable) {
  APIError e(Kind::transport, "Network error: " + text);
  e.text_ = std::move(text);
  e.retryable_ = retryable;
  return e;
}

APIError APIError::decoding(std::string text) {
  APIError e(Kind::decoding, "Unexpected server response: " + text);
  e.text_ = std::move(text);
  return e;
}

std::optional<double> APIError::parseRetryAfter(const std::optional<std::string>& value) {
  // Accepts only a plain, non-negative number that fills the whole value. "+1.5" gives 1.5, while
  // "-1", "5s", " 5" and an HTTP date give nothing. Large values are capped at maximumRetryAfter.
  if (!value || value->empty()) return std::nullopt;
  const char* begin = value->data();
  const char* end = begin + value->size();
  if (*begin == '+') ++begin;  // a sign is part of a decimal number; from_chars takes only "-"
  double seconds = 0;
  const auto [next, error] = std::from_chars(begin, end, seconds, std::chars_format::general);
  if (error != std::errc() || next != end) return std::nullopt;
  // from_chars also reads "inf" and "nan", so the finite check is needed even after a successful
  // parse.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return std::min(seconds, maximumRetryAfter);
}

APIError APIError::fromResponse(int status, const std::string& code,
                                const std::optional<std::string>& message, const JSON* details,
                                const std::optional<std::string>& retryAfter) {
  // The code takes precedence over the status, so a known code gives the same kind whatever status
  // came with it.
  if (code == "bad_request" || code == "payload_too_large" || code == "invalid_part_layout")
    return badRequest(message.value_or(code));
  if (code == "parts_missing") return partsMissing(missingParts(details));
  if (code == "unauthorized") return unauthorized();
  if (code == "forbidden") return forbidden();
  if (code == "not_found") {
    // An absent reason compares unequal to the literal, so a reply without details falls through
    // to the plain notFound.
    if (stringMember(details, "reason") == "folder_missing") {
      const JSON* trashed = member(details, "trashed");
      return folderMissing(stringMember(details, "folderId"),
                           trashed != nullptr && trashed->is_boolean() && trashed->get<bool>());
    }
    return notFound();
  }
  if (code == "name_conflict") return nameConflict();
  if (code == "version_conflict") return versionConflict(conflictingFile(details));
  if (code == "quota_exceeded") return quotaExceeded();
  if (code == "rate_limited") return rateLimited(parseRetryAfter(retryAfter));
  if (code == "transfer_limit_reached") {
    const auto text = stringMember(details, "resetsAt");
    return transferLimitReached(text ? TWJSON::parseDate(*text) : std::nullopt);
  }
  if (code == "expired") return expired();
  if (code == "device_revoked") return deviceRevoked();

  // Reached only when the code is empty or not one of those above.
  switch (status) {
    case 400:
      return badRequest(message.value_or(code));
    case 401:
      return unauthorized();
    case 403:
      return forbidden();
    case 404:
      return notFound();
    case 410:
      return expired();
    case 429:
      return rateLimited(parseRetryAfter(retryAfter));
    default:
      // An empty code is replaced by one made from the status, so 503 without a code becomes
      // "http_503".
      return server(status, code.empty() ? "http_" + std::to_string(status) : code, message);
  }
}

APIError APIError::from(const std::exception& error) {
  // An APIError is returned as it is, so converting twice does not wrap it or lose its payload.
  if (const auto* api = dynamic_cast<const APIError*>(&error)) return *api;
  if (dynamic_cast<const CancellationError*>(&error) != nullptr) return cancelled();
  if (const auto* http = dynamic_cast<const HTTPTransportError*>(&error)) {
    switch (http->reason()) {
      case HTTPTransportError::Reason::cancelled:
        return cancelled();
      case HTTPTransportError::Reason::badURL:
      case HTTPTransportError::Reason::unsupportedURL:
      case HTTPTransportError::Reason::authenticationRequired:
        // These failures depend on the request itself, so repeating it unchanged is marked as not
        // worthwhile.
        return transport(http->description(), false);
      case HTTPTransportError::Reason::other:
        return transport(http->description(), true);
    }
  }
  if (dynamic_cast<const JSONDecodingError*>(&error) != nullptr ||
      dynamic_cast<const WireDecodingError*>(&error) != nullptr) {
    return decoding(error.what());
  }
  // Any other exception type counts as a retryable transport error.
  return transport(error.what(), true);
}

APIError APIError::from(std::exception_ptr error) {
  try {
    // Rethrowing is how the stored exception is reached; catching it by reference keeps its
    // dynamic type for the casts in the other overload. The pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return from(e);
  } catch (...) {
    return transport("unknown error", true);
  }
}

bool APIError::isRetryable() const {
  switch (kind_) {
    case Kind::rateLimited:
      return true;
    case Kind::server:
      // Of the server errors, only 5xx and above count as temporary: 503 can be retried, 409
      // cannot.
      return status_ >= 500;
    case Kind::transport:
      return retryable_;
    default:
      return false;
  }
}

bool APIError::isAuthFatal() const {
  // Kind::unauthorized is not included, although its text also asks the user to sign in.
  return kind_ == Kind::deviceRevoked || kind_ == Kind::notSignedIn;
}

bool APIError::operator==(const APIError& other) const {
  // Compares the kind and every field the factories fill. A new payload field must be added here,
  // or errors differing only in it will compare equal.
  return kind_ == other.kind_ && text_ == other.text_ && folderId_ == other.folderId_ &&
         file_ == other.file_ && trashed_ == other.trashed_ && retryable_ == other.retryable_ &&
         retryAfter_ == other.retryAfter_ && resetsAt_ == other.resetsAt_ &&
         parts_ == other.parts_ && status_ == other.status_ && code_ == other.code_ &&
         message_ == other.message_;
}

std::optional<APIError> apiErrorOf(const std::exception& error) {
  // Unlike from, this converts nothing: it finds an APIError that is the exception itself or is
  // carried through APIErrorInfo, and otherwise returns nothing.
  if (const auto* api = dynamic_cast<const APIError*>(&error)) return *api;
  if (const auto* info = dynamic_cast<const APIErrorInfo*>(&error)) return info->error();
  return std::nullopt;
}

std::optional<APIError> apiErrorOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return apiErrorOf(e);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tw
