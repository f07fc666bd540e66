#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>  // std::once_flag
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "core/api/BlobTransfer.h"
#include "core/api/BlobTransport.h"
#include "core/api/HTTPSession.h"
#include "core/foundation/Error.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/OneShot.h"
#include "platform/transfers/BackgroundTransferSession.h"

namespace tw {

// Hands each transfer to a background transfer session of the app group (on Linux
// platform::CurlBackgroundTransferSession, over the container of TWIdentifiers::appGroup) and
// waits for the session to report its end. Such a session uploads only from files, so each part
// is first written, 0600 and under a new upper-case UUID name, into the app group's "tmp-cipher"
// directory; the file is deleted when its task completes, whatever the outcome. A part that
// cannot be staged fails with that file-system error, unchanged.
//
// Fall-back: when the session proves unusable (another process holds it, the shared container
// cannot be created, its engine does not start), the transfer that found out is repeated at once
// on an in-process session, every later transfer goes there directly, and one line is logged;
// the switch is never undone. In-process transfers send parts from memory and stage nothing.
//
// On both paths statuses, redirects and body bounds are those of BlobTransfer and
// BlobRangeBody, and failures are APIError (a 429 without a wait time). A stop request cancels
// the transfer, which then ends with APIError::cancelled(). No URL is ever logged.
//
// `allowsCellular` is kept for the host: Linux offers no per-request choice of network, so it
// limits nothing here (the transfer queue pauses on expensive networks itself).
//
// Thread safety: `put`, `get` and the accessors may be called from any thread. The delegate
// entry points are the session's, on its delegate thread (a test may call them to stand in for
// it). No lock is held while a task is started or cancelled, a caller is woken, a file is
// deleted or the completion handler runs; the completion handler runs on the delegate thread and
// must not destroy the transport.
class BackgroundBlobTransport final : public BlobTransport,
                                      public platform::BackgroundTransferDelegate {
 public:
  // The session of `identifier` is set up at once.
  BackgroundBlobTransport(std::string identifier, bool allowsCellular);
  ~BackgroundBlobTransport() override;
  BackgroundBlobTransport(const BackgroundBlobTransport&) = delete;
  BackgroundBlobTransport& operator=(const BackgroundBlobTransport&) = delete;

  using BlobTransport::get;
  void put(const std::string& url, ByteView data, std::stop_token stop) override;
  void get(const std::string& url, ByteRange range, ByteBuffer& into,
           std::stop_token stop) override;

  bool allowsCellular() const { return allowsCellular_; }
  void setAllowsCellular(bool allows) { allowsCellular_ = allows; }
  // True once transfers go to the in-process session.
  bool usingForegroundFallback();
  // Replaces (and drops without calling) an earlier handler; called once the session has
  // delivered every event and has no task left.
  void setBackgroundCompletionHandler(std::function<void()> handler);

  // platform::BackgroundTransferDelegate
  void didReceiveData(platform::TransferTaskId task, std::span<const std::uint8_t> bytes) override;
  void didFinishDownloading(platform::TransferTaskId task,
                            const platform::TransferResponse& response,
                            const std::filesystem::path& location) override;
  void didComplete(platform::TransferTaskId task,
                   const std::optional<platform::TransferResponse>& response,
                   const std::optional<platform::TransferError>& error) override;
  void didFinishEvents() override;

 private:
  struct Outcome {
    int status = 0;
    Bytes body;  // upload answers; a download's body is its BlobRangeBody
  };
  // What is known of one task until it completes.
  struct Task {
    std::shared_ptr<OneShot<Outcome>> waiter;     // absent: nobody waits (a stray completion)
    Bytes body;                                   // upload answer
    std::shared_ptr<BlobRangeBody> range;         // download tasks
    std::exception_ptr bodyFailure;               // the download body could not be taken
    std::optional<std::filesystem::path> staged;  // upload body file
  };
  // A task failed because the session cannot run tasks at all.
  class BackgroundSessionUnavailable : public Error {
   public:
    BackgroundSessionUnavailable() : Error("background session unavailable") {}
  };

  bool backgroundUnavailable();
  void markBackgroundUnavailable();
  std::filesystem::path stage(ByteView data) const;
  Outcome run(platform::TransferTaskId task, const std::shared_ptr<OneShot<Outcome>>& waiter,
              std::stop_token stop);
  HTTPSession& foreground();

  // Constant after construction.
  const std::string identifier_;
  const std::filesystem::path staging_;
  const Logger log_{"transfer"};
  std::atomic<bool> allowsCellular_;
  std::once_flag foregroundCreated_;
  std::unique_ptr<HTTPSession> foreground_;  // created once, on first use

  Mutex mutex_;  // guards everything below but the session
  std::map<platform::TransferTaskId, Task> tasks_ GUARDED_BY(mutex_);
  std::function<void()> completionHandler_ GUARDED_BY(mutex_);
  bool backgroundUnavailable_ GUARDED_BY(mutex_) = false;

  // Last: its threads call the members above, and it stops them before they go.
  std::unique_ptr<platform::BackgroundTransferSession> session_;
};

}  // namespace tw
