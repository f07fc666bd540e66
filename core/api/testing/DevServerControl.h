#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/api/HTTPSession.h"
#include "core/foundation/TWJSON.h"

namespace tw::testing {

// One request as the local test server logged it.
struct LoggedRequest {
  std::string method;
  std::string target;  // raw path and query
  std::string path;    // without the query
  std::int64_t bodyLength = 0;
  int status = 0;                    // -1 when the connection was dropped
  std::optional<std::string> range;  // the Range header

  bool is(const std::string& m, const std::string& pathPrefix) const {
    return method == m && path.rfind(pathPrefix, 0) == 0;
  }
};

// The local test server's loopback control API: faults, the request log, clock and settings.
class DevServerControl {
 public:
  explicit DevServerControl(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

  HTTPResponse call(const std::string& method, const std::string& path,
                    const std::optional<JSON>& body = std::nullopt) const;

  // The requests logged since the log was last cleared, without the control API's own.
  std::vector<LoggedRequest> requests() const;
  // How many of them went to a path beginning with `pathPrefix`.
  int countRequests(const std::string& pathPrefix) const;

 private:
  const std::string baseUrl_;
};

}  // namespace tw::testing
