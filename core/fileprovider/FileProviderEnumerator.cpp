/*
 * Answers enumeration requests for one container, each on a task of its own. Items go through
 * `listItems`, which has `listing` build the container's whole list and then cuts one page out of
 * it. Changes go through `listChanges`, which pulls the feed, checks the anchor against the
 * trimmed journal and reads one batch. Both run inside `answer`, so an exception from either ends
 * the enumeration with a mapped error. Nothing is remembered between requests: the page or the
 * anchor carries the position.
 */
#include "core/fileprovider/FileProviderEnumerator.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "core/api/APIError.h"
#include "core/fileprovider/FileProviderItem.h"
#include "core/fileprovider/FileProviderSupport.h"
#include "core/foundation/BestEffort.h"
#include "core/wire/Changes.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw {

using platform::FileProviderError;
using platform::FileProviderItemRef;

namespace {

// Counted before pinned files are dropped: if 10 of these 200 are pinned, 190 are added after the
// pins.
constexpr std::int64_t kRecentFiles = 200;

// An exception_ptr, so that a code chosen here and an exception caught in `answer` reach the
// observer in the same form.
std::exception_ptr fileProviderError(FileProviderError::Code code) {
  return std::make_exception_ptr(FileProviderError::fileProvider(code));
}

// Whether the server is out of reach for now (rate limited, failing, unreachable): the same
// failures the system is told as serverUnreachable.
bool isTransient(const APIError& error) {
  // An exception_ptr cannot be inspected directly, so the mapped error is rethrown to get at its
  // domain and code.
  try {
    std::rethrow_exception(FileProviderSupport::map(std::make_exception_ptr(error)));
  } catch (const FileProviderError& mapped) {
    // The domain is compared too, because a code has its meaning within its domain.
    return mapped.domain() == FileProviderError::fileProviderDomain &&
           mapped.code() == FileProviderError::serverUnreachable;
  } catch (...) {
    return false;
  }
}

// The root id goes into each item, which needs it to show the root folder under the system's
// container identifier.
std::vector<FileProviderItemRef> itemsOf(std::span<const IndexItem> items,
                                         const std::string& rootId) {
  std::vector<FileProviderItemRef> result;
  result.reserve(items.size());
  for (const auto& item : items) result.push_back(std::make_shared<FileProviderItem>(item, rootId));
  return result;
}

// Runs `body` with the observer on a task of `tasks`; what it throws finishes the observer with
// the mapped error.
template <typename Observer, typename Body>
void answer(TaskGroup& tasks, std::shared_ptr<Observer> observer, Body body) {
  // The task owns the observer and the body, since the caller returns before the answer is given.
  // Catching everything keeps exceptions out of the task group, including one thrown by the
  // observer itself while `body` runs.
  tasks.spawn([observer = std::move(observer), body = std::move(body)](std::stop_token stop) {
    try {
      body(*observer, stop);
    } catch (...) {
      observer->finishEnumeratingWithError(FileProviderSupport::map(std::current_exception()));
    }
  });
}

}  // namespace

FileProviderEnumerator::FileProviderEnumerator(platform::FileProviderItemIdentifier container,
                                               std::shared_ptr<TarnwellService> service,
                                               std::shared_ptr<CredentialGuard> credentials,
                                               std::int64_t pageSize, std::int64_t changeLimit)
    : container_(std::move(container)),
      service_(std::move(service)),
      credentials_(std::move(credentials)),
      pageSize_(pageSize),
      changeLimit_(changeLimit) {}

FileProviderEnumerator::~FileProviderEnumerator() = default;

void FileProviderEnumerator::invalidate() {}

void FileProviderEnumerator::enumerateItems(
    std::shared_ptr<platform::FileProviderEnumerationObserver> observer,
    platform::FileProviderPage startingAt) {
  // The page moves into the lambda because the argument is gone once this call returns. Capturing
  // `this` is sound as long as `tasks_` is joined before the other fields are destroyed.
  answer(tasks_, std::move(observer),
         [this, page = std::move(startingAt)](auto& observer, std::stop_token stop) {
           listItems(observer, page, stop);
         });
}

void FileProviderEnumerator::enumerateChanges(
    std::shared_ptr<platform::FileProviderChangeObserver> observer,
    platform::FileProviderSyncAnchor from) {
  answer(tasks_, std::move(observer),
         [this, anchor = std::move(from)](auto& observer, std::stop_token stop) {
           listChanges(observer, anchor, stop);
         });
}

void FileProviderEnumerator::currentSyncAnchor(
    std::function<void(std::optional<platform::FileProviderSyncAnchor>)> completion) {
  tasks_.spawn([this, completion = std::move(completion)](std::stop_token) {
    const auto& index = service_->index();
    // A purge can leave a journal entry newer than any row. With a newest row at 40 and a purge at
    // 41 the anchor is 41; taking the rows alone would report that purge again. No session is
    // needed, so this answers when signed out too.
    completion(FileProviderSupport::anchor(std::max(index->maxItemSeq(), index->maxJournalSeq())));
  });
}

void FileProviderEnumerator::listItems(platform::FileProviderEnumerationObserver& observer,
                                       const platform::FileProviderPage& page,
                                       std::stop_token stop) const {
  const auto session = credentials_->session();
  if (!session) {
    observer.finishEnumeratingWithError(fileProviderError(FileProviderError::notAuthenticated));
    return;
  }
  // The offset counts positions in the list, which is built again for each page. With 501 items
  // and a page size of 500, offset 0 yields 500 items and a next page at 500; that page yields the
  // last item and no next page.
  const std::int64_t offset = FileProviderSupport::offset(page);
  const std::vector<IndexItem> list = listing(session->rootFolderId, offset, stop);
  const auto slice = FileProviderSupport::slice(list, offset, pageSize_);
  observer.didEnumerateItems(itemsOf(slice.items, session->rootFolderId));
  observer.finishEnumerating(slice.next);
}

std::vector<IndexItem> FileProviderEnumerator::listing(const std::string& rootId,
                                                       std::int64_t offset,
                                                       std::stop_token stop) const {
  // These two are tested before `serverId`, which translates the root alone and would pass their
  // identifiers on as folder ids.
  if (container_ == platform::FileProviderContainer::workingSet) return workingSet();
  if (container_ == platform::FileProviderContainer::trash) return {};
  const std::string folderId = FileProviderItem::serverId(container_, rootId);
  // Only the first page asks the server; later pages read what it brought into the index.
  if (offset == 0) {
    try {
      return service_->refreshFolder(folderId, stop);
    } catch (const APIError& error) {
      // A passing failure falls through to the children the index holds. Others, such as a folder
      // the server does not know, go on to `answer`, so that an outdated or empty list does not
      // hide them.
      if (!isTransient(error)) throw;
    }
  }
  return service_->index()->children(folderId, /*includeDeleted=*/false);
}

std::vector<IndexItem> FileProviderEnumerator::workingSet() const {
  const auto& index = service_->index();
  std::vector<IndexItem> list;
  std::set<std::string> pinned;
  // Ascending ids: the same order on every page request.
  for (const auto& [id, version] : index->pinnedIds()) {
    auto item = index->item(id);
    // A pin can name an id with no row or one marked deleted; neither is listed.
    if (!item || item->isDeleted()) continue;
    // The id is copied before the next line moves the item away.
    pinned.insert(item->id);
    list.push_back(std::move(*item));
  }
  for (auto& recent : index->recentFiles(kRecentFiles)) {
    if (!pinned.contains(recent.id)) list.push_back(std::move(recent));
  }
  return list;
}

void FileProviderEnumerator::listChanges(platform::FileProviderChangeObserver& observer,
                                         const platform::FileProviderSyncAnchor& anchor,
                                         std::stop_token stop) const {
  const auto session = credentials_->session();
  if (!session) {
    observer.finishEnumeratingWithError(fileProviderError(FileProviderError::notAuthenticated));
    return;
  }
  // A batch from what the index holds beats none: the pull's failure is not the system's.
  bestEffort(logger_, "pulling the change feed before a change batch",
             [&] { service_->syncChanges(stop); });

  const auto& index = service_->index();
  const std::int64_t since = FileProviderSupport::seq(anchor);
  // Strictly below: a batch starts after its anchor, so an anchor equal to the trimmed number has
  // missed nothing. With 1001 trimmed, 1000 has expired and 1001 has not.
  if (since < index->journalTrimmedSeq()) {
    observer.finishEnumeratingWithError(fileProviderError(FileProviderError::syncAnchorExpired));
    return;
  }
  const std::string& rootId = session->rootFolderId;
  // Left empty for the working set and the trash, which makes the batch span all folders.
  std::optional<std::string> folderId;
  if (container_ != platform::FileProviderContainer::workingSet &&
      container_ != platform::FileProviderContainer::trash) {
    folderId = FileProviderItem::serverId(container_, rootId);
  }
  const auto batch =
      FileProviderSupport::readChangeSet(*index, since, rootId, folderId, changeLimit_);

  // Empty lists are not announced, but the finishing call below is made even for an empty batch,
  // since it carries the new anchor.
  if (!batch.updated.empty()) observer.didUpdateItems(itemsOf(batch.updated, rootId));
  if (!batch.deleted.empty()) {
    std::vector<platform::FileProviderItemIdentifier> identifiers;
    identifiers.reserve(batch.deleted.size());
    for (const auto& id : batch.deleted) {
      identifiers.push_back(FileProviderItem::identifier(id, rootId));
    }
    observer.didDeleteItems(std::move(identifiers));
  }
  observer.finishEnumeratingChanges(FileProviderSupport::anchor(batch.newSeq), batch.moreComing);
}

}  // namespace tw
