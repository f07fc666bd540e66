// The requests of the File Provider extension that read the drive or remove from it: item
// metadata, contents, thumbnails, deletion and enumerator creation.

#include <system_error>
#include <utility>

#include "core/fileprovider/FileProviderEnumerator.h"
#include "core/fileprovider/FileProviderItem.h"
#include "core/fileprovider/TarnwellFileProviderExtension.h"
#include "core/foundation/FileSystem.h"
#include "core/sharing/Quarantine.h"
#include "crypto/DropCrypto.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw {

namespace fs = std::filesystem;
using platform::FileProviderError;
using platform::FileProviderItemRef;
using platform::FileProviderProgress;

namespace {

std::exception_ptr fileProviderError(FileProviderError::Code code) {
  return std::make_exception_ptr(FileProviderError::fileProvider(code));
}

bool isFileProviderError(const std::exception_ptr& error, FileProviderError::Code code) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& e) {
    return e.domain() == FileProviderError::fileProviderDomain && e.code() == code;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<FileProviderProgress> TarnwellFileProviderExtension::item(
    const platform::FileProviderItemIdentifier& identifier, ItemCompletion completion) {
  // The system asks for these containers' items, which no server id stands for.
  if (identifier == platform::FileProviderContainer::trash ||
      identifier == platform::FileProviderContainer::workingSet) {
    completion(nullptr, fileProviderError(FileProviderError::noSuchItem));
    return std::make_shared<FileProviderProgress>();
  }
  return run<FileProviderItemRef>(
      std::make_shared<FileProviderProgress>(1),
      [this, identifier](std::stop_token stop) -> FileProviderItemRef {
        const Context context = this->context();
        IndexItem found = lookup(identifier, *context.service, context.rootId, stop);
        return std::make_shared<FileProviderItem>(std::move(found), context.rootId);
      },
      [completion = std::move(completion)](std::optional<FileProviderItemRef> item,
                                           std::exception_ptr error) {
        completion(item ? *item : nullptr, error);
      });
}

std::shared_ptr<FileProviderProgress> TarnwellFileProviderExtension::fetchContents(
    const platform::FileProviderItemIdentifier& identifier,
    const std::optional<platform::FileProviderItemVersion>&, FetchContentsCompletion completion) {
  // Whatever version is asked for, the server's current one is fetched.
  auto progress = std::make_shared<FileProviderProgress>(100);
  launch(progress,
         [this, identifier, progress, completion = std::move(completion)](std::stop_token stop) {
           std::optional<fs::path> directory;
           std::optional<fs::path> destination;
           FileProviderItemRef answer;
           std::exception_ptr error;
           try {
             directory = fetchRoot() / requestDirectoryName("fp-fetch-");
             const Context context = this->context();
             const std::string id = FileProviderItem::serverId(identifier, context.rootId);
             if (const auto failure = createDirectories(*directory)) {
               throw std::system_error(failure, "cannot create the fetch directory");
             }
             destination = *directory / "content";
             IndexItem fetched = context.service->download(
                 id, *destination,
                 [progress](std::int64_t done, std::int64_t total) {
                   progress->setCompletedUnitCount(
                       total > 0 ? static_cast<std::int64_t>(static_cast<double>(done) /
                                                             static_cast<double>(total) * 100)
                                 : 0);
                 },
                 stop);
             if (fetched.blobId && DropCrypto::isReceivedBlob(*fetched.blobId)) {
               Quarantine::mark(*destination);
             }
             answer = std::make_shared<FileProviderItem>(std::move(fetched), context.rootId);
           } catch (...) {
             error = FileProviderSupport::map(std::current_exception());
           }
           if (error) {
             // The directory goes with whatever partial file the download left in it.
             removeStaged(directory);
             completion(std::nullopt, nullptr, error);
             return;
           }
           // The directory stays: the system takes the file, and a later preparation sweeps it.
           progress->setCompletedUnitCount(100);
           completion(destination, std::move(answer), nullptr);
         });
  return progress;
}

std::shared_ptr<FileProviderProgress> TarnwellFileProviderExtension::fetchThumbnails(
    const std::vector<platform::FileProviderItemIdentifier>& identifiers, Size,
    PerThumbnailCompletion perThumbnailCompletion, ThumbnailsCompletion completion) {
  // The requested size is the system's wish; the stored thumbnail is the one there is.
  auto progress =
      std::make_shared<FileProviderProgress>(static_cast<std::int64_t>(identifiers.size()));
  launch(progress, [this, identifiers, progress, perItem = std::move(perThumbnailCompletion),
                    completion = std::move(completion)](std::stop_token stop) {
    std::optional<Context> context;
    try {
      context = this->context();
    } catch (...) {
      completion(FileProviderSupport::map(std::current_exception()));
      return;
    }
    // One after the other: the system asks for a screenful, the server is asked once per item.
    for (const auto& identifier : identifiers) {
      if (stop.stop_requested()) break;
      const auto row =
          context->service->index()->item(FileProviderItem::serverId(identifier, context->rootId));
      std::optional<Bytes> image;
      if (row && !row->isFolder && row->hasThumbnail) {
        image = context->service->thumbnail(*row, stop);
      }
      perItem(identifier, std::move(image), nullptr);
      progress->addCompletedUnitCount(1);
    }
    completion(stop.stop_requested() ? std::make_exception_ptr(FileProviderError::cocoa(
                                           FileProviderError::userCancelled))
                                     : nullptr);
  });
  return progress;
}

std::shared_ptr<FileProviderProgress> TarnwellFileProviderExtension::deleteItem(
    const platform::FileProviderItemIdentifier& identifier,
    const platform::FileProviderItemVersion&, platform::FileProviderDeleteItemOptions options,
    DeleteItemCompletion completion) {
  const bool recursive = (options & platform::FileProviderDeleteItemOption::recursive) != 0;
  return run<bool>(
      std::make_shared<FileProviderProgress>(1),
      [this, identifier, recursive](std::stop_token stop) {
        const Context context = this->context();
        const IndexItem found = lookup(identifier, *context.service, context.rootId, stop);
        if (found.isDeleted()) return true;
        if (found.isFolder && !recursive &&
            !context.service->index()->children(found.id, /*includeDeleted=*/false).empty()) {
          throw FileProviderError::fileProvider(FileProviderError::directoryNotEmpty);
        }
        // Into the server's trash, where it can be restored; nothing is deleted for good here.
        context.service->trash(found, stop);
        return true;
      },
      [completion = std::move(completion)](std::optional<bool>, std::exception_ptr error) {
        // An item the server no longer knows is as deleted as it gets.
        completion(isFileProviderError(error, FileProviderError::noSuchItem) ? nullptr : error);
      });
}

std::shared_ptr<platform::FileProviderEnumerator> TarnwellFileProviderExtension::enumerator(
    const platform::FileProviderItemIdentifier& containerIdentifier) {
  // Listing needs the session only: a device still waiting for its key gets an enumerator.
  if (!service_ || !credentials_->session()) {
    throw FileProviderError::fileProvider(FileProviderError::notAuthenticated);
  }
  return std::make_shared<FileProviderEnumerator>(containerIdentifier, service_, credentials_,
                                                  FileProviderSupport::pageSize, changeLimit);
}

}  // namespace tw
