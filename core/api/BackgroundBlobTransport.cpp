/*
 * Runs a blob upload or download as a task of the background session and blocks the calling thread
 * until that task ends. The caller's thread stores a Task record with a OneShot waiter and starts
 * the task; the session's delegate thread then fills the record and, in didComplete, removes it
 * and wakes the waiter. The tasks_ map under mutex_ is where the two threads meet, so a record has
 * to be stored before its task is resumed. If the session turns out to be unusable, the same call
 * is repeated on an in-process session and a flag sends later calls there directly.
 */
#include "core/api/BackgroundBlobTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/api/APIError.h"
#include "core/api/APIErrorInfo.h"
#include "core/api/CurlHTTPSession.h"
#include "core/api/URLEncoding.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "platform/transfers/CurlBackgroundTransferSession.h"

namespace tw {
namespace {

using platform::TransferError;

// Decides whether a failure is repeated in process. Once there was a response the server has been
// reached, so the failure belongs to the transfer and goes to the caller, even with a code listed
// below. This also means that a repeated download starts with a BlobRangeBody that has received
// nothing.
bool isBackgroundSessionUnavailable(const std::optional<platform::TransferResponse>& response,
                                    const TransferError& error) {
  if (response) return false;
  switch (error.code) {
    case TransferError::Code::unknown:
    case TransferError::Code::backgroundSessionRequiresSharedContainer:
    case TransferError::Code::backgroundSessionInUseByAnotherProcess:
      return true;
    default:
      return false;
  }
}

// Keeps apart the cases that callers tell apart: a cancellation, and the two URL failures with
// their own reasons. The other codes become Reason::other and keep their description.
APIError apiErrorOf(const TransferError& error) {
  using Reason = HTTPTransportError::Reason;
  switch (error.code) {
    case TransferError::Code::cancelled:
      return APIError::cancelled();
    case TransferError::Code::badURL:
      return APIError::from(HTTPTransportError(Reason::badURL, error.description));
    case TransferError::Code::unsupportedURL:
      return APIError::from(HTTPTransportError(Reason::unsupportedURL, error.description));
    default:
      return APIError::from(HTTPTransportError(Reason::other, error.description));
  }
}

// Deletes a staged file unless it was handed on.
struct StagedFileGuard {
  // Empty once the path has been handed to a Task record; until then an exception, for example
  // from uploadTask, still removes the file.
  std::optional<std::filesystem::path> path;
  ~StagedFileGuard() {
    // The overload with an error code is used because a destructor that runs during unwinding must
    // not throw.
    std::error_code ignored;
    if (path) std::filesystem::remove(*path, ignored);
  }
};

// Reads errno when called, so it has to come directly after the failed call, before close or
// unlink can change the value.
std::system_error stagingError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

BackgroundBlobTransport::BackgroundBlobTransport(std::string identifier, bool allowsCellular)
    : identifier_(std::move(identifier)),
      staging_(SharedContainer::cipherStaging()),
      allowsCellular_(allowsCellular) {
  platform::CurlBackgroundTransferSession::Configuration configuration;
  configuration.identifier = identifier_;
  configuration.container = SharedContainer::url(TWIdentifiers::appGroup);
  configuration.downloadDirectory = staging_;
  configuration.permitsURL = [](const std::string& url) {
    return urlPermission(url) == URLPermission::permitted;
  };
  // The session receives *this as its delegate and may call back from its own thread, so it is
  // created in the constructor body, when mutex_ and tasks_ already exist.
  session_ =
      std::make_unique<platform::CurlBackgroundTransferSession>(std::move(configuration), *this);
}

// Ends the session's callbacks while the object is still complete.
BackgroundBlobTransport::~BackgroundBlobTransport() { session_.reset(); }

bool BackgroundBlobTransport::usingForegroundFallback() { return backgroundUnavailable(); }

bool BackgroundBlobTransport::backgroundUnavailable() {
  MutexLock lock(mutex_);
  return backgroundUnavailable_;
}

void BackgroundBlobTransport::markBackgroundUnavailable() {
  bool already = false;
  {
    // Test and set happen under one lock, so of several transfers that fail together just one sees
    // false and writes the log line.
    MutexLock lock(mutex_);
    already = backgroundUnavailable_;
    backgroundUnavailable_ = true;
  }
  if (!already)
    log_.error("Background URLSession unavailable; using a foreground session for transfers");
}

void BackgroundBlobTransport::setBackgroundCompletionHandler(std::function<void()> handler) {
  // Declared before the lock and therefore destroyed after it is released: the old handler's
  // captures may run destructors of their own, which must not happen under mutex_.
  std::function<void()> dropped;
  MutexLock lock(mutex_);
  dropped = std::exchange(completionHandler_, std::move(handler));
}

HTTPSession& BackgroundBlobTransport::foreground() {
  // Several transfers can fall back at the same moment; call_once lets one of them build the
  // session while the others wait for it.
  std::call_once(foregroundCreated_, [this] { foreground_ = std::make_unique<CurlHTTPSession>(); });
  return *foreground_;
}

// Returns the path of a complete file holding the data; empty data gives an empty file. On failure
// after the open the partial file is unlinked, so neither name remains.
std::filesystem::path BackgroundBlobTransport::stage(ByteView data) const {
  std::string name = randomUUIDString();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  createDirectories(staging_);  // the container's working directories may have been emptied
  const auto path = staging_ / name;
  const auto partial = staging_ / (name + ".partial");
  // Written beside its final name and then renamed, so a staged file is always whole.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw stagingError("could not stage the part");
  std::size_t written = 0;
  // write may take fewer bytes than offered. With 100,000 bytes and a first result of 65,536, the
  // next round offers the remaining 34,464 from that offset.
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before the cleanup calls, which could overwrite errno.
      const auto error = stagingError("could not stage the part");
      ::close(fd);
      ::unlink(partial.c_str());
      throw error;
    }
    written += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so the rename happens only after it succeeded.
  if (::close(fd) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
    const auto error = stagingError("could not stage the part");
    ::unlink(partial.c_str());
    throw error;
  }
  return path;
}

BackgroundBlobTransport::Outcome BackgroundBlobTransport::run(
    platform::TransferTaskId task, const std::shared_ptr<OneShot<Outcome>>& waiter,
    std::stop_token stop) {
  // The waiter is registered before the task starts, so even an immediate completion finds it.
  session_->resume(task);
  // A stop cancels the task, whose completion then arrives as cancelled.
  std::stop_callback cancel(stop, [this, task] { session_->cancel(task); });
  // Rethrows what didComplete passed to fail. On leaving, the stop callback is unregistered first,
  // so it cannot cancel the task after this call has returned.
  return waiter->wait();
}

// The data is a view and must stay valid until the call returns, since the fall-back sends it
// again from memory after the staged file is gone.
void BackgroundBlobTransport::put(const std::string& url, ByteView data, std::stop_token stop) {
  const auto inProcess = [&] {
    BlobTransfer::partReceipt(
        BlobTransfer::send(foreground(), BlobTransfer::partRequest(url, data), stop));
  };
  if (backgroundUnavailable()) return inProcess();

  StagedFileGuard staged{stage(data)};
  platform::TransferRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.bodyLimit = [](int) {
    return platform::BodyLimit{HTTPRequest::defaultMaximumBodySize, true};
  };
  const auto task = session_->uploadTask(std::move(request), *staged.path);
  auto waiter = std::make_shared<OneShot<Outcome>>();
  {
    MutexLock lock(mutex_);
    Task& record = tasks_[task];
    record.waiter = waiter;
    // From here the record owns the file. The exchange empties the guard, so leaving this function
    // does not delete a file the session may still be reading.
    record.staged = std::exchange(staged.path, std::nullopt);  // the completion deletes it
  }
  Outcome outcome;
  try {
    outcome = run(task, waiter, stop);
  } catch (const BackgroundSessionUnavailable&) {
    markBackgroundUnavailable();
    return inProcess();
  }
  // A completed task may still carry a refusal: 204 passes, while 304 or 403 is turned into an
  // APIError from the status and the collected answer.
  if (outcome.status < 200 || outcome.status > 299)
    throw APIErrorInfo::fromResponse(outcome.status, outcome.body, std::nullopt).error();
}

void BackgroundBlobTransport::get(const std::string& url, ByteRange range, ByteBuffer& into,
                                  std::stop_token stop) {
  // The caller's buffer is handed to the body and comes back through takeResult; when the call
  // throws, `into` is not assigned again.
  auto body = std::make_shared<BlobRangeBody>(range, std::move(into));
  const HTTPRequest prepared = BlobTransfer::rangeRequest(url, range, body);  // checks the range
  const auto inProcess = [&] {
    into = body->takeResult(BlobTransfer::send(foreground(), prepared, stop).status);
  };
  if (backgroundUnavailable()) return inProcess();

  platform::TransferRequest request;
  request.url = url;
  request.headers = {{"Range", BlobTransfer::rangeHeader(range)}};
  // The bound depends on the status, so the session asks the same object that later takes the
  // bytes.
  request.bodyLimit = [body](int status) { return body->limit(status); };
  const auto task = session_->downloadTask(std::move(request));
  auto waiter = std::make_shared<OneShot<Outcome>>();
  {
    MutexLock lock(mutex_);
    Task& record = tasks_[task];
    record.waiter = waiter;
    record.range = body;
  }
  Outcome outcome;
  try {
    outcome = run(task, waiter, stop);
  } catch (const BackgroundSessionUnavailable&) {
    markBackgroundUnavailable();
    return inProcess();
  }
  into = body->takeResult(outcome.status);
}

void BackgroundBlobTransport::didReceiveData(platform::TransferTaskId task,
                                             std::span<const std::uint8_t> bytes) {
  MutexLock lock(mutex_);
  // Creates a record if the task has none, as for a task from an earlier process. It has no
  // waiter, and didComplete removes it again.
  Bytes& body = tasks_[task].body;
  body.insert(body.end(), bytes.begin(), bytes.end());
}

void BackgroundBlobTransport::didFinishDownloading(platform::TransferTaskId task,
                                                   const platform::TransferResponse& response,
                                                   const std::filesystem::path& location) {
  // The shared pointer is copied under the lock so that the file can be read without it; other
  // transfers are not held up by the disk.
  std::shared_ptr<BlobRangeBody> body;
  {
    MutexLock lock(mutex_);
    const auto it = tasks_.find(task);
    if (it != tasks_.end()) body = it->second.range;
  }
  if (!body) return;  // nobody waits for it
  // Read while this call lasts: the session removes the file afterwards. An unreadable file
  // counts as an empty body.
  std::exception_ptr failure;
  if (std::FILE* file = std::fopen(location.c_str(), "rbe")) {
    std::vector<std::uint8_t> buffer(1 << 20);
    try {
      while (true) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n == 0) break;
        // The body may have what it needs before the file ends. For bytes 100 to 199 of a 3 MiB
        // answer, the first 1 MiB chunk already contains them.
        if (body->receive(response.status, {buffer.data(), n}) == ResponseBodySink::Verdict::enough)
          break;
      }
    } catch (...) {
      // An exception must not escape into the session's thread; it is kept in the record, and
      // didComplete hands it to the waiting caller.
      failure = std::current_exception();
    }
    std::fclose(file);
  }
  if (!failure) return;
  MutexLock lock(mutex_);
  const auto it = tasks_.find(task);
  if (it != tasks_.end()) it->second.bodyFailure = failure;
}

void BackgroundBlobTransport::didComplete(platform::TransferTaskId task,
                                          const std::optional<platform::TransferResponse>& response,
                                          const std::optional<platform::TransferError>& error) {
  // The record is moved out and erased under the lock, so a second completion of the same task
  // finds nothing. The rest works on this local copy, unlocked.
  Task record;
  {
    MutexLock lock(mutex_);
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) return;  // a task of nobody's: nothing to wake, nothing to delete
    record = std::move(it->second);
    tasks_.erase(it);
  }
  // Done before the waiter is woken, so the staged file is already removed when put returns or
  // throws.
  if (record.staged) {
    std::error_code ignored;
    std::filesystem::remove(*record.staged, ignored);
  }
  if (!record.waiter) return;  // the collected body is dropped
  // The order matters: a session error outranks a missing response, and that outranks a body
  // failure. An Outcome is delivered when none of them applies.
  if (error) {
    if (isBackgroundSessionUnavailable(response, *error)) {
      record.waiter->fail(std::make_exception_ptr(BackgroundSessionUnavailable()));
    } else {
      record.waiter->fail(std::make_exception_ptr(apiErrorOf(*error)));
    }
    return;
  }
  if (!response) {
    record.waiter->fail(std::make_exception_ptr(APIError::transport("no response", true)));
    return;
  }
  if (record.bodyFailure) {
    record.waiter->fail(std::make_exception_ptr(APIError::from(record.bodyFailure)));
    return;
  }
  record.waiter->deliver({response->status, std::move(record.body)});
}

void BackgroundBlobTransport::didFinishEvents() {
  std::function<void()> handler;
  {
    MutexLock lock(mutex_);
    // Taking the handler out makes it run at most once, and calling it after the unlock lets it
    // set a new handler without a deadlock.
    handler = std::exchange(completionHandler_, nullptr);
  }
  if (handler) handler();
}

}  // namespace tw
