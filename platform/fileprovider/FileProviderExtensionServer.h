#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/extension/JsonLineChannel.h"
#include "platform/fileprovider/FileProviderProgress.h"
#include "platform/fileprovider/FileProviderReplicatedExtension.h"

namespace tw::platform {

// The program's side of the channel (FileProviderChannel.h): reads the host's requests, sends
// each to the extension, and writes the completions, per-thumbnail answers and observer calls
// back. A message it cannot serve (an unknown request, a missing or ill-typed field, an id
// already in flight, an unknown enumerator or cancellation target) gets an error answer and
// serving goes on.
//
// Thread safety: `serve` runs on one thread; answers are written from whichever thread the
// extension completes on.
class FileProviderExtensionServer {
 public:
  FileProviderExtensionServer(std::shared_ptr<FileProviderReplicatedExtension> extension,
                              JsonLineChannel& channel);
  // Drops the extension (destroyed here when this held the last reference, so that answers it
  // still gives find the server).
  ~FileProviderExtensionServer();
  FileProviderExtensionServer(const FileProviderExtensionServer&) = delete;
  FileProviderExtensionServer& operator=(const FileProviderExtensionServer&) = delete;

  // Serves until the channel's input ends, then cancels what is in flight, waits up to
  // `drainTimeout` for its answers, invalidates the enumerators and the extension, and returns.
  void serve(std::chrono::milliseconds drainTimeout = std::chrono::seconds(60)) EXCLUDES(mutex_);

 private:
  class Answers;
  void handle(const nlohmann::json& message) EXCLUDES(mutex_);
  void dispatch(std::int64_t id, const std::string& request, const nlohmann::json& message)
      EXCLUDES(mutex_);
  // Records the request as in flight; ChannelMessageError when its id is.
  std::shared_ptr<Answers> begin(std::int64_t id) EXCLUDES(mutex_);
  void started(std::int64_t id, std::shared_ptr<FileProviderProgress> progress) EXCLUDES(mutex_);
  void finished(std::int64_t id) EXCLUDES(mutex_);
  std::shared_ptr<FileProviderEnumerator> enumeratorOf(const nlohmann::json& message)
      EXCLUDES(mutex_);

  // Constant after construction (the extension until destruction).
  std::shared_ptr<FileProviderReplicatedExtension> extension_;
  JsonLineChannel& channel_;

  Mutex mutex_;  // guards everything below
  CondVar idle_;
  // Requests without their final answer; the progress is null until the entry point returned
  // (and stays null for enumerator calls).
  std::map<std::int64_t, std::shared_ptr<FileProviderProgress>> inFlight_ GUARDED_BY(mutex_);
  std::map<std::int64_t, std::shared_ptr<FileProviderEnumerator>> enumerators_ GUARDED_BY(mutex_);
  std::int64_t nextEnumerator_ GUARDED_BY(mutex_) = 1;
};

}  // namespace tw::platform
