#pragma once

#include <functional>
#include <string>
#include <vector>

#include "devserver/Http.h"

// Maps a method and a path pattern to a handler. A pattern is a path whose segments are literal
// or "{name}", which captures that one (decoded) segment; captures reach the handler in order.
// Routes are tried in the order they were added.
//
// `dispatch` never throws: an unknown path is the 404 envelope, a known path with another method
// the 405 envelope with an `Allow` field naming the path's methods, an ApiError its envelope, and
// anything else a 500 envelope (logged to stderr).
//
// Thread safety: add routes before serving; `dispatch` may then run on any number of threads.
namespace tw::devserver {

using Params = std::vector<std::string>;
using Handler = std::function<Response(const Request&, const Params&)>;

class Router {
 public:
  void add(const std::string& method, const std::string& pattern, Handler handler);
  Response dispatch(const Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "" for a capture
    Handler handler;
  };
  std::vector<Route> routes_;  // constant while serving
};

}  // namespace tw::devserver
