// The requests of the File Provider extension that write to the drive: creating items and
// modifying them (rename, move, trash and restore, new contents).

#include <utility>

#include "core/fileprovider/FileProviderItem.h"
#include "core/fileprovider/TarnwellFileProviderExtension.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/Naming.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "crypto/B64.h"
#include "crypto/ChunkCrypto.h"

namespace tw {

namespace fs = std::filesystem;
using platform::FileProviderError;
using platform::FileProviderItemRef;
using platform::FileProviderProgress;
using platform::UTType;
namespace Field = platform::FileProviderItemField;

namespace {

constexpr std::int64_t kHashBufferSize = 4 * 1024 * 1024;

// An answer given before any work, with the progress the system gets for it.
std::shared_ptr<FileProviderProgress> answerAtOnce(
    const platform::FileProviderReplicatedExtension::ChangeItemCompletion& completion,
    std::exception_ptr error) {
  completion(nullptr, 0, false, std::move(error));
  return std::make_shared<FileProviderProgress>();
}

// The file's SHA-256 is `sha256` (lower-case hex). A file that cannot be read differs.
bool hasContents(const fs::path& file, const std::string& sha256, const Logger& logger,
                 std::stop_token stop) {
  bool same = false;
  bestEffort(logger, "hashing a created file", [&] {
    same = hexString(ChunkCrypto::sha256OfFile(file, kHashBufferSize, stop).hash) == sha256;
  });
  return same;
}

}  // namespace

std::optional<std::string> TarnwellFileProviderExtension::unsupportedItemReason(
    std::string_view name, const UTType& contentType, bool isFolder) {
  if (Naming::isIgnored(name)) {
    return "\u201C" + std::string(name) + "\u201D is a system or temporary file and isn't synced.";
  }
  if (contentType.conforms(UTType::symbolicLink()) || contentType.conforms(UTType::aliasFile())) {
    return "Links and aliases aren't synced.";
  }
  if (isFolder) return std::nullopt;
  if (contentType.conforms(UTType::directory())) {
    return "Packages and bundles (like \u201C" + std::string(name) +
           "\u201D) aren't synced; zip them first.";
  }
  return std::nullopt;
}

FileProviderError TarnwellFileProviderExtension::excludedFromSyncError(std::string text) {
  return FileProviderError::fileProvider(FileProviderError::excludedFromSync, std::move(text));
}

std::shared_ptr<FileProviderProgress> TarnwellFileProviderExtension::runChange(
    std::optional<fs::path> staged, std::function<ChangeResult(std::stop_token)> body,
    ChangeItemCompletion completion) {
  return run<ChangeResult>(
      std::make_shared<FileProviderProgress>(1),
      [staged = std::move(staged), body = std::move(body)](std::stop_token stop) {
        struct RemoveStaged {
          const std::optional<fs::path>& path;
          ~RemoveStaged() { removeStaged(path); }
        } removeOnExit{staged};
        return body(std::move(stop));
      },
      [completion = std::move(completion)](std::optional<ChangeResult> result,
                                           std::exception_ptr error) {
        if (!result) {
          completion(nullptr, 0, false, error);
          return;
        }
        completion(std::move(result->item), 0, result->shouldFetchContent, nullptr);
      });
}

// --- Creation ------------------------------------------------------------------------------------

std::shared_ptr<FileProviderProgress> TarnwellFileProviderExtension::createItem(
    const platform::FileProviderItemTemplate& itemTemplate, platform::FileProviderItemFields,
    const std::optional<fs::path>& contents, platform::FileProviderCreateItemOptions options,
    ChangeItemCompletion completion) {
  const UTType& contentType = itemTemplate.contentType ? *itemTemplate.contentType : UTType::data();
  const bool isFolder = contentType.conforms(UTType::folder());
  if (auto reason = unsupportedItemReason(itemTemplate.filename, contentType, isFolder)) {
    return answerAtOnce(completion,
                        std::make_exception_ptr(excludedFromSyncError(std::move(*reason))));
  }
  // The system may take its file away once this returns.
  std::optional<fs::path> staged;
  if (contents) {
    try {
      staged = stage(*contents);
    } catch (...) {
      return answerAtOnce(completion, FileProviderSupport::map(std::current_exception()));
    }
  }
  const bool mayAlreadyExist =
      (options & platform::FileProviderCreateItemOption::mayAlreadyExist) != 0;
  return runChange(
      staged,
      [this, itemTemplate, isFolder, mayAlreadyExist, staged](std::stop_token stop) {
        const Context context = this->context();
        IndexItem created =
            createdItem(itemTemplate, isFolder, mayAlreadyExist, staged, context, stop);
        return ChangeResult{std::make_shared<FileProviderItem>(std::move(created), context.rootId),
                            false};
      },
      std::move(completion));
}

IndexItem TarnwellFileProviderExtension::createdItem(
    const platform::FileProviderItemTemplate& itemTemplate, bool isFolder, bool mayAlreadyExist,
    const std::optional<fs::path>& staged, const Context& context, std::stop_token stop) {
  const TarnwellService& service = *context.service;
  const std::string parentId =
      FileProviderItem::serverId(itemTemplate.parentItemIdentifier, context.rootId);
  // A creation sent again (after a restore, say) finds what the first one made, under the same
  // name in any letter case.
  const std::optional<IndexItem> existing =
      mayAlreadyExist ? service.index()->child(parentId, itemTemplate.filename) : std::nullopt;

  if (isFolder) {
    if (existing && existing->isFolder) return *existing;
    return service.createFolder(itemTemplate.filename, parentId, randomUUIDString(), stop);
  }

  const fs::path source = staged ? *staged : emptyStagedFile();
  const bool updatesExisting = existing && !existing->isFolder;
  if (updatesExisting && existing->sha256 &&
      hasContents(source, *existing->sha256, logger_, stop)) {
    // Nothing to send. An empty file made above stays for the sweep of a later start.
    return *existing;
  }
  const UploadJob job(UploadRequest{
      .sourcePath = source.string(),
      .deleteSourceWhenDone = true,
      .folderId = parentId,
      .name = itemTemplate.filename,
      // The type comes from the name as the user gave it, before it is made safe.
      .mime = Naming::mimeType(itemTemplate.filename),
      .mtime = std::nullopt,
      .fileId = updatesExisting ? std::optional(existing->id) : std::nullopt,
      .baseVersion = updatesExisting ? std::optional(existing->version) : std::nullopt,
      .clientFileId = randomUUIDString(),
      .origin = TransferOrigin::fileProvider(),
      .requiresUnmetered = false});
  return upload(job, service, context.masterKey, stop);
}

// --- Modification --------------------------------------------------------------------------------

std::shared_ptr<FileProviderProgress> TarnwellFileProviderExtension::modifyItem(
    FileProviderItemRef item, const platform::FileProviderItemVersion& baseVersion,
    platform::FileProviderItemFields changedFields, const std::optional<fs::path>& contents,
    ChangeItemCompletion completion) {
  const std::optional<std::int64_t> baseServerVersion =
      FileProviderItem::serverVersion(baseVersion);
  std::optional<fs::path> staged;
  if ((changedFields & Field::contents) != 0 && contents) {
    try {
      staged = stage(*contents);
    } catch (...) {
      return answerAtOnce(completion, FileProviderSupport::map(std::current_exception()));
    }
  }
  return runChange(
      staged,
      [this, item = std::move(item), baseServerVersion, changedFields,
       staged](std::stop_token stop) {
        return modifiedItem(*item, baseServerVersion, changedFields, staged, stop);
      },
      std::move(completion));
}

TarnwellFileProviderExtension::ChangeResult TarnwellFileProviderExtension::modifiedItem(
    const platform::FileProviderItemProtocol& request, std::optional<std::int64_t> baseVersion,
    platform::FileProviderItemFields changedFields, const std::optional<fs::path>& staged,
    std::stop_token stop) {
  const Context context = this->context();
  const TarnwellService& service = *context.service;
  const auto answer = [&](IndexItem item, bool shouldFetchContent) {
    return ChangeResult{std::make_shared<FileProviderItem>(std::move(item), context.rootId),
                        shouldFetchContent};
  };
  const platform::FileProviderItemIdentifier identifier = request.itemIdentifier();
  IndexItem item = lookup(identifier, service, context.rootId, stop);

  const bool parentChanged = (changedFields & Field::parentItemIdentifier) != 0;
  const platform::FileProviderItemIdentifier parentIdentifier = request.parentItemIdentifier();
  if (parentChanged) {
    if (parentIdentifier == platform::FileProviderContainer::trash) {
      // Into the trash and nothing more: a rename or new contents sent with it are dropped.
      service.trash(item, stop);
      std::optional<IndexItem> trashed = service.index()->item(item.id);
      return answer(trashed ? std::move(*trashed) : std::move(item), false);
    }
    if (item.isDeleted()) {
      service.restore(item, stop);
      item = lookup(identifier, service, context.rootId, stop);
    }
  }

  if (parentChanged || (changedFields & Field::filename) != 0) {
    std::optional<std::string> newParentId =
        FileProviderItem::serverId(parentIdentifier, context.rootId);
    if (item.parentId && Text::canonicallyEqual(*item.parentId, *newParentId)) newParentId.reset();
    std::optional<std::string> newName = request.filename();
    if (Text::canonicallyEqual(*newName, item.name)) newName.reset();
    // Sent even with nothing left to change: the server's answer brings the row up to date.
    item = service.renameOrMove(item, newName, newParentId, stop);
  }

  if (!staged || item.isFolder) return answer(std::move(item), false);

  const UploadJob job(UploadRequest{.sourcePath = staged->string(),
                                    .deleteSourceWhenDone = true,
                                    .folderId = item.parentId.value_or(context.rootId),
                                    .name = item.name,
                                    .mime = item.mime,
                                    .mtime = std::nullopt,
                                    .fileId = item.id,
                                    // The version the user's edit was made against: a newer one on
                                    // the server makes the queue keep the edit as a conflict copy.
                                    .baseVersion = baseVersion.value_or(item.version),
                                    .clientFileId = randomUUIDString(),
                                    .origin = TransferOrigin::fileProvider(),
                                    .requiresUnmetered = false});
  IndexItem uploaded = upload(job, service, context.masterKey, stop);
  if (uploaded.id == item.id) return answer(std::move(uploaded), false);

  // The edit became a conflict copy, a new item of its own; the user's file is to show the
  // server's contents, so the system is asked to fetch them.
  bestEffort(logger_, "reading the edited file after a conflict copy",
             [&] { item = fetchRemote(item.id, service, stop); });
  return answer(std::move(item), true);
}

}  // namespace tw
