#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "devserver/Http.h"

// The requests the server received, as received (method, raw path and query, headers in order,
// body length, and the body itself when it is a JSON request under /v1 of at most kBodyLimit
// bytes: never a blob part), each with the status it was answered with: 0 while it is being
// handled, -1 when its connection was dropped on purpose. Tests read it to check exact bytes on the
// wire, such as the absence of a bearer token on pre-signed URLs. Keeps the newest `kCapacity`
// entries.
//
// Thread safety: every method may be called from any thread.
namespace tw::devserver {

class RequestLog {
 public:
  static constexpr std::size_t kCapacity = 10000;
  // A batch of 500 share entries is a few hundred KiB.
  static constexpr std::size_t kBodyLimit = 1 << 20;

  std::int64_t append(const Request& request);  // returns the entry's sequence number
  void setStatus(std::int64_t seq, int status);
  // {"requests": [...entries with seq > `after`...], "lastSeq": n}
  nlohmann::json since(std::int64_t after) const;
  void clear();

 private:
  struct Entry {
    std::int64_t seq;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t bodyLength;
    std::optional<nlohmann::json> body;
    int status;
  };

  mutable Mutex mutex_;  // guards everything below
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
  std::int64_t lastSeq_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tw::devserver
