/*
 * Records each request under a growing number and fills in its status later. `append` stores it
 * with status 0 and returns the number, which `setStatus` takes once the answer is known; `since`
 * reads the entries out as JSON. Numbers are handed out under the lock, so the deque stays sorted
 * by them.
 */
#include "devserver/RequestLog.h"

#include <algorithm>

namespace tw::devserver {

namespace {

// The API's JSON bodies are what tests check field by field; blobs and large bodies only by
// length. A body that does not parse is left out, so the log itself always serialises.
std::optional<nlohmann::json> loggedBody(const Request& request) {
  const auto type = request.header("Content-Type");
  // A prefix check, so "application/json; charset=utf-8" counts as well.
  if (!request.path.starts_with("/v1/") || !type || !type->starts_with("application/json") ||
      request.body.size() > RequestLog::kBodyLimit) {
    return std::nullopt;
  }
  auto body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

}  // namespace

std::int64_t RequestLog::append(const Request& request) {
  // Parsed before the lock is taken, so a large body does not hold up other threads.
  std::optional<nlohmann::json> body = loggedBody(request);
  MutexLock lock(mutex_);
  entries_.push_back({++lastSeq_, request.method, request.target, request.headers,
                      request.body.size(), std::move(body), 0});
  if (entries_.size() > kCapacity) entries_.pop_front();
  return lastSeq_;
}

void RequestLog::setStatus(std::int64_t seq, int status) {
  MutexLock lock(mutex_);
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                                   [](const Entry& e, std::int64_t s) { return e.seq < s; });
  // The search gives the first entry not below `seq`: with 5 to 9 kept, 3 finds 5. An entry
  // already discarded is thus ignored.
  if (it != entries_.end() && it->seq == seq) it->status = status;
}

nlohmann::json RequestLog::since(std::int64_t after) const {
  MutexLock lock(mutex_);
  nlohmann::json requests = nlohmann::json::array();
  for (const Entry& e : entries_) {
    if (e.seq <= after) continue;
    nlohmann::json headers = nlohmann::json::array();
    // Pairs in an array keep the order and repeated names, which an object would lose.
    for (const auto& [name, value] : e.headers) headers.push_back({name, value});
    requests.push_back({{"seq", e.seq},
                        {"method", e.method},
                        {"target", e.target},
                        {"headers", headers},
                        {"bodyLength", e.bodyLength},
                        {"status", e.status}});
    if (e.body) requests.back()["body"] = *e.body;
  }
  return {{"requests", requests}, {"lastSeq", lastSeq_}};
}

void RequestLog::clear() {
  MutexLock lock(mutex_);
  // `lastSeq_` stays, so numbering goes on: after 7 comes 8, and an `after` read earlier remains
  // valid.
  entries_.clear();
}

}  // namespace tw::devserver
