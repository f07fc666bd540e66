/*
 * Runs a real httplib server on a background thread and answers from a script. The route lambda
 * copies each request into a record, answer() logs it and picks the response, and the lambda
 * copies that back into httplib's response. The log, the queue and the handler share one mutex,
 * because test threads and httplib's workers both reach them. The constructor binds the port,
 * starts the thread and waits up to 10 seconds for the accept loop; the destructor stops the loop
 * and joins.
 */
#include "core/api/testing/ScriptedServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace tw::testing {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from `b`
  // as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Without a "?" find gives npos, and substr(0, npos) is the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  const auto mark = target.find('?');
  // Splits at the first "?" only: "/a?x=1?y" gives "x=1?y".
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

bool RecordedRequest::hasQuery() const { return target.find('?') != std::string::npos; }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

JSON RecordedRequest::json() const { return body.empty() ? JSON() : JSON::parse(body); }

ScriptedResponse ScriptedResponse::json(int status, const JSON& body) {
  ScriptedResponse response;
  response.status = status;
  response.body = body.dump();
  return response;
}

ScriptedResponse ScriptedResponse::error(int status, std::string_view code,
                                         std::optional<std::string> message,
                                         std::optional<JSON> details) {
  // Absent parts leave no key behind: error(404, "not_found") gives {"error": {"code":
  // "not_found"}}.
  JSON inner = JSON::object();
  inner["code"] = std::string(code);
  if (message) inner["message"] = *message;
  if (details) inner["details"] = *details;
  return json(status, JSON{{"error", inner}});
}

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedServer::ScriptedServer() : server_(std::make_unique<httplib::Server>()) {
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.target = req.target;
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(name, value);
    recorded.body = req.body;
    // The answer goes out exactly as scripted: without this, httplib would cut a body to the
    // request's Range itself. (httplib owns a mutable request; only the handler sees it const.)
    const_cast<httplib::Request&>(req).ranges.clear();
    const ScriptedResponse answer = this->answer(recorded);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (!answer.body.empty()) res.set_content(answer.body, answer.contentType);
  };
  // Every kept-alive client connection occupies a worker, so there must be plenty.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Patch(".*", route);
  server_->Delete(".*", route);
  server_->Options(".*", route);
  // Bound before the thread starts, so port_ is final by the time anyone can read it and needs no
  // lock.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("scripted server: no free port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose accept loop runs; until then it would be lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
  // listen_after_bind() returns only once the server is stopped, so the stop must come before the
  // join. The join also waits for handlers still running: a test that holds one must release it
  // first.
  server_->stop();
  thread_.join();
}

std::string ScriptedServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::setHandler(Handler handler) {
  MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

void ScriptedServer::enqueue(ScriptedResponse response) {
  MutexLock lock(mutex_);
  queue_.push_back(std::move(response));
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  MutexLock lock(mutex_);
  return requests_;
}

std::size_t ScriptedServer::requestCount() const {
  MutexLock lock(mutex_);
  return requests_.size();
}

bool ScriptedServer::waitForRequests(std::size_t count, double timeoutSeconds) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  MutexLock lock(mutex_);
  // A wake-up may belong to an earlier request than the one awaited, so the count is tested again
  // each time; a wait that reaches the deadline ends the loop.
  while (requests_.size() < count && arrived_.waitUntil(mutex_, deadline)) {
  }
  return requests_.size() >= count;
}

ScriptedResponse ScriptedServer::answer(const RecordedRequest& request) {
  // The handler is copied under the lock and called after its release. It may therefore block or
  // call requests() and enqueue() without deadlock, and setHandler() can replace it while a call
  // is running.
  Handler handler;
  {
    MutexLock lock(mutex_);
    // Logged before an answer is chosen, so waitForRequests() can return while the handler still
    // holds the request open.
    requests_.push_back(request);
    arrived_.notifyAll();
    // Queued responses take precedence over the handler, and each serves one request.
    if (!queue_.empty()) {
      ScriptedResponse next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
    handler = handler_;
  }
  if (handler) return handler(request);
  return ScriptedResponse::error(404, "not_found", "no scripted response");
}

}  // namespace tw::testing
