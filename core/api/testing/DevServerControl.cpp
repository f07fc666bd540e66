#include "core/api/testing/DevServerControl.h"

#include <algorithm>

#include "core/api/CurlHTTPSession.h"

namespace tw::testing {

HTTPResponse DevServerControl::call(const std::string& method, const std::string& path,
                                    const std::optional<JSON>& body) const {
  HTTPRequest request;
  request.method = method;
  request.url = baseUrl_ + path;
  if (body) {
    request.body = bytesOf(body->dump());
    request.setHeader("Content-Type", "application/json");
  }
  return CurlHTTPSession().perform(request, {});
}

std::vector<LoggedRequest> DevServerControl::requests() const {
  const auto log = JSON::parse(stringOf(call("GET", "/__control/log?since=0").body));
  std::vector<LoggedRequest> out;
  for (const auto& entry : log["requests"]) {
    LoggedRequest r;
    r.method = entry["method"];
    r.target = entry["target"];
    r.path = r.target.substr(0, r.target.find('?'));
    r.bodyLength = entry["bodyLength"];
    r.status = entry["status"];
    for (const auto& header : entry["headers"]) {
      std::string name = header[0];
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "range") r.range = header[1];
    }
    if (r.path.rfind("/__control", 0) != 0) out.push_back(std::move(r));
  }
  return out;
}

int DevServerControl::countRequests(const std::string& pathPrefix) const {
  const auto logged = requests();
  return static_cast<int>(std::count_if(logged.begin(), logged.end(), [&](const auto& r) {
    return r.path.rfind(pathPrefix, 0) == 0;
  }));
}

}  // namespace tw::testing
