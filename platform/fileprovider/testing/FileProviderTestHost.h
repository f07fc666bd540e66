#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/testing/EventCounter.h"
#include "platform/fileprovider/FileProviderDomain.h"
#include "platform/fileprovider/FileProviderExtensionProcess.h"
#include "platform/fileprovider/FileProviderItemRecord.h"
#include "platform/fileprovider/FileProviderReplicatedExtension.h"
#include "platform/fileprovider/LinuxFileProviderDomainManager.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw::testing_support {

// Reports a broken rule of the system's contract (a second completion, a request that never
// completes); the host's default fails the running test.
using ContractReporter = std::function<void(const std::string& failure)>;

// One request that the host sent, with what its completion delivered. The first answer is kept;
// every further completion is reported as a failure.
//
// Thread safety: completions may arrive on any thread; every method may be called from any
// thread.
template <typename Answer>
class FileProviderRequest {
 public:
  FileProviderRequest(std::string name, ContractReporter reporter,
                      std::chrono::milliseconds deadline)
      : name_(std::move(name)), reporter_(std::move(reporter)), deadline_(deadline) {}

  // The answer; when none arrives within the host's deadline, that is reported and nullopt
  // returned.
  std::optional<Answer> wait() EXCLUDES(mutex_) {
    const auto end = std::chrono::steady_clock::now() + deadline_;
    {
      MutexLock lock(mutex_);
      while (!answer_ && changed_.waitUntil(mutex_, end)) {
      }
      if (answer_) return answer_;
    }
    reporter_(name_ + " was never completed within the deadline");
    return std::nullopt;
  }

  bool isCompleted() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return answer_.has_value();
  }

  int completions() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return completions_;
  }

  // The progress the extension returned for the request; null until the entry point returned.
  std::shared_ptr<platform::FileProviderProgress> progress() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return progress_;
  }

  void cancel() {
    if (const auto current = progress()) current->cancel();
  }

  // Called by the host.
  void setProgress(std::shared_ptr<platform::FileProviderProgress> progress) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    progress_ = std::move(progress);
  }
  void complete(Answer answer) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (++completions_ == 1) {
        answer_ = std::move(answer);
        changed_.notifyAll();
        return;
      }
    }
    reporter_(name_ + " was completed more than once");
  }

  const std::string& name() const { return name_; }
  const ContractReporter& reporter() const { return reporter_; }

 private:
  // Constant after construction.
  const std::string name_;
  const ContractReporter reporter_;
  const std::chrono::milliseconds deadline_;

  mutable Mutex mutex_;  // guards everything below
  CondVar changed_;
  std::optional<Answer> answer_ GUARDED_BY(mutex_);
  int completions_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<platform::FileProviderProgress> progress_ GUARDED_BY(mutex_);
};

struct ItemAnswer {
  platform::FileProviderItemRef item;
  std::exception_ptr error;
};

struct ContentsAnswer {
  std::optional<std::filesystem::path> contents;
  platform::FileProviderItemRef item;
  std::exception_ptr error;
};

struct ChangeAnswer {
  platform::FileProviderItemRef item;
  platform::FileProviderItemFields stillPendingFields = 0;
  bool shouldFetchContent = false;
  std::exception_ptr error;
};

struct DeleteAnswer {
  std::exception_ptr error;
};

struct Thumbnail {
  platform::FileProviderItemIdentifier identifier;
  std::optional<Bytes> imageData;
  std::exception_ptr error;
};

// The per-item answers in their order, then the final error.
struct ThumbnailsAnswer {
  std::vector<Thumbnail> thumbnails;
  std::exception_ptr error;
};

// What an enumeration observer received, in order, up to its finishing call.
struct EnumerationAnswer {
  std::vector<platform::FileProviderItemRef> items;
  std::optional<platform::FileProviderPage> nextPage;
  std::exception_ptr error;
};

struct ChangesAnswer {
  std::vector<platform::FileProviderItemRef> updated;
  std::vector<platform::FileProviderItemIdentifier> deleted;
  std::optional<platform::FileProviderSyncAnchor> anchor;
  bool moreComing = false;
  std::exception_ptr error;
};

struct AnchorAnswer {
  std::optional<platform::FileProviderSyncAnchor> anchor;
};

// An item as the system holds it, for modification requests.
using FileProviderItemRecord = platform::FileProviderItemRecord;

// Plays the File Provider system for one domain, in this process: registers the domain with a
// Linux domain manager over a test directory (and itself as the domain's serving host, with a
// user-visible root), builds the extension through the factory, provides the domain's manager
// to it or withholds it, sends every request and records what each completion delivers. It
// holds the rules of the system's side: one completion per request (a second one is reported),
// an answer within the deadline, and after a restart of the extension every creation and
// modification that had no completion is sent again to the new instance.
//
// A factory may give null for a test that needs only the system's side (the registry, the
// manager, the signals); the request methods then must not be called.
//
// Thread safety: the methods are meant for the test's thread; completions and signals may
// arrive on any thread.
class FileProviderTestHost {
 public:
  using Factory = std::function<std::shared_ptr<platform::FileProviderReplicatedExtension>(
      const platform::FileProviderDomain& domain,
      std::shared_ptr<platform::FileProviderDomainManager> domainManager)>;

  struct Options {
    std::filesystem::path directory;  // stands for "<app group>/fileprovider"
    std::shared_ptr<DistributedNotificationCenter> notifications;
    platform::FileProviderDomain domain;
    std::filesystem::path userVisibleRoot;
    bool providesManager = true;
    std::chrono::milliseconds deadline = std::chrono::seconds(20);
    ContractReporter reporter;  // empty: fail the running test
  };

  template <typename Answer>
  using Request = std::shared_ptr<FileProviderRequest<Answer>>;

  // The second mode: the extension runs as its own program, started for the host's domain
  // through the host side of the channel (`options.domainIdentifier` is the domain's), and
  // driven through the same interface as one in process. `restart` starts the program again.
  static Factory programFactory(platform::FileProviderExtensionProcess::Options options);

  FileProviderTestHost(Options options, Factory factory);
  // Invalidates and destroys the extension.
  ~FileProviderTestHost();
  FileProviderTestHost(const FileProviderTestHost&) = delete;
  FileProviderTestHost& operator=(const FileProviderTestHost&) = delete;

  const platform::FileProviderDomain& domain() const { return options_.domain; }
  // The registry as the system keeps it, never withholding a manager.
  const std::shared_ptr<platform::LinuxFileProviderDomainManager>& linuxDomainManager() const {
    return linux_;
  }
  // The domain manager the extension was given; its `manager` answers null while withheld.
  std::shared_ptr<platform::FileProviderDomainManager> domainManager() const { return domains_; }
  void setProvidesManager(bool provides);

  std::shared_ptr<platform::FileProviderReplicatedExtension> extension() const EXCLUDES(mutex_);

  Request<ItemAnswer> item(const platform::FileProviderItemIdentifier& identifier);
  Request<ContentsAnswer> fetchContents(
      const platform::FileProviderItemIdentifier& identifier,
      const std::optional<platform::FileProviderItemVersion>& version = std::nullopt);
  Request<ChangeAnswer> createItem(const platform::FileProviderItemTemplate& itemTemplate,
                                   platform::FileProviderItemFields fields,
                                   const std::optional<std::filesystem::path>& contents,
                                   platform::FileProviderCreateItemOptions options = 0);
  Request<ChangeAnswer> modifyItem(platform::FileProviderItemRef item,
                                   const platform::FileProviderItemVersion& baseVersion,
                                   platform::FileProviderItemFields changedFields,
                                   const std::optional<std::filesystem::path>& contents);
  Request<DeleteAnswer> deleteItem(const platform::FileProviderItemIdentifier& identifier,
                                   const platform::FileProviderItemVersion& baseVersion,
                                   platform::FileProviderDeleteItemOptions options = 0);
  Request<ThumbnailsAnswer> fetchThumbnails(
      const std::vector<platform::FileProviderItemIdentifier>& identifiers,
      platform::FileProviderReplicatedExtension::Size requestedSize = {256, 256});

  // The extension's enumerator for a container; throws what the extension throws.
  std::shared_ptr<platform::FileProviderEnumerator> enumerator(
      const platform::FileProviderItemIdentifier& container);
  Request<EnumerationAnswer> enumerateItems(platform::FileProviderEnumerator& enumerator,
                                            const platform::FileProviderPage& page);
  Request<ChangesAnswer> enumerateChanges(platform::FileProviderEnumerator& enumerator,
                                          const platform::FileProviderSyncAnchor& anchor);
  Request<AnchorAnswer> currentSyncAnchor(platform::FileProviderEnumerator& enumerator);

  // Signals of the domain's working set received so far (close signals may arrive as one).
  int workingSetSignals() { return workingSetSignals_.value(); }
  bool waitForWorkingSetSignals(int count) {
    return workingSetSignals_.waitFor(count, options_.deadline);
  }

  // Invalidates and destroys the extension, builds a new one, and sends it again every creation
  // and modification that has not been completed, as new requests (returned in the order they
  // were first sent). A late completion of an earlier request is still recorded on it.
  std::vector<Request<ChangeAnswer>> restart() EXCLUDES(mutex_);

 private:
  class HostDomainManager;
  // A creation or modification, kept so that a restart can send it again.
  struct PendingChange {
    std::string name;
    std::function<std::shared_ptr<platform::FileProviderProgress>(
        platform::FileProviderReplicatedExtension&,
        platform::FileProviderReplicatedExtension::ChangeItemCompletion)>
        send;
    Request<ChangeAnswer> request;
  };

  template <typename Answer>
  Request<Answer> makeRequest(std::string name) const {
    return std::make_shared<FileProviderRequest<Answer>>(std::move(name), reporter_,
                                                         options_.deadline);
  }
  Request<ChangeAnswer> sendChange(PendingChange change) EXCLUDES(mutex_);
  std::shared_ptr<platform::FileProviderReplicatedExtension> build();

  // Constant after construction.
  const Options options_;
  const Factory factory_;
  const ContractReporter reporter_;
  std::shared_ptr<platform::LinuxFileProviderDomainManager> linux_;
  std::shared_ptr<HostDomainManager> hostDomains_;
  std::shared_ptr<platform::FileProviderDomainManager> domains_;
  EventCounter workingSetSignals_;
  std::unique_ptr<DistributedNotificationCenter::Observation> signalObservation_;

  mutable Mutex mutex_;  // guards everything below
  std::shared_ptr<platform::FileProviderReplicatedExtension> extension_ GUARDED_BY(mutex_);
  std::vector<PendingChange> changes_ GUARDED_BY(mutex_);
};

}  // namespace tw::testing_support
