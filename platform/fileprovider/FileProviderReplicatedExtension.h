#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/foundation/Bytes.h"
#include "platform/fileprovider/FileProviderProgress.h"
#include "platform/fileprovider/FileProviderTypes.h"

namespace tw::platform {

// Receives one page of an item listing: `didEnumerateItems` (any number of times), then exactly
// one of the two finishing calls. The system passes it to `enumerateItems` and keeps it alive
// until it is finished.
class FileProviderEnumerationObserver {
 public:
  virtual ~FileProviderEnumerationObserver() = default;
  virtual void didEnumerateItems(std::vector<FileProviderItemRef> items) = 0;
  // `nextPage` absent: the listing is complete.
  virtual void finishEnumerating(std::optional<FileProviderPage> nextPage) = 0;
  virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

// Receives one batch of changes: updates and deletions (any number of times), then exactly one
// of the two finishing calls.
class FileProviderChangeObserver {
 public:
  virtual ~FileProviderChangeObserver() = default;
  virtual void didUpdateItems(std::vector<FileProviderItemRef> items) = 0;
  virtual void didDeleteItems(std::vector<FileProviderItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChanges(FileProviderSyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

// Lists one container for the system: its items page by page, and what changed since an anchor.
// Every method returns at once and answers through the observer or handler, from any thread.
class FileProviderEnumerator {
 public:
  virtual ~FileProviderEnumerator() = default;
  virtual void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                              FileProviderPage startingAt) = 0;
  virtual void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                FileProviderSyncAnchor from) = 0;
  virtual void currentSyncAnchor(
      std::function<void(std::optional<FileProviderSyncAnchor>)> completion) = 0;
  virtual void invalidate() = 0;
};

// The extension that serves one domain: the system creates one instance per domain and sends it
// every request. Each request method returns its progress object at once (cancelling it asks the
// extension to stop the request) and answers through its completion exactly once, from any
// thread; the thumbnail request calls its per-item completion at most once per identifier, before
// its final completion. Errors are FileProviderError values, or other errors of the extension's
// own kinds. Requests may overlap.
class FileProviderReplicatedExtension {
 public:
  using ItemCompletion = std::function<void(FileProviderItemRef item, std::exception_ptr error)>;
  using FetchContentsCompletion =
      std::function<void(std::optional<std::filesystem::path> contents, FileProviderItemRef item,
                         std::exception_ptr error)>;
  // The item, the fields the extension has not applied yet, whether the system should fetch the
  // item's contents again, and the error.
  using ChangeItemCompletion =
      std::function<void(FileProviderItemRef item, FileProviderItemFields stillPendingFields,
                         bool shouldFetchContent, std::exception_ptr error)>;
  using DeleteItemCompletion = std::function<void(std::exception_ptr error)>;
  using PerThumbnailCompletion =
      std::function<void(const FileProviderItemIdentifier& identifier,
                         std::optional<Bytes> imageData, std::exception_ptr error)>;
  using ThumbnailsCompletion = std::function<void(std::exception_ptr error)>;

  struct Size {
    double width = 0;
    double height = 0;
  };

  virtual ~FileProviderReplicatedExtension() = default;

  virtual std::shared_ptr<FileProviderProgress> item(const FileProviderItemIdentifier& identifier,
                                                     ItemCompletion completion) = 0;

  // `version` is the version the system asks for; absent for the newest.
  virtual std::shared_ptr<FileProviderProgress> fetchContents(
      const FileProviderItemIdentifier& identifier,
      const std::optional<FileProviderItemVersion>& version,
      FetchContentsCompletion completion) = 0;

  // `contents` is a file the system wrote for the new item; the extension must copy what it
  // keeps before it returns, the system may remove the file afterwards.
  virtual std::shared_ptr<FileProviderProgress> createItem(
      const FileProviderItemTemplate& itemTemplate, FileProviderItemFields fields,
      const std::optional<std::filesystem::path>& contents, FileProviderCreateItemOptions options,
      ChangeItemCompletion completion) = 0;

  // `item` is the item as the system now sees it; `changedFields` says which of its fields
  // changed since `baseVersion`, and `contents` is given with new contents.
  virtual std::shared_ptr<FileProviderProgress> modifyItem(
      FileProviderItemRef item, const FileProviderItemVersion& baseVersion,
      FileProviderItemFields changedFields, const std::optional<std::filesystem::path>& contents,
      ChangeItemCompletion completion) = 0;

  virtual std::shared_ptr<FileProviderProgress> deleteItem(
      const FileProviderItemIdentifier& identifier, const FileProviderItemVersion& baseVersion,
      FileProviderDeleteItemOptions options, DeleteItemCompletion completion) = 0;

  // The enumerator of a container; throws the error the system receives instead.
  virtual std::shared_ptr<FileProviderEnumerator> enumerator(
      const FileProviderItemIdentifier& containerIdentifier) = 0;

  virtual std::shared_ptr<FileProviderProgress> fetchThumbnails(
      const std::vector<FileProviderItemIdentifier>& identifiers, Size requestedSize,
      PerThumbnailCompletion perThumbnailCompletion, ThumbnailsCompletion completion) = 0;

  // The system stops using the instance; it is destroyed afterwards.
  virtual void invalidate() = 0;
};

}  // namespace tw::platform
