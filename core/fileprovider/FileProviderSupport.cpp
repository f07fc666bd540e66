/*
 * Turns index rows, journal entries, offsets and errors into the values that a file provider
 * extension hands to the system. For a batch of changes, readChangeSet reads the changed rows,
 * derives a journal bound from them, reads the journal up to that bound and lets changeSet fold
 * both lists together; the resulting newSeq is where the next batch starts. Pages and anchors are
 * short decimal texts, and one that can't be read counts as zero, so an enumeration begins again
 * instead of failing. Errors pass through map, which rethrows them to learn their type.
 */
#include "core/fileprovider/FileProviderSupport.h"

#include <limits>
#include <set>

#include "core/api/APIError.h"
#include "core/fileprovider/UploadWaiter.h"
#include "core/foundation/Error.h"
#include "core/foundation/Naming.h"
#include "core/foundation/TWConfiguration.h"
#include "platform/bundle/Bundle.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw::FileProviderSupport {

using platform::FileProviderError;

namespace {

// The mark is case-sensitive and tells pages made here from other page data: "o:500" reads as 500,
// while "500" and "O:5" read as 0.
constexpr std::string_view pagePrefix = "o:";

std::exception_ptr fileProviderError(FileProviderError::Code code) {
  return std::make_exception_ptr(FileProviderError::fileProvider(code));
}

std::exception_ptr cocoaError(FileProviderError::CocoaCode code,
                              std::optional<std::string> description = std::nullopt) {
  return std::make_exception_ptr(FileProviderError::cocoa(code, std::move(description)));
}

// A kind that returns has its own code; one that breaks, or that isn't listed, ends at the generic
// write error below, which keeps the description.
std::exception_ptr mapAPIError(const APIError& error) {
  using Kind = APIError::Kind;
  switch (error.kind()) {
    case Kind::folderMissing:
    case Kind::notFound:
      return fileProviderError(FileProviderError::noSuchItem);
    case Kind::rateLimited:
      return fileProviderError(FileProviderError::serverUnreachable);
    case Kind::server:
      if (error.status() >= 500) return fileProviderError(FileProviderError::serverUnreachable);
      break;
    case Kind::transport:
      if (error.retryable()) return fileProviderError(FileProviderError::serverUnreachable);
      break;
    case Kind::unauthorized:
    case Kind::deviceRevoked:
    case Kind::notSignedIn:
      return fileProviderError(FileProviderError::notAuthenticated);
    case Kind::nameConflict:
      return fileProviderError(FileProviderError::filenameCollision);
    case Kind::quotaExceeded:
      return fileProviderError(FileProviderError::insufficientQuota);
    case Kind::cancelled:
      return cocoaError(FileProviderError::userCancelled);
    case Kind::badRequest:
    case Kind::versionConflict:
    case Kind::transferLimitReached:
    case Kind::partsMissing:
    case Kind::decoding:
    case Kind::forbidden:
    case Kind::expired:
      break;
  }
  const std::string& description = error.errorDescription();
  return cocoaError(FileProviderError::fileWriteUnknown,
                    description.empty() ? "Error" : description);
}

}  // namespace

std::string domainDisplayName() { return domainDisplayName(platform::Bundle::main()); }

std::string domainDisplayName(const platform::Bundle& mainBundle) {
  auto flavour = TWConfiguration::bundleFlavour(mainBundle.identifier());
  // An empty flavour has to leave here too, or the name would end in an empty pair of brackets.
  if (!flavour || flavour->empty()) return "Tarnwell";
  // Flavours are ASCII words ("staging", "debug").
  if ((*flavour)[0] >= 'a' && (*flavour)[0] <= 'z')
    (*flavour)[0] = static_cast<char>((*flavour)[0] - 'a' + 'A');
  return "Tarnwell (" + *flavour + ")";
}

platform::FileProviderDomain makeDomain() {
  return {std::string(domainIdentifier), domainDisplayName(), false, true};
}

bool needsSystemSettingsApproval(bool locationEnabled, std::optional<bool> userEnabled) {
  // An empty optional compares unequal to false, so a user setting that isn't known doesn't ask
  // for approval.
  return locationEnabled && userEnabled == false;
}

bool isExcludedName(std::string_view name) { return Naming::isIgnored(name); }

platform::FileProviderPage page(std::int64_t offset) {
  return bytesOf(std::string(pagePrefix) + std::to_string(offset));
}

std::int64_t offset(const platform::FileProviderPage& page) {
  const std::string_view text = textOf(page);
  if (!text.starts_with(pagePrefix)) return 0;
  const auto value = parseDecimal(text.substr(pagePrefix.size()));
  // "o:-5" parses but isn't above 0, and a number beyond 64 bits doesn't parse; both end at 0.
  return value && *value > 0 ? *value : 0;
}

bool isInitialPage(const platform::FileProviderPage& page) { return offset(page) == 0; }

platform::FileProviderSyncAnchor anchor(std::int64_t seq) { return bytesOf(std::to_string(seq)); }

std::int64_t seq(const platform::FileProviderSyncAnchor& anchor) {
  return parseDecimal(textOf(anchor)).value_or(0);
}

std::int64_t journalBound(const std::vector<IndexItem>& changed, std::int64_t since,
                          std::int64_t limit) {
  // Fewer rows than the limit means that no further rows wait, so the journal can be taken to its
  // end. A full batch may have rows behind it, and journal entries past its last row belong to a
  // later batch.
  if (static_cast<std::int64_t>(changed.size()) < limit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // Reached only with a limit of zero or less; back() on an empty vector would be undefined.
  if (changed.empty()) return since;
  return changed.back().seq;
}

ChangeSet changeSet(const std::vector<IndexItem>& changed,
                    const std::vector<LocalIndex::JournalEntry>& journal, std::int64_t since,
                    std::string_view rootId, const std::optional<std::string>& folderId,
                    std::int64_t limit) {
  std::vector<IndexItem> updated;
  std::set<std::string> deleted;
  for (const auto& item : changed) {
    if (item.id == rootId) continue;
    // An item that now lives elsewhere is skipped here; its departure from this folder is reported
    // through its journal entry.
    if (folderId && item.parentId != folderId) continue;
    if (item.isDeleted()) {
      deleted.insert(item.id);
    } else {
      updated.push_back(item);
    }
  }
  std::set<std::string> updatedIds;
  for (const auto& item : updated) updatedIds.insert(item.id);

  for (const auto& entry : journal) {
    if (entry.itemId == rootId) continue;
    // The check of folderId comes first because two empty optionals compare equal: without it, an
    // entry that has no old parent would match an absent folder.
    const bool leftFolder = folderId && entry.oldParentId == folderId;
    switch (entry.kind) {
      case LocalIndex::JournalKind::purged:
        if (!folderId || leftFolder) deleted.insert(entry.itemId);
        break;
      case LocalIndex::JournalKind::movedOut:
        // An item that left and came back is among the updated rows and stays an update.
        if (leftFolder && !updatedIds.contains(entry.itemId)) deleted.insert(entry.itemId);
        break;
    }
  }
  // Deletion wins, so no id is in both lists.
  std::erase_if(updated, [&](const IndexItem& item) { return deleted.contains(item.id); });

  const bool filled = static_cast<std::int64_t>(changed.size()) >= limit;
  std::int64_t newSeq = since;
  if (!changed.empty()) newSeq = std::max(newSeq, changed.back().seq);
  // A cut batch ignores the journal's last number: rows up to 1010 and an entry at 2000 give 1010,
  // so the rows in between aren't skipped.
  if (!filled && !journal.empty()) newSeq = std::max(newSeq, journal.back().seq);
  return {std::move(updated), std::vector<std::string>(deleted.begin(), deleted.end()), newSeq,
          filled};
}

ChangeSet readChangeSet(LocalIndex& index, std::int64_t since, std::string_view rootId,
                        const std::optional<std::string>& folderId, std::int64_t limit) {
  const std::vector<IndexItem> changed = index.itemsChangedAfter(since, limit);
  // All three calls need the same limit, since a full batch is recognised by comparing the row
  // count with it.
  const auto journal = index.journalEntries(since, journalBound(changed, since, limit));
  return changeSet(changed, journal, since, rootId, folderId, limit);
}

std::exception_ptr map(std::exception_ptr error) {
  // Rethrowing a null pointer is undefined, so null leaves before the try.
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError&) {
    return error;
  } catch (const CancellationError&) {
    return cocoaError(FileProviderError::userCancelled);
  } catch (const UploadWaiter::Failure& failure) {
    if (failure.apiError()) return mapAPIError(*failure.apiError());
    return cocoaError(FileProviderError::fileWriteUnknown, failure.message());
  } catch (const APIError& apiError) {
    return mapAPIError(apiError);
  } catch (...) {
    return error;
  }
}

}  // namespace tw::FileProviderSupport
