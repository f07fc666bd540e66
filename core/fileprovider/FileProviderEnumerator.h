#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/fileprovider/CredentialGuard.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/TaskGroup.h"
#include "core/index/IndexItem.h"
#include "core/service/TarnwellService.h"
#include "platform/fileprovider/FileProviderReplicatedExtension.h"

namespace tw {

// Lists one container of the drive for the File Provider system: its items page by page, what
// changed since a sync anchor, and the current anchor. Everything comes from the service's
// local index; the first page of a folder refreshes the folder from the server first, and each
// change batch pulls the change feed first.
//
//  - working set: the pinned items that are not deleted, in ascending order of their ids, then
//    the 200 most recent files not among them; changes of the whole index;
//  - trash: nothing; changes of the whole index;
//  - root container or any other identifier: the live children of that folder; changes of that
//    folder.
//
// A change batch whose anchor lies below the highest sequence number the index has trimmed from
// its journal finishes with syncAnchorExpired (-1002): the moves and purges of that stretch are
// no longer known, and the system enumerates again.
//
// Thread safety: every method may be called from any thread and returns at once; each starts one
// task of the enumerator's task group, which answers the observer or handler from that task. The
// enumerator's fields never change. The destructor stops and joins its tasks.
class FileProviderEnumerator final : public platform::FileProviderEnumerator {
 public:
  FileProviderEnumerator(platform::FileProviderItemIdentifier container,
                         std::shared_ptr<TarnwellService> service,
                         std::shared_ptr<CredentialGuard> credentials, std::int64_t pageSize,
                         std::int64_t changeLimit);
  ~FileProviderEnumerator() override;

  void enumerateItems(std::shared_ptr<platform::FileProviderEnumerationObserver> observer,
                      platform::FileProviderPage startingAt) override;
  void enumerateChanges(std::shared_ptr<platform::FileProviderChangeObserver> observer,
                        platform::FileProviderSyncAnchor from) override;
  void currentSyncAnchor(
      std::function<void(std::optional<platform::FileProviderSyncAnchor>)> completion) override;
  // Does nothing: destruction stops what runs.
  void invalidate() override;

 private:
  // The whole list of the container for a page at `offset`.
  std::vector<IndexItem> listing(const std::string& rootId, std::int64_t offset,
                                 std::stop_token stop) const;
  std::vector<IndexItem> workingSet() const;
  void listItems(platform::FileProviderEnumerationObserver& observer,
                 const platform::FileProviderPage& page, std::stop_token stop) const;
  void listChanges(platform::FileProviderChangeObserver& observer,
                   const platform::FileProviderSyncAnchor& anchor, std::stop_token stop) const;

  // Constant after construction.
  const platform::FileProviderItemIdentifier container_;
  const std::shared_ptr<TarnwellService> service_;
  const std::shared_ptr<CredentialGuard> credentials_;
  const std::int64_t pageSize_;
  const std::int64_t changeLimit_;
  const Logger logger_{"fileprovider"};

  TaskGroup tasks_;  // last: joined before anything above goes
};

}  // namespace tw
