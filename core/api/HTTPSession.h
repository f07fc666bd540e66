#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Error.h"

namespace tw {

// Takes the body of an answer piece by piece in place of `HTTPResponse::body`, for callers that
// keep only part of it or bound it by the status (ranged blob reads).
class ResponseBodySink {
 public:
  enum class Verdict {
    more,    // keep reading
    enough,  // stop reading: the answer is complete as far as the caller is concerned
  };
  virtual ~ResponseBodySink() = default;
  // `status` is that of the final answer (never an interim 1xx). An exception thrown here ends
  // the request and reaches the caller of `perform` unchanged.
  virtual Verdict receive(int status, std::span<const std::uint8_t> bytes) = 0;
};

// A request body: bytes the request owns, or a view of bytes that whoever builds the request
// keeps alive and unchanged until the last `perform` with it has returned (an encrypted part is
// sent from its job's buffer rather than from a copy of 10 MiB).
class HTTPBody {
 public:
  // Implicit, so that owned bytes are assigned as they are.
  HTTPBody(Bytes bytes) : value_(std::move(bytes)) {}
  static HTTPBody borrowing(std::span<const std::uint8_t> bytes) { return HTTPBody(bytes); }

  std::span<const std::uint8_t> bytes() const {
    return std::visit([](const auto& value) { return std::span<const std::uint8_t>(value); },
                      value_);
  }

 private:
  explicit HTTPBody(std::span<const std::uint8_t> bytes) : value_(bytes) {}

  std::variant<Bytes, std::span<const std::uint8_t>> value_;
};

// One HTTP request as the API client hands it to the transport: the URL is complete (already
// encoded), header names are sent as given, and a request without a body carries none.
struct HTTPRequest {
  // Far above any JSON answer of the API, and low enough that a broken or hostile peer
  // cannot exhaust memory.
  static constexpr std::size_t defaultMaximumBodySize = std::size_t{64} << 20;

  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<HTTPBody> body;
  // A longer answer body fails the request as a retryable HTTPTransportError (Reason::other).
  // Not used when `bodySink` is set: the sink bounds what it keeps.
  std::size_t maximumBodySize = defaultMaximumBodySize;
  std::shared_ptr<ResponseBodySink> bodySink;

  // Replaces every field of the same name (compared without case), or adds it.
  void setHeader(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  Bytes body;  // empty when the request had a body sink
  // For a 3xx answer with a "Location" field: that location resolved against the request URL.
  // Nothing follows it by itself.
  std::optional<std::string> redirectURL;

  bool isSuccess() const { return status >= 200 && status <= 299; }
  // The first field of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

// A request that produced no usable HTTP exchange. The description never contains the URL or
// a header (they may carry tokens or pre-signed signatures).
class HTTPTransportError : public Error {
 public:
  enum class Reason {
    cancelled,       // the caller's stop token was triggered
    badURL,          // the URL does not parse
    unsupportedURL,  // a scheme other than https (or http on loopback)
    authenticationRequired,
    other,  // connection, TLS, time-out, ...: worth retrying
  };
  HTTPTransportError(Reason reason, std::string description)
      : Error(std::move(description)), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Carries HTTP requests. Implementations follow no redirects, keep no cookies and no cache.
//
// Thread safety: `perform` may be called from any number of threads at once; each call blocks
// until the answer is complete, throws HTTPTransportError, or `stop` is requested (then
// HTTPTransportError with Reason::cancelled).
class HTTPSession {
 public:
  virtual ~HTTPSession() = default;
  virtual HTTPResponse perform(const HTTPRequest& request, std::stop_token stop) = 0;
};

}  // namespace tw
