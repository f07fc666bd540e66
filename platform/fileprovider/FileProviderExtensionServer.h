#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/extension/JsonLineChannel.h"
#include "platform/fileprovider/FileProviderProgress.h"
#include "platform/fileprovider/FileProviderReplicatedExtension.h"

namespace tw::platform {

// The program's side of the channel (FileProviderChannel.h): reads the host's requests, sends
// each to the extension, and writes the completions, per-thumbnail answers and observer calls
// back, with the changes of each request's progress and the progress at its end. A message it
// cannot serve (an unknown request, a missing or ill-typed field, an id already in flight, an
// unknown enumerator or cancellation target) gets an error answer and serving goes on.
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
  // Records the request as in flight; ChannelMessageError when its id is. A request that
  // returns a progress is entered until `started` receives it.
  std::shared_ptr<Answers> begin(std::int64_t id, bool returnsProgress) EXCLUDES(mutex_);
  void started(std::int64_t id, std::shared_ptr<FileProviderProgress> progress) EXCLUDES(mutex_);
  // Sends the final answer with the progress at the end, and ends the request; an answer given
  // before the entry point returned waits for `started`, so that it carries the progress too.
  void finish(std::int64_t id, nlohmann::json answer) EXCLUDES(mutex_);
  void sendFinal(std::int64_t id, nlohmann::json answer,
                 const std::shared_ptr<FileProviderProgress>& progress) EXCLUDES(mutex_);
  void sendProgress(std::int64_t id, std::int64_t completed, std::int64_t total) EXCLUDES(mutex_);
  std::shared_ptr<FileProviderEnumerator> enumeratorOf(const nlohmann::json& message)
      EXCLUDES(mutex_);

  // Constant after construction (the extension until destruction).
  std::shared_ptr<FileProviderReplicatedExtension> extension_;
  JsonLineChannel& channel_;

  Mutex mutex_;  // guards everything below
  CondVar idle_;
  struct InFlight {
    bool entering = false;  // its entry point has not returned its progress yet
    std::shared_ptr<FileProviderProgress> progress;  // null while entering and for enumerator calls
    std::optional<nlohmann::json> finalAnswer;       // given while entering
  };
  // Requests without their final answer sent.
  std::map<std::int64_t, InFlight> inFlight_ GUARDED_BY(mutex_);
  std::map<std::int64_t, std::shared_ptr<FileProviderEnumerator>> enumerators_ GUARDED_BY(mutex_);
  std::int64_t nextEnumerator_ GUARDED_BY(mutex_) = 1;
};

}  // namespace tw::platform
