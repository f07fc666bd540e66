#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileprovider/CredentialGuard.h"
#include "core/fileprovider/FileProviderSupport.h"
#include "core/fileprovider/UploadWaiter.h"
#include "core/foundation/Date.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/TaskGroup.h"
#include "core/index/IndexItem.h"
#include "core/service/TarnwellService.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"
#include "crypto/MasterKey.h"
#include "platform/fileprovider/FileProviderDomain.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/FileProviderProgress.h"
#include "platform/fileprovider/FileProviderReplicatedExtension.h"
#include "platform/fileprovider/FileProviderTypes.h"
#include "platform/uti/UTType.h"

namespace tw {

// The extension that serves the drive's File Provider domain: it turns the system's requests
// into calls on a TarnwellService over the shared local index, and carries its uploads on a
// private transfer queue with a database of its own ("db/fileprovider-queue.sqlite"), waited for
// through an UploadWaiter.
//
// Construction never fails: a service that cannot be built leaves `service()` absent (every
// request then answers notAuthenticated, -1000), a queue database that cannot be opened leaves
// the uploader absent (uploads answer cannotSynchronize, -2005). Either is logged once. The
// service's own queue, push channel and indexer are never started in this process. A
// preparation task, started by the constructor, removes every transfer the private queue still
// holds and the per-request directories ("fp-...") older than 600 s in both roots; only uploads
// wait for it.
//
// Requests: each entry point starts one task of the extension's task group and returns its
// progress at once; cancelling the progress requests stop on that task's token; the completion
// is called exactly once, from the task, with errors mapped by FileProviderSupport::map. Every
// request first takes its context (service, master key, root folder id) through `context()`,
// which reads the keychain anew, so a sign-out or an account change in the containing app takes
// effect with the next request.
//
// Writes: a creation or modification of an item the drive does not sync is refused at once
// (excludedFromSync, -2010, with a text for the user) and stages nothing. Otherwise the entry
// point copies the system's contents file into "<staging root>/fp-<UUID>/content" (0600 in a
// 0700 directory) before it returns, since the system may remove its file afterwards; the task
// removes that copy on every way out. A modification applies its steps in order: a move into
// the trash ends it; else a trashed item is restored, then renamed or moved, and new contents
// are uploaded last, against the version the system last saw. When the server has moved on, the
// transfer queue keeps the user's bytes as a conflict copy beside the file, and the request
// answers the file as the server holds it and asks the system to fetch its contents again.
//
// Thread safety: every method may be called from any thread; requests run concurrently. The
// destructor stops and joins every task still running, the preparation included.
class TarnwellFileProviderExtension : public platform::FileProviderReplicatedExtension {
 public:
  // Reads an entry's content modification date without following a symbolic link; none when it
  // cannot be read.
  using EntryDate = std::function<std::optional<Date>(const std::filesystem::path&)>;

  struct Options {
    std::shared_ptr<Clock> clock;  // the sweep's current time; the system clock when null
    EntryDate entryDate;           // `modificationDate` when empty
  };

  // What every request works with.
  struct Context {
    std::shared_ptr<TarnwellService> service;
    MasterKey masterKey;
    std::string rootId;
  };

  static constexpr double staleStagingAge = 600;     // seconds
  static constexpr std::int64_t changeLimit = 1000;  // changed items per change batch

  // Reads the configuration from the main bundle, builds the service over the container's
  // "db/index.sqlite" with the default transport, keychain and session, opens the private
  // queue's database and starts the preparation. `domains` gives the system's manager of
  // `domain` (its temporary directory, the working-set signal).
  TarnwellFileProviderExtension(platform::FileProviderDomain domain,
                                std::shared_ptr<platform::FileProviderDomainManager> domains,
                                Options options = {});
  ~TarnwellFileProviderExtension() override;
  TarnwellFileProviderExtension(const TarnwellFileProviderExtension&) = delete;
  TarnwellFileProviderExtension& operator=(const TarnwellFileProviderExtension&) = delete;

  // --- Requests --------------------------------------------------------------------------------
  std::shared_ptr<platform::FileProviderProgress> item(
      const platform::FileProviderItemIdentifier& identifier, ItemCompletion completion) override;
  std::shared_ptr<platform::FileProviderProgress> fetchContents(
      const platform::FileProviderItemIdentifier& identifier,
      const std::optional<platform::FileProviderItemVersion>& version,
      FetchContentsCompletion completion) override;
  std::shared_ptr<platform::FileProviderProgress> createItem(
      const platform::FileProviderItemTemplate& itemTemplate,
      platform::FileProviderItemFields fields, const std::optional<std::filesystem::path>& contents,
      platform::FileProviderCreateItemOptions options, ChangeItemCompletion completion) override;
  std::shared_ptr<platform::FileProviderProgress> modifyItem(
      platform::FileProviderItemRef item, const platform::FileProviderItemVersion& baseVersion,
      platform::FileProviderItemFields changedFields,
      const std::optional<std::filesystem::path>& contents,
      ChangeItemCompletion completion) override;
  std::shared_ptr<platform::FileProviderProgress> deleteItem(
      const platform::FileProviderItemIdentifier& identifier,
      const platform::FileProviderItemVersion& baseVersion,
      platform::FileProviderDeleteItemOptions options, DeleteItemCompletion completion) override;
  std::shared_ptr<platform::FileProviderEnumerator> enumerator(
      const platform::FileProviderItemIdentifier& containerIdentifier) override;
  std::shared_ptr<platform::FileProviderProgress> fetchThumbnails(
      const std::vector<platform::FileProviderItemIdentifier>& identifiers, Size requestedSize,
      PerThumbnailCompletion perThumbnailCompletion, ThumbnailsCompletion completion) override;
  // Does nothing: destruction stops what runs.
  void invalidate() override;

  // --- Items the drive does not sync ----------------------------------------------------------
  // The text shown for an item that is not synced, first match wins: a name that is never synced
  // (Naming::isIgnored), a symbolic link or alias, a package or bundle that is not a folder;
  // none for every other item (a folder always syncs).
  static std::optional<std::string> unsupportedItemReason(std::string_view name,
                                                          const platform::UTType& contentType,
                                                          bool isFolder);
  // excludedFromSync (-2010) with `text` as its localized description.
  static platform::FileProviderError excludedFromSyncError(std::string text);

  // --- What the requests share -----------------------------------------------------------------
  const platform::FileProviderDomain& domain() const { return domain_; }
  const std::shared_ptr<TarnwellService>& service() const { return service_; }
  bool hasUploader() const { return uploader_ != nullptr; }

  // notAuthenticated (-1000) without a service, a session or a master key.
  Context context() const;
  // The index's row of the identifier's server id (also when marked deleted), else
  // `fetchRemote`.
  IndexItem lookup(const platform::FileProviderItemIdentifier& identifier,
                   const TarnwellService& service, const std::string& rootId,
                   std::stop_token stop = {}) const;
  // Asks the server for the id as a file, then as a folder, and records the answer in the
  // index. noSuchItem (-1005) only when both answers were notFound or folderMissing; otherwise
  // the first error that is neither (an error of the index is thrown unchanged).
  IndexItem fetchRemote(const std::string& id, const TarnwellService& service,
                        std::stop_token stop = {}) const;
  // The system's manager of the domain; null when there is none.
  std::shared_ptr<platform::FileProviderManager> manager() const;

  // The manager's temporary directory, else the container's "tmp-plain".
  std::filesystem::path stagingRoot() const;
  // The manager's temporary directory, else a directory private to this instance, made with
  // mkdtemp (0700) in the process's temporary directory at the first call and removed with the
  // instance. Throws std::system_error only when that directory cannot be made.
  std::filesystem::path fetchRoot() EXCLUDES(fetchRootMutex_);
  // A copy of `source` at "<staging root>/fp-<UUID>/content"; throws std::system_error and
  // leaves nothing behind when the copy fails.
  std::filesystem::path stage(const std::filesystem::path& source) const;
  // A new empty file at "<staging root>/fp-<UUID>/content".
  std::filesystem::path emptyStagedFile() const;
  // Removes a staged or fetched file with its per-request directory (a path named "content"),
  // or the path itself otherwise; never fails.
  static void removeStaged(const std::optional<std::filesystem::path>& path);
  // Removes the entries of `directory` whose names begin with "fp-" and that are older than
  // `maxAge` seconds, or whose date cannot be read; links are removed, never followed. Never
  // fails.
  void sweepStaleStaging(const std::filesystem::path& directory, double maxAge) const;
  // Runs one upload on the private queue once the preparation has ended, records the server's
  // file in the shared index and signals the working set; the staged source is removed on
  // every way out. cannotSynchronize (-2005) without a queue; a failed job throws its
  // UploadWaiter::Failure.
  IndexItem upload(const UploadJob& job, const TarnwellService& service, const MasterKey& mk,
                   std::stop_token stop = {}) EXCLUDES(prepareMutex_);

  // The modification time of the entry itself (a link's own), via lstat.
  static std::optional<Date> modificationDate(const std::filesystem::path& path);

 private:
  // Starts `task` on the task group; cancelling `progress` requests stop on the task's token.
  void launch(const std::shared_ptr<platform::FileProviderProgress>& progress,
              std::function<void(std::stop_token)> task);

  // The launcher of requests that produce one value: the body's value completes the progress
  // and goes to the completion; its error goes there mapped, the progress left as it was.
  template <typename T>
  std::shared_ptr<platform::FileProviderProgress> run(
      std::shared_ptr<platform::FileProviderProgress> progress,
      std::function<T(std::stop_token)> body,
      std::function<void(std::optional<T>, std::exception_ptr)> completion) {
    launch(progress, [progress, body = std::move(body),
                      completion = std::move(completion)](std::stop_token stop) {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(body(stop));
      } catch (...) {
        error = FileProviderSupport::map(std::current_exception());
      }
      if (value) progress->setCompletedUnitCount(progress->totalUnitCount());
      completion(std::move(value), error);
    });
    return progress;
  }

  // What a creation or modification answers: the item, and whether the system should fetch its
  // contents again.
  struct ChangeResult {
    platform::FileProviderItemRef item;
    bool shouldFetchContent = false;
  };
  // Launches a creation or modification body; `staged`, the request's copy of the contents, is
  // removed when the body ends, whichever way, before the completion is called.
  std::shared_ptr<platform::FileProviderProgress> runChange(
      std::optional<std::filesystem::path> staged,
      std::function<ChangeResult(std::stop_token)> body, ChangeItemCompletion completion);
  IndexItem createdItem(const platform::FileProviderItemTemplate& itemTemplate, bool isFolder,
                        bool mayAlreadyExist, const std::optional<std::filesystem::path>& staged,
                        const Context& context, std::stop_token stop);
  ChangeResult modifiedItem(const platform::FileProviderItemProtocol& request,
                            std::optional<std::int64_t> baseVersion,
                            platform::FileProviderItemFields changedFields,
                            const std::optional<std::filesystem::path>& staged,
                            std::stop_token stop);

  // The manager's temporary directory for the domain; none without a manager or an answer.
  std::optional<std::filesystem::path> systemTemporaryDirectory() const;
  void startPreparing(std::shared_ptr<TransferQueue> queue);
  void waitUntilPrepared(std::stop_token stop) EXCLUDES(prepareMutex_);
  // `prefix` and the canonical upper-case text of a fresh UUID: a per-request directory's name.
  static std::string requestDirectoryName(std::string_view prefix);
  // "<staging root>/fp-<UUID>", created.
  std::filesystem::path newStagingDirectory() const;

  // Removes the private fetch root with the instance, after the tasks have ended.
  class PrivateDirectory {
   public:
    PrivateDirectory() = default;
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory();
    std::optional<std::filesystem::path> path;
  };

  // Constant after construction.
  const platform::FileProviderDomain domain_;
  const std::shared_ptr<platform::FileProviderDomainManager> domains_;
  const std::shared_ptr<Clock> clock_;
  const EntryDate entryDate_;
  const Logger logger_{"fileprovider"};
  std::shared_ptr<TarnwellService> service_;
  std::shared_ptr<CredentialGuard> credentials_;
  std::shared_ptr<UploadWaiter> uploader_;

  Mutex prepareMutex_;  // guards everything below up to fetchRootMutex_
  CondVar prepared_;
  bool preparing_ GUARDED_BY(prepareMutex_) = false;

  Mutex fetchRootMutex_;  // guards everything below
  PrivateDirectory privateFetchRoot_ GUARDED_BY(fetchRootMutex_);

  TaskGroup tasks_;  // last: joined before anything above goes
};

}  // namespace tw
