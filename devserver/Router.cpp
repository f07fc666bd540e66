/*
 * Finds the handler for a request by comparing path segments, then method, and turns failures into
 * error responses. `add` splits a pattern once, and `dispatch` tries the routes in the order they
 * were added, so the first full match wins: "/a/{x}" added before "/a/b" takes both.
 */
#include "devserver/Router.h"

#include <algorithm>
#include <cstdio>

namespace tw::devserver {

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  Route route{method, {}, std::move(handler)};
  // Starts after the leading slash. "/v1/devices/{id}" becomes "v1", "devices" and an empty
  // segment, which stands for a parameter.
  std::size_t start = 1;
  while (start < pattern.size()) {
    const auto slash = std::min(pattern.find('/', start), pattern.size());
    const std::string segment = pattern.substr(start, slash - start);
    route.segments.push_back(segment.starts_with("{") ? std::string() : segment);
    start = slash + 1;
  }
  routes_.push_back(std::move(route));
}

Response Router::dispatch(const Request& request) const {
  std::vector<std::string> allowed;  // methods of the routes whose pattern matches the path
  for (const Route& route : routes_) {
    if (route.segments.size() != request.segments.size()) continue;
    Params params;
    bool match = true;
    for (std::size_t i = 0; i < route.segments.size() && match; ++i) {
      if (route.segments[i].empty()) {
        // Parameters are passed by position, in the order of the pattern; their names are not
        // kept.
        params.push_back(request.segments[i]);
      } else {
        match = route.segments[i] == request.segments[i];
      }
    }
    if (!match) continue;
    if (route.method != request.method) {
      if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
        allowed.push_back(route.method);
      }
      // A later route may have the same path with the right method, so the search goes on.
      continue;
    }
    try {
      return route.handler(request, params);
    } catch (const ApiError& error) {
      return Response::error(error);
    } catch (const std::exception& e) {
      // The details go to stderr only; the client gets a general 500.
      std::fprintf(stderr, "devserver: %s %s failed: %s\n", request.method.c_str(),
                   request.path.c_str(), e.what());
      return Response::error(ApiError(500, "internal_error", "internal server error"));
    }
  }
  // The path exists but not for this method, so the answer is 405 with the methods that would
  // work, such as "GET, DELETE".
  if (!allowed.empty()) {
    Response response = Response::error(ApiError(405, "method_not_allowed", "method not allowed"));
    std::string methods;
    for (const auto& method : allowed) methods += (methods.empty() ? "" : ", ") + method;
    response.headers.emplace_back("Allow", methods);
    return response;
  }
  return Response::error(ApiError::notFound("no such endpoint"));
}

}  // namespace tw::devserver
