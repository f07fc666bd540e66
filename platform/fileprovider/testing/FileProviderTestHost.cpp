/*
 * Drives a File Provider extension from a test and turns its callbacks into answers the test can
 * wait for. A request method makes a request object, calls the current extension with a completion
 * that holds that object, and returns it; enumerations and thumbnails go through collectors that
 * gather partial results until the finishing call. Creations and modifications are also recorded,
 * so that a restart can replay the open ones. The constructor registers the domain and starts
 * observing signals before it builds the extension, and the destructor undoes this in reverse. One
 * mutex guards the current extension and the recorded changes, and it is released before extension
 * or factory code runs.
 */
#include "platform/fileprovider/testing/FileProviderTestHost.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace tw::testing_support {

using platform::FileProviderChangeObserver;
using platform::FileProviderDomain;
using platform::FileProviderDomainManager;
using platform::FileProviderDomainRemovalMode;
using platform::FileProviderEnumerationObserver;
using platform::FileProviderEnumerator;
using platform::FileProviderItemIdentifier;
using platform::FileProviderItemRef;
using platform::FileProviderManager;
using platform::FileProviderReplicatedExtension;

namespace {

// What an observer received up to its finishing call; calls after that break the contract.
template <typename Answer>
class Collector {
 public:
  explicit Collector(FileProviderTestHost::Request<Answer> request)
      : request_(std::move(request)) {}

 protected:
  // `fill` runs with the mutex held, so batches arriving on several threads are appended one after
  // another. It must not call back into the collector.
  void add(const std::function<void(Answer&)>& fill) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (!finished_) {
        fill(answer_);
        return;
      }
    }
    // Reported after the lock is released, because the reporter is supplied from outside and may
    // run any code. The late data is dropped.
    request_->reporter()(request_->name() + " was told more after it finished");
  }

  // `finished_` is not tested here. A second finishing call goes on to `complete`, which counts it
  // as completion number 2, reports it and keeps the first answer.
  void finish(const std::function<void(Answer&)>& fill) EXCLUDES(mutex_) {
    Answer answer;
    {
      MutexLock lock(mutex_);
      finished_ = true;
      // A copy, so that `fill` and `complete` can work on it without the lock.
      answer = answer_;
    }
    fill(answer);
    request_->complete(std::move(answer));
  }

 private:
  const FileProviderTestHost::Request<Answer> request_;
  Mutex mutex_;  // guards everything below
  Answer answer_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;
};

class EnumerationCollector final : public FileProviderEnumerationObserver,
                                   Collector<EnumerationAnswer> {
 public:
  using Collector::Collector;

  // Batches add up in order of arrival: calls with 3 and then 2 items give an answer of 5 items.
  void didEnumerateItems(std::vector<FileProviderItemRef> items) override {
    add([&](EnumerationAnswer& answer) {
      answer.items.insert(answer.items.end(), items.begin(), items.end());
    });
  }
  void finishEnumerating(std::optional<platform::FileProviderPage> nextPage) override {
    finish([&](EnumerationAnswer& answer) { answer.nextPage = std::move(nextPage); });
  }
  // Items received before the error stay in the answer, and `nextPage` stays empty. A test must
  // therefore look at `error` before it takes the items for a full page.
  void finishEnumeratingWithError(std::exception_ptr error) override {
    finish([&](EnumerationAnswer& answer) { answer.error = error; });
  }
};

class ChangeCollector final : public FileProviderChangeObserver, Collector<ChangesAnswer> {
 public:
  using Collector::Collector;

  // Updates and deletions go to separate lists, so the answer keeps the order within each list but
  // not how the two kinds were interleaved.
  void didUpdateItems(std::vector<FileProviderItemRef> items) override {
    add([&](ChangesAnswer& answer) {
      answer.updated.insert(answer.updated.end(), items.begin(), items.end());
    });
  }
  void didDeleteItems(std::vector<FileProviderItemIdentifier> identifiers) override {
    add([&](ChangesAnswer& answer) {
      answer.deleted.insert(answer.deleted.end(), identifiers.begin(), identifiers.end());
    });
  }
  void finishEnumeratingChanges(platform::FileProviderSyncAnchor anchor, bool moreComing) override {
    finish([&](ChangesAnswer& answer) {
      answer.anchor = std::move(anchor);
      answer.moreComing = moreComing;
    });
  }
  // After an error `anchor` is empty and `moreComing` is false, whatever was collected before.
  void finishEnumeratingWithError(std::exception_ptr error) override {
    finish([&](ChangesAnswer& answer) { answer.error = error; });
  }
};

// Per-item thumbnails of one request: each identifier at most once, none after the final call.
class ThumbnailCollector {
 public:
  explicit ThumbnailCollector(FileProviderTestHost::Request<ThumbnailsAnswer> request)
      : request_(std::move(request)) {}

  // The finished check comes first, so a late repeat of an identifier is reported as late, not as
  // a duplicate. An item delivered with an error counts as delivered too: a later success for the
  // same identifier is a duplicate, and the first entry stays.
  void perItem(const FileProviderItemIdentifier& identifier, std::optional<Bytes> data,
               std::exception_ptr error) EXCLUDES(mutex_) {
    std::string failure;
    {
      MutexLock lock(mutex_);
      if (finished_) {
        failure = " delivered a thumbnail after its final completion";
      } else if (!seen_.insert(identifier).second) {
        failure = " delivered the thumbnail of " + identifier + " more than once";
      } else {
        thumbnails_.push_back({identifier, std::move(data), error});
        return;
      }
    }
    request_->reporter()(request_->name() + failure);
  }

  // Identifiers that were asked for but never delivered are not noticed here, since the collector
  // doesn't know the requested list. A test has to compare the two itself.
  void finish(std::exception_ptr error) EXCLUDES(mutex_) {
    ThumbnailsAnswer answer;
    {
      MutexLock lock(mutex_);
      finished_ = true;
      answer.thumbnails = thumbnails_;
    }
    answer.error = error;
    request_->complete(std::move(answer));
  }

 private:
  const FileProviderTestHost::Request<ThumbnailsAnswer> request_;
  Mutex mutex_;  // guards everything below
  std::vector<Thumbnail> thumbnails_ GUARDED_BY(mutex_);
  std::set<FileProviderItemIdentifier> seen_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;
};

}  // namespace

// The registry as the extension sees it: the host decides whether a manager is provided.
class FileProviderTestHost::HostDomainManager final : public FileProviderDomainManager {
 public:
  HostDomainManager(std::shared_ptr<platform::LinuxFileProviderDomainManager> registry,
                    bool providesManager)
      : registry_(std::move(registry)), providesManager_(providesManager) {}

  void addDomain(const FileProviderDomain& domain) override { registry_->addDomain(domain); }
  std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                    FileProviderDomainRemovalMode mode) override {
    return registry_->removeDomain(domain, mode);
  }
  std::vector<FileProviderDomain> domains() override { return registry_->domains(); }
  // The flag is read under the lock, which is released before the registry is called. Withholding
  // affects later calls; a manager handed out earlier stays usable by its holder.
  std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) override {
    if (!providesManager()) return nullptr;
    return registry_->manager(domain);
  }

  void setProvidesManager(bool provides) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    providesManager_ = provides;
  }

 private:
  bool providesManager() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return providesManager_;
  }

  const std::shared_ptr<platform::LinuxFileProviderDomainManager> registry_;
  Mutex mutex_;  // guards everything below
  bool providesManager_ GUARDED_BY(mutex_);
};

// The returned factory ignores the domain manager it is passed, so `providesManager` has no effect
// on an extension built this way.
FileProviderTestHost::Factory FileProviderTestHost::programFactory(
    platform::FileProviderExtensionProcess::Options options) {
  return [options](const FileProviderDomain& domain, std::shared_ptr<FileProviderDomainManager>) {
    // Copied for each build, since the captured options are const and a restart calls the factory
    // again. Every program thus starts from the same options, with the identifier of the domain it
    // is built for.
    auto forDomain = options;
    forDomain.domainIdentifier = domain.identifier;
    return platform::FileProviderExtensionProcess::start(std::move(forDomain));
  };
}

FileProviderTestHost::FileProviderTestHost(Options options, Factory factory)
    : options_(std::move(options)),
      factory_(std::move(factory)),
      reporter_(options_.reporter ? options_.reporter
                                  : ContractReporter([](const std::string& failure) {
                                      ADD_FAILURE() << failure;
                                    })),
      linux_(std::make_shared<platform::LinuxFileProviderDomainManager>(options_.directory,
                                                                        options_.notifications)),
      hostDomains_(std::make_shared<HostDomainManager>(linux_, options_.providesManager)),
      domains_(hostDomains_) {
  // The domain is registered before its root is set, and both precede `build`, so an extension
  // that consults the registry while being constructed finds its domain there.
  linux_->addDomain(options_.domain);
  linux_->setUserVisibleRoot(options_.domain.identifier, options_.userVisibleRoot);
  // Observing starts before the extension exists, so that signals it sends during construction can
  // be counted. `notifications` must not be null. The callback uses `this`, so the observation
  // must end before the host is gone.
  signalObservation_ = options_.notifications->observe(
      platform::LinuxFileProviderDomainManager::signalNotificationName(
          options_.domain.identifier, platform::FileProviderContainer::workingSet),
      [this] { workingSetSignals_.count(); });
  // Built without the lock, because the factory is foreign code that may take long or call back
  // into the host.
  auto built = build();
  MutexLock lock(mutex_);
  extension_ = std::move(built);
}

FileProviderTestHost::~FileProviderTestHost() {
  std::shared_ptr<FileProviderReplicatedExtension> extension;
  {
    MutexLock lock(mutex_);
    // Moved out under the lock and invalidated outside it, so `invalidate` may run completions or
    // call the host without blocking on `mutex_`.
    extension = std::move(extension_);
  }
  if (extension) extension->invalidate();
  // Drops the host's reference. A test that still holds a pointer from `extension()` keeps the
  // invalidated object alive.
  extension.reset();
  // Ended last, while the counter its callback writes to still exists.
  signalObservation_.reset();
}

std::shared_ptr<FileProviderReplicatedExtension> FileProviderTestHost::build() {
  return factory_(options_.domain, domains_);
}

void FileProviderTestHost::setProvidesManager(bool provides) {
  hostDomains_->setProvidesManager(provides);
}

// Returns a shared reference, so a call in progress keeps its instance alive even if a restart
// replaces it meanwhile.
std::shared_ptr<FileProviderReplicatedExtension> FileProviderTestHost::extension() const {
  MutexLock lock(mutex_);
  return extension_;
}

FileProviderTestHost::Request<ItemAnswer> FileProviderTestHost::item(
    const FileProviderItemIdentifier& identifier) {
  auto request = makeRequest<ItemAnswer>("item(" + identifier + ")");
  // The completion may run before `setProgress` does, so a request can be completed while its
  // progress is still null. The lambda holds the request, which therefore outlives a caller that
  // drops it.
  request->setProgress(
      extension()->item(identifier, [request](FileProviderItemRef item, std::exception_ptr error) {
        request->complete({std::move(item), error});
      }));
  return request;
}

// Records the path as delivered; the file behind it is neither copied nor removed by the host.
FileProviderTestHost::Request<ContentsAnswer> FileProviderTestHost::fetchContents(
    const FileProviderItemIdentifier& identifier,
    const std::optional<platform::FileProviderItemVersion>& version) {
  auto request = makeRequest<ContentsAnswer>("fetchContents(" + identifier + ")");
  request->setProgress(
      extension()->fetchContents(identifier, version,
                                 [request](std::optional<std::filesystem::path> contents,
                                           FileProviderItemRef item, std::exception_ptr error) {
                                   request->complete({std::move(contents), std::move(item), error});
                                 }));
  return request;
}

FileProviderTestHost::Request<ChangeAnswer> FileProviderTestHost::createItem(
    const platform::FileProviderItemTemplate& itemTemplate, platform::FileProviderItemFields fields,
    const std::optional<std::filesystem::path>& contents,
    platform::FileProviderCreateItemOptions options) {
  // The lambda captures by value, because a restart may call it long after the caller's arguments
  // are gone. For `contents` that keeps the path, not the bytes: a resend passes on whatever the
  // file holds by then. The null request is filled in by `sendChange`.
  return sendChange({"createItem(" + itemTemplate.filename + ")",
                     [=](FileProviderReplicatedExtension& extension,
                         FileProviderReplicatedExtension::ChangeItemCompletion completion) {
                       return extension.createItem(itemTemplate, fields, contents, options,
                                                   std::move(completion));
                     },
                     nullptr});
}

FileProviderTestHost::Request<ChangeAnswer> FileProviderTestHost::modifyItem(
    FileProviderItemRef item, const platform::FileProviderItemVersion& baseVersion,
    platform::FileProviderItemFields changedFields,
    const std::optional<std::filesystem::path>& contents) {
  // `item` must not be null, since its identifier goes into the name. A resend repeats the
  // original `baseVersion`, even if the item has changed since.
  return sendChange({"modifyItem(" + item->itemIdentifier() + ")",
                     [=](FileProviderReplicatedExtension& extension,
                         FileProviderReplicatedExtension::ChangeItemCompletion completion) {
                       return extension.modifyItem(item, baseVersion, changedFields, contents,
                                                   std::move(completion));
                     },
                     nullptr});
}

FileProviderTestHost::Request<ChangeAnswer> FileProviderTestHost::sendChange(PendingChange change) {
  // A resent change gets a fresh request here, while the test's earlier request object stays as it
  // was.
  change.request = makeRequest<ChangeAnswer>(change.name);
  auto request = change.request;
  // Recorded before the call: a completion may come before the entry point returns.
  {
    MutexLock lock(mutex_);
    // Completed changes stay in the list until the next restart, which skips them.
    changes_.push_back(change);
  }
  request->setProgress(change.send(
      *extension(), [request](FileProviderItemRef item, platform::FileProviderItemFields pending,
                              bool fetch, std::exception_ptr error) {
        request->complete({std::move(item), pending, fetch, error});
      }));
  return request;
}

// Doesn't go through `sendChange`, so a deletion left open is not repeated after a restart.
FileProviderTestHost::Request<DeleteAnswer> FileProviderTestHost::deleteItem(
    const FileProviderItemIdentifier& identifier,
    const platform::FileProviderItemVersion& baseVersion,
    platform::FileProviderDeleteItemOptions options) {
  auto request = makeRequest<DeleteAnswer>("deleteItem(" + identifier + ")");
  request->setProgress(
      extension()->deleteItem(identifier, baseVersion, options,
                              [request](std::exception_ptr error) { request->complete({error}); }));
  return request;
}

FileProviderTestHost::Request<ThumbnailsAnswer> FileProviderTestHost::fetchThumbnails(
    const std::vector<FileProviderItemIdentifier>& identifiers,
    FileProviderReplicatedExtension::Size requestedSize) {
  auto request = makeRequest<ThumbnailsAnswer>("fetchThumbnails");
  // Both callbacks share this collector. Thumbnails become visible to the test when the final
  // completion arrives; without it, `wait` gives nullopt even if every item was delivered.
  auto collector = std::make_shared<ThumbnailCollector>(request);
  request->setProgress(extension()->fetchThumbnails(
      identifiers, requestedSize,
      [collector](const FileProviderItemIdentifier& identifier, std::optional<Bytes> data,
                  std::exception_ptr error) {
        collector->perItem(identifier, std::move(data), error);
      },
      [collector](std::exception_ptr error) { collector->finish(error); }));
  return request;
}

std::shared_ptr<FileProviderEnumerator> FileProviderTestHost::enumerator(
    const FileProviderItemIdentifier& container) {
  return extension()->enumerator(container);
}

// One call fetches one page; a test passes the answer's `nextPage` to a further call to go on. No
// progress is set, so `cancel` on this request does nothing.
FileProviderTestHost::Request<EnumerationAnswer> FileProviderTestHost::enumerateItems(
    FileProviderEnumerator& enumerator, const platform::FileProviderPage& page) {
  auto request = makeRequest<EnumerationAnswer>("enumerateItems");
  enumerator.enumerateItems(std::make_shared<EnumerationCollector>(request), page);
  return request;
}

FileProviderTestHost::Request<ChangesAnswer> FileProviderTestHost::enumerateChanges(
    FileProviderEnumerator& enumerator, const platform::FileProviderSyncAnchor& anchor) {
  auto request = makeRequest<ChangesAnswer>("enumerateChanges");
  enumerator.enumerateChanges(std::make_shared<ChangeCollector>(request), anchor);
  return request;
}

FileProviderTestHost::Request<AnchorAnswer> FileProviderTestHost::currentSyncAnchor(
    FileProviderEnumerator& enumerator) {
  auto request = makeRequest<AnchorAnswer>("currentSyncAnchor");
  enumerator.currentSyncAnchor([request](std::optional<platform::FileProviderSyncAnchor> anchor) {
    request->complete({std::move(anchor)});
  });
  return request;
}

// With changes A, B and C sent and only B completed, the new instance gets A and then C, and two
// new requests are returned.
std::vector<FileProviderTestHost::Request<ChangeAnswer>> FileProviderTestHost::restart() {
  std::shared_ptr<FileProviderReplicatedExtension> old;
  std::vector<PendingChange> unanswered;
  {
    MutexLock lock(mutex_);
    // Until the new instance is stored, `extension()` gives null, so no request may be sent in the
    // meantime.
    old = std::move(extension_);
    for (auto& change : changes_) {
      // Chosen before `invalidate`, so a change that the old instance completes while shutting
      // down, perhaps with an error, is still sent again.
      if (!change.request->isCompleted()) unanswered.push_back(change);
    }
    // `sendChange` records the resent changes anew, so a second restart repeats those still open
    // and none twice.
    changes_.clear();
  }
  if (old) old->invalidate();
  // Released before `build`, so the host doesn't keep the old instance alive beside the new one.
  old.reset();
  auto rebuilt = build();
  {
    MutexLock lock(mutex_);
    extension_ = std::move(rebuilt);
  }
  std::vector<Request<ChangeAnswer>> resent;
  // Must follow the storing of the new extension, because `sendChange` dereferences `extension()`.
  for (auto& change : unanswered) resent.push_back(sendChange(std::move(change)));
  return resent;
}

}  // namespace tw::testing_support
