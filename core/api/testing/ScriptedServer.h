#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/TWJSON.h"
#include "core/foundation/concurrency/Mutex.h"

namespace httplib {
class Server;
}

namespace tw::testing {

// One request exactly as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // raw path and query, undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string path() const;   // target before "?"
  std::string query() const;  // target after "?", "" without one
  bool hasQuery() const;
  // The first field of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
  // The body parsed as JSON (null when empty).
  JSON json() const;
};

// What the server answers.
struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";

  static ScriptedResponse json(int status, const JSON& body);
  // The server's error envelope {"error": {"code", "message", "details"}}.
  static ScriptedResponse error(int status, std::string_view code,
                                std::optional<std::string> message = std::nullopt,
                                std::optional<JSON> details = std::nullopt);
  ScriptedResponse& header(std::string name, std::string value);
};

// An in-process HTTP server on 127.0.0.1 and a free port for unit tests of the HTTP layer. It
// records every request and answers with the queued responses in order, then with the handler
// (by default 404). Handlers run on the server's worker threads and may block (to hold several
// requests in flight at once).
//
// Thread safety: every method may be called from any thread.
class ScriptedServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;

  void setHandler(Handler handler);
  void enqueue(ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Blocks (real time, at most `timeoutSeconds`) until `count` requests have arrived.
  bool waitForRequests(std::size_t count, double timeoutSeconds = 10) const;

 private:
  ScriptedResponse answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable Mutex mutex_;  // guards everything below
  mutable CondVar arrived_;
  std::vector<RecordedRequest> requests_ GUARDED_BY(mutex_);
  std::deque<ScriptedResponse> queue_ GUARDED_BY(mutex_);
  Handler handler_ GUARDED_BY(mutex_);
};

}  // namespace tw::testing
