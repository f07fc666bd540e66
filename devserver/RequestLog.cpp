#include "devserver/RequestLog.h"

#include <algorithm>

namespace tw::devserver {

std::int64_t RequestLog::append(const Request& request) {
  MutexLock lock(mutex_);
  entries_.push_back(
      {++lastSeq_, request.method, request.target, request.headers, request.body.size(), 0});
  if (entries_.size() > kCapacity) entries_.pop_front();
  return lastSeq_;
}

void RequestLog::setStatus(std::int64_t seq, int status) {
  MutexLock lock(mutex_);
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                                   [](const Entry& e, std::int64_t s) { return e.seq < s; });
  if (it != entries_.end() && it->seq == seq) it->status = status;
}

nlohmann::json RequestLog::since(std::int64_t after) const {
  MutexLock lock(mutex_);
  nlohmann::json requests = nlohmann::json::array();
  for (const Entry& e : entries_) {
    if (e.seq <= after) continue;
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : e.headers) headers.push_back({name, value});
    requests.push_back({{"seq", e.seq},
                        {"method", e.method},
                        {"target", e.target},
                        {"headers", headers},
                        {"bodyLength", e.bodyLength},
                        {"status", e.status}});
  }
  return {{"requests", requests}, {"lastSeq", lastSeq_}};
}

void RequestLog::clear() {
  MutexLock lock(mutex_);
  entries_.clear();
}

}  // namespace tw::devserver
