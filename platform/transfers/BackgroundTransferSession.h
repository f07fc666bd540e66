#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tw::platform {

// A session that runs uploads from files and downloads to files apart from its callers and
// reports on them through a delegate, in place of the system's background transfer service.

using TransferTaskId = std::uint64_t;

// How much of an answer's body a task takes, chosen once the answer's status is known.
struct BodyLimit {
  std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
  // Beyond `maximum`: true fails the task ("response body too large"); false ends the body
  // there and the task completes with the bytes it has.
  bool failBeyond = true;
};

struct TransferRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Absent: no limit. Called on the session's transfer thread; must not throw.
  std::function<BodyLimit(int status)> bodyLimit;
};

struct TransferResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
};

// Why a task ended without an answer. The description never contains the URL.
struct TransferError {
  enum class Code {
    unknown,         // the session cannot run transfers at all
    cancelled,       // `cancel` was called
    badURL,          // the URL does not parse
    unsupportedURL,  // a URL (or redirect target) the session may not contact
    failed,          // connection, TLS, time-out, too many redirects, body too large, file error
    backgroundSessionRequiresSharedContainer,  // the shared container cannot be created
    backgroundSessionInUseByAnotherProcess,    // another process holds the session's lock
  };
  Code code = Code::unknown;
  std::string description;
};

// What a session tells about its tasks. Every call for one session arrives on that session's
// delegate thread, one at a time, in order; for each task `didComplete` comes last.
class BackgroundTransferDelegate {
 public:
  virtual ~BackgroundTransferDelegate() = default;
  // Bytes of the answer body of an upload task.
  virtual void didReceiveData(TransferTaskId task, std::span<const std::uint8_t> bytes) = 0;
  // The answer body of a download task, complete (within the request's body limit), in
  // `location`; the file is removed once this returns.
  virtual void didFinishDownloading(TransferTaskId task, const TransferResponse& response,
                                    const std::filesystem::path& location) = 0;
  // The end of a task: exactly one of `response` (an HTTP answer, whatever its status) and
  // `error` is present.
  virtual void didComplete(TransferTaskId task, const std::optional<TransferResponse>& response,
                           const std::optional<TransferError>& error) = 0;
  // Every event of the session has been delivered and no task is left.
  virtual void didFinishEvents() = 0;
};

// Thread safety: every method may be called from any thread, including the delegate thread.
class BackgroundTransferSession {
 public:
  virtual ~BackgroundTransferSession() = default;
  // A new task that sends `bodyFile` as the request body; it starts on `resume`. The file must
  // stay in place until the task completes.
  virtual TransferTaskId uploadTask(TransferRequest request, std::filesystem::path bodyFile) = 0;
  // A new task that receives the answer body into a file of the session's; starts on `resume`.
  virtual TransferTaskId downloadTask(TransferRequest request) = 0;
  virtual void resume(TransferTaskId task) = 0;
  // Ends the task with TransferError::Code::cancelled unless it has completed already.
  virtual void cancel(TransferTaskId task) = 0;
};

}  // namespace tw::platform
