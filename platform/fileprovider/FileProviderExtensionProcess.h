#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/extension/JsonLineChannel.h"
#include "platform/fileprovider/FileProviderReplicatedExtension.h"

namespace tw::platform {

// The host's side of an extension program: starts the program for one domain with posix_spawn
// (never a fork of this threaded process) and two pipes, and is the extension to its host,
// carrying every request over the channel (FileProviderChannel.h). A request's progress follows
// the program's (its moves, and its state at the end before the completion runs); cancelling it
// sends a cancellation. Enumerators are proxies of the program's.
//
// When the program ends (it crashed, was killed, or refused the domain), the requests it has
// not answered complete with FileProviderError providerNotFound (-2001), except creations and
// modifications: a host sends those again to a new program, as the system does, so they are
// left without completion. Later requests complete with the same error at once.
//
// Thread safety: every method may be called from any thread. Completions and observer calls
// run on the channel's reading thread, one at a time, with no lock held; they may send new
// requests. The destructor closes the program's input, waits for the answers to what is in
// flight (up to `Options::exitTimeout`, then kills the program) and reaps it.
class FileProviderExtensionProcess final
    : public FileProviderReplicatedExtension,
      public std::enable_shared_from_this<FileProviderExtensionProcess> {
 public:
  struct Options {
    std::filesystem::path program;
    std::string domainIdentifier;
    // Set in the program's environment over the host's own: the container (TW_APP_GROUP_DIR)
    // and the bundle information (TW_BUNDLE_INFO), say.
    std::map<std::string, std::string> environment;
    // The file (created 0600, appended to) that receives the program's standard error; the
    // host's own standard error when absent.
    std::optional<std::filesystem::path> errorLog;
    // How long `enumerator` waits for the program's answer.
    std::chrono::milliseconds answerTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds exitTimeout = std::chrono::seconds(60);
  };

  // Throws std::system_error when the program cannot be started.
  static std::shared_ptr<FileProviderExtensionProcess> start(Options options);
  ~FileProviderExtensionProcess() override;

  pid_t pid() const { return pid_; }
  // Whether the program's output has ended (it exited or was killed).
  bool hasEnded() const EXCLUDES(mutex_);
  // Receives, on the reading thread, what the program sends that answers no request in flight:
  // its error answers to lines it could not read, say. By default they are logged.
  void setStrayAnswerHandler(std::function<void(const nlohmann::json&)> handler) EXCLUDES(mutex_);
  // Writes one raw line to the program, as a peer that breaks the protocol would; false when
  // the program no longer reads.
  bool sendRawLine(const std::string& line);

  std::shared_ptr<FileProviderProgress> item(const FileProviderItemIdentifier& identifier,
                                             ItemCompletion completion) override;
  std::shared_ptr<FileProviderProgress> fetchContents(
      const FileProviderItemIdentifier& identifier,
      const std::optional<FileProviderItemVersion>& version,
      FetchContentsCompletion completion) override;
  std::shared_ptr<FileProviderProgress> createItem(
      const FileProviderItemTemplate& itemTemplate, FileProviderItemFields fields,
      const std::optional<std::filesystem::path>& contents, FileProviderCreateItemOptions options,
      ChangeItemCompletion completion) override;
  std::shared_ptr<FileProviderProgress> modifyItem(
      FileProviderItemRef item, const FileProviderItemVersion& baseVersion,
      FileProviderItemFields changedFields, const std::optional<std::filesystem::path>& contents,
      ChangeItemCompletion completion) override;
  std::shared_ptr<FileProviderProgress> deleteItem(const FileProviderItemIdentifier& identifier,
                                                   const FileProviderItemVersion& baseVersion,
                                                   FileProviderDeleteItemOptions options,
                                                   DeleteItemCompletion completion) override;
  // Waits for the program's answer; throws its error, or providerNotFound when it has ended or
  // does not answer within the answer timeout. Not from a completion or observer call: the
  // answer comes on the thread that runs them.
  std::shared_ptr<FileProviderEnumerator> enumerator(
      const FileProviderItemIdentifier& containerIdentifier) override;
  std::shared_ptr<FileProviderProgress> fetchThumbnails(
      const std::vector<FileProviderItemIdentifier>& identifiers, Size requestedSize,
      PerThumbnailCompletion perThumbnailCompletion, ThumbnailsCompletion completion) override;
  // Nothing to send: the program invalidates its extension when its input closes.
  void invalidate() override {}

  // Sends one request; `onAnswer` receives every message that answers it, and returns true for
  // the final one. `onEnded` runs instead when the program ends first (not at all for a
  // request the host sends again). Returns the request's id.
  struct Pending {
    std::function<bool(const nlohmann::json&)> onAnswer;
    std::function<void()> onEnded;
  };
  std::int64_t send(nlohmann::json request, Pending pending) EXCLUDES(mutex_);

 private:
  class Enumerator;
  explicit FileProviderExtensionProcess(Options options);
  void launch();
  void readAnswers();
  std::shared_ptr<FileProviderProgress> withProgress(nlohmann::json request, Pending pending,
                                                     std::int64_t totalUnitCount);

  // Constant after construction.
  const Options options_;
  pid_t pid_ = -1;
  std::unique_ptr<JsonLineChannel> channel_;

  mutable Mutex mutex_;  // guards everything below
  CondVar changed_;
  std::map<std::int64_t, Pending> pending_ GUARDED_BY(mutex_);
  std::int64_t nextId_ GUARDED_BY(mutex_) = 1;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::function<void(const nlohmann::json&)> strayAnswers_ GUARDED_BY(mutex_);

  std::jthread reader_;  // last: stopped before anything above goes
};

}  // namespace tw::platform
