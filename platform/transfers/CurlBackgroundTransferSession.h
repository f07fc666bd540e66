#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/transfers/BackgroundTransferSession.h"

namespace tw::platform {

// The Linux background transfer session: one transfer thread drives every task of the session
// over a libcurl multi handle, and one delegate thread delivers the delegate's calls in order.
// Linux has no system service that carries transfers on after the process ends, so tasks live
// as long as the session; what the design keeps from the system's session is its exclusivity
// (one process per identifier, across the shared container) and its failure modes.
//
// Unusable sessions: at construction the session creates the shared container (0700) and takes
// the exclusive lock `<container>/locks/<identifier>.lock` for its lifetime. When the container
// (or its download directory) cannot be created, or the lock file cannot be opened, every task
// completes with backgroundSessionRequiresSharedContainer; when another process (or another
// session of this one) holds the lock, with backgroundSessionInUseByAnotherProcess; when the
// transfer engine cannot be started, with unknown. Such tasks never touch the network.
//
// Transfers: only URLs that `permitsURL` accepts are contacted, for the request and for every
// redirect (followed as HTTPRedirects says; a refused target ends the task with
// unsupportedURL). No proxy for loopback hosts, no cookies, no "Expect: 100-continue", no
// "Accept" unless the request sets one; TLS verification stays on. Time-outs: `connectTimeout`
// to connect, `idleTimeout` without a byte moving, `totalTimeout` for the whole task. Download
// bodies are written to files 0600 in `downloadDirectory`; upload answer bodies are kept in
// memory. Both are bounded by the request's body limit.
//
// Thread safety: every method may be called from any thread. The destructor ends every task
// without telling the delegate and drops undelivered events; the delegate must outlive the
// session, and no delegate call may destroy it.
class CurlBackgroundTransferSession final : public BackgroundTransferSession {
 public:
  struct Configuration {
    std::string identifier;  // a file name: no "/", not "." or ".."
    std::filesystem::path container;
    std::filesystem::path downloadDirectory;  // inside the container
    std::function<bool(const std::string& url)> permitsURL;
    long connectTimeout = 60;
    long idleTimeout = 60;
    long totalTimeout = 3600;
  };

  // Throws std::invalid_argument for an identifier that is not a file name or a missing
  // `permitsURL`; every other problem makes the session unusable instead.
  CurlBackgroundTransferSession(Configuration configuration, BackgroundTransferDelegate& delegate);
  ~CurlBackgroundTransferSession() override;
  CurlBackgroundTransferSession(const CurlBackgroundTransferSession&) = delete;
  CurlBackgroundTransferSession& operator=(const CurlBackgroundTransferSession&) = delete;

  TransferTaskId uploadTask(TransferRequest request, std::filesystem::path bodyFile) override;
  TransferTaskId downloadTask(TransferRequest request) override;
  void resume(TransferTaskId task) override;
  void cancel(TransferTaskId task) override;

 private:
  struct Task;
  struct Engine;
  struct Event {
    std::function<void()> call;
    bool completesTask = false;
  };

  TransferTaskId add(std::unique_ptr<Task> task);
  void post(Event event);
  void deliver(std::stop_token stop);
  void transfer(std::stop_token stop);
  // The transfer thread's steps; they own the running tasks' transfer state.
  void start(Task& task);
  void finish(Task& task, int result);
  void complete(Task& task, std::optional<TransferResponse> response,
                std::optional<TransferError> error);

  const Configuration configuration_;  // constant after construction
  BackgroundTransferDelegate& delegate_;
  int lockFd_ = -1;                        // held for the session's life
  std::optional<TransferError> unusable_;  // constant after construction
  std::unique_ptr<Engine> engine_;         // absent when unusable

  Mutex mutex_;  // guards everything below but the threads
  std::map<TransferTaskId, std::unique_ptr<Task>> tasks_ GUARDED_BY(mutex_);
  // (task, true: start / false: cancel)
  std::vector<std::pair<TransferTaskId, bool>> commands_ GUARDED_BY(mutex_);
  TransferTaskId nextId_ GUARDED_BY(mutex_) = 1;
  std::size_t live_ GUARDED_BY(mutex_) = 0;  // tasks whose completion has not been delivered
  std::deque<Event> events_ GUARDED_BY(mutex_);
  CondVar eventsChanged_;

  // Last: started once everything above exists, stopped first.
  std::jthread deliverer_;
  std::jthread transferer_;
};

}  // namespace tw::platform
