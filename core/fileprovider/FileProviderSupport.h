#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/index/IndexItem.h"
#include "core/index/LocalIndex.h"
#include "platform/fileprovider/FileProviderDomain.h"
#include "platform/fileprovider/FileProviderTypes.h"

namespace tw {

namespace platform {
class Bundle;
}

// The pure helpers of the File Provider integration: the domain's identity, the encodings of
// pages and sync anchors, one batch of changes for a change enumeration, and the errors the
// system understands. No state, no disk, no network: call from any thread.
namespace FileProviderSupport {

inline constexpr std::string_view domainIdentifier = TWIdentifiers::fileProviderDomain;
inline constexpr std::int64_t pageSize = 500;

// "Tarnwell", or "Tarnwell (<Flavour>)" when the main bundle's identifier names a flavour (its
// first letter upper-cased: "Tarnwell (Staging)").
std::string domainDisplayName();
std::string domainDisplayName(const platform::Bundle& mainBundle);

// The drive's domain: the identifier and display name above, without syncing of the trash.
platform::FileProviderDomain makeDomain();

// Whether the user must still switch the domain on in the system's settings.
bool needsSystemSettingsApproval(bool locationEnabled, std::optional<bool> userEnabled);

bool isExcludedName(std::string_view name);

// A page is "o:<offset of the next item>". Anything else (the system's initial pages, other
// text, a negative number) reads as offset 0.
platform::FileProviderPage page(std::int64_t offset);
std::int64_t offset(const platform::FileProviderPage& page);
bool isInitialPage(const platform::FileProviderPage& page);

template <typename T>
struct Slice {
  std::span<const T> items;  // a view into the sliced list, valid while the list is
  std::optional<platform::FileProviderPage> next;  // absent after the last page
};

// The page of `items` at `offset` (clamped to the list), of `pageSize` items (at least 1).
template <typename T>
Slice<T> slice(const std::vector<T>& items, std::int64_t offset, std::int64_t pageSize) {
  const auto count = static_cast<std::int64_t>(items.size());
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, count);
  const std::int64_t end = saturatingAdd(start, std::max<std::int64_t>(pageSize, 1));
  const std::int64_t stop = std::min(end, count);
  Slice<T> result{std::span<const T>(items).subspan(static_cast<std::size_t>(start),
                                                    static_cast<std::size_t>(stop - start)),
                  std::nullopt};
  if (end < count) result.next = page(end);
  return result;
}

// An anchor is the decimal change-feed sequence number; an anchor that does not read is 0.
platform::FileProviderSyncAnchor anchor(std::int64_t seq);
std::int64_t seq(const platform::FileProviderSyncAnchor& anchor);

// The highest journal sequence number that belongs to a batch of `changed` items read with
// `limit`: the whole journal when the items did not fill the limit, else up to the last item.
std::int64_t journalBound(const std::vector<IndexItem>& changed, std::int64_t since,
                          std::int64_t limit);

struct ChangeSet {
  std::vector<IndexItem> updated;    // in the order of the changed items
  std::vector<std::string> deleted;  // server ids, ascending
  std::int64_t newSeq = 0;           // what the next anchor stands for
  bool moreComing = false;           // the batch was cut at the limit

  bool operator==(const ChangeSet&) const = default;
};

// One batch from the items changed after `since` (ascending by seq, at most `limit`) and the
// journal entries up to `journalBound` (ascending), for the whole tree (`folderId` absent) or
// for one folder. The root folder is never reported.
ChangeSet changeSet(const std::vector<IndexItem>& changed,
                    const std::vector<LocalIndex::JournalEntry>& journal, std::int64_t since,
                    std::string_view rootId, const std::optional<std::string>& folderId,
                    std::int64_t limit);

// The batch after `since` as the index holds it: the changed items (at most `limit`), the
// journal entries up to their bound, and their change set. Reads only; never throws.
ChangeSet readChangeSet(LocalIndex& index, std::int64_t since, std::string_view rootId,
                        const std::optional<std::string>& folderId, std::int64_t limit);

// The error for the system, first match wins:
//  - a FileProviderError: unchanged;
//  - CancellationError, APIError::cancelled: Cocoa 3072 (user cancelled);
//  - UploadWaiter::Failure: its APIError mapped, else Cocoa 512 with its message;
//  - APIError: folderMissing, notFound -1005; rateLimited, server 500 and above, retryable
//    transport -1004; unauthorized, deviceRevoked, notSignedIn -1000; nameConflict -1001;
//    quotaExceeded -1003; every other case Cocoa 512 with its description ("Error" when empty);
//  - anything else: unchanged.
// A null error stays null.
std::exception_ptr map(std::exception_ptr error);

}  // namespace FileProviderSupport
}  // namespace tw
