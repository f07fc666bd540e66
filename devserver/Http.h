#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The server's own view of one HTTP exchange, independent of the network library: what the
// connection read (Request), what a handler answers (Response), and the failure every handler
// throws (ApiError), which becomes the error envelope {"error":{"code","message","details"}}.
// Plain values; a Request and its Response belong to the connection that handles them.
namespace tw::devserver {

// A failed request as the client will see it. `details` is left out of the envelope when null.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string code, const std::string& message,
           nlohmann::json details = nullptr);

  int status;
  std::string code;
  nlohmann::json details;

  static ApiError badRequest(const std::string& message);
  static ApiError unauthorized(const std::string& message, const std::string& reason = {});
  static ApiError forbidden(const std::string& message);
  static ApiError notFound(const std::string& message);
  static ApiError nameConflict();
};

// ASCII case-insensitive equality, as HTTP compares field names, schemes, units and host names.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;                        // upper case, as received
  std::string target;                        // raw path and query, as received
  std::string path;                          // raw path, without the query
  std::vector<std::string> segments;         // percent-decoded path segments
  std::map<std::string, std::string> query;  // percent-decoded; a repeated name keeps the last
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  bool fromLoopback = false;
  // Set by a fault rule: blob reads answer 200 with the whole blob whatever the Range header.
  bool ignoreRange = false;

  // Splits and decodes `target`; false when it is not an origin-form target that decodes.
  bool setTarget(std::string rawTarget);
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// A body that is read in pieces when it is written out, so a large blob never sits in memory
// whole. `read` may throw; the connection then closes without finishing the body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::int64_t size() const = 0;
  virtual std::string read(std::int64_t offset, std::int64_t length) const = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;
  std::shared_ptr<const BodySource> source;  // when set, replaces `body`

  static Response json(int status, const nlohmann::json& body);
  static Response noContent();
  static Response bytes(int status, std::string body, const std::string& contentType);
  static Response error(const ApiError& error);

  std::int64_t bodySize() const;
  std::string readBody(std::int64_t offset, std::int64_t length) const;
};

}  // namespace tw::devserver
