// The facade's import of local files and folders into a cloud folder, and its staged copies.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/foundation/BestEffort.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/Log.h"
#include "core/foundation/Naming.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "core/index/LocalIndex.h"
#include "core/service/TarnwellService.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"
#include "core/transfer/UploadSource.h"
#include "crypto/ChunkCrypto.h"
#include "platform/bookmarks/BookmarkProvider.h"

namespace tw {

namespace {

namespace fs = std::filesystem;

const Logger& importLog() {
  static const Logger log("Import");
  return log;
}

// The name the user sees for the entry, also when the path ends in a separator.
std::string lastComponent(const fs::path& entry) {
  return (entry.has_filename() ? entry : entry.parent_path()).filename().string();
}

// Links, pipes, sockets and devices are never imported: a link could lead anywhere, and reading
// a pipe or a device may never end.
bool isSkippedKind(fs::file_type type) {
  switch (type) {
    case fs::file_type::symlink:
    case fs::file_type::fifo:
    case fs::file_type::socket:
    case fs::file_type::block:
    case fs::file_type::character:
      return true;
    default:
      return false;
  }
}

// The directory's entries, hidden ones included, in code-point order of their NFC names
// (case-sensitive), so that every run walks a folder the same way whatever the file system
// lists first. Names with the same NFC form keep a fixed order by their bytes.
std::vector<fs::path> sortedEntries(const fs::path& directory) {
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const auto& entry : fs::directory_iterator(directory)) {
    keyed.emplace_back(Text::nfc(entry.path().filename().string()), entry.path());
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<fs::path> entries;
  entries.reserve(keyed.size());
  for (auto& [key, path] : keyed) entries.push_back(std::move(path));
  return entries;
}

[[noreturn]] void throwCopyError(const fs::path& file, const char* what, int error) {
  throw fs::filesystem_error(std::string("Could not copy the file for upload: ") + what, file,
                             std::error_code(error, std::generic_category()));
}


}  // namespace

ImportError::ImportError()
    : Error(
          "This folder no longer exists in your cloud (it was deleted or moved to the Trash "
          "elsewhere). Go back to My Files and try again.") {}

ImportError ImportError::destinationMissing() { return ImportError(); }

fs::path stageImportCopy(const fs::path& file) {
  // A pipe put in the file's place is refused rather than waited on.
  std::error_code opened;
  const FileDescriptor source = openRegularFile(file, O_NOFOLLOW, opened);
  if (opened) {
    throwCopyError(file,
                   opened == std::errc::invalid_argument ? "not a regular file"
                                                         : "cannot open the file",
                   opened.value());
  }

  const auto extension = Naming::pathExtension(file.string());
  fs::path staged = SharedContainer::importStaging() /
                    (extension ? randomUUIDString() + "." + *extension : randomUUIDString());
  const FileDescriptor copy(
      ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!copy.valid()) throwCopyError(file, "cannot create the staged copy", errno);
  try {
    // open applied the umask; the copy holds plaintext and gets exactly 0600.
    if (::fchmod(copy.get(), 0600) != 0)
      throwCopyError(file, "cannot protect the staged copy", errno);
    if (const auto error = copyContents(source.get(), copy.get())) {
      throwCopyError(file, "reading or writing failed", error.value());
    }
    // The upload row that will point at the copy is committed to disk: so is the copy, or a
    // crash could leave a row that uploads a truncated file as if it were the user's.
    if (::fsync(copy.get()) != 0) throwCopyError(file, "cannot write the staged copy", errno);
  } catch (...) {
    ::unlink(staged.c_str());
    throw;
  }
  return staged;
}

ImportSummary TarnwellService::importItems(const std::vector<fs::path>& items,
                                           const std::string& folderId,
                                           const TransferOrigin& origin,
                                           std::stop_token stop) const {
  ImportSummary summary;
  try {
    refreshFolder(folderId, stop);
  } catch (const APIError& error) {
    if (error.kind() != APIError::Kind::notFound) throw;
    bestEffort(importLog(), "marking the vanished import folder deleted",
               [&] { index_->markDeleted(folderId, clock_->now()); });
    throw ImportError::destinationMissing();
  }
  for (const auto& item : items) {
    // The user handed over these items; what lies below them comes with that access.
    const bool granted = bookmarks_->startAccessing(item);
    try {
      importEntry(item, folderId, origin, summary, stop);
    } catch (...) {
      if (granted) bookmarks_->stopAccessing(item);
      throw;
    }
    if (granted) bookmarks_->stopAccessing(item);
  }
  return summary;
}

void TarnwellService::importEntry(const fs::path& entry, const std::string& folderId,
                                  const TransferOrigin& origin, ImportSummary& summary,
                                  std::stop_token stop) const {
  if (stop.stop_requested()) throw CancellationError();
  const std::string name = lastComponent(entry);
  if (Naming::isIgnored(name)) {
    summary.skipped.push_back(name);
    return;
  }
  // The entry itself, never what a link points to. A vanished entry goes on as a file, so that
  // its copy reports what happened to it.
  const fs::file_type type = fs::symlink_status(entry).type();
  if (isSkippedKind(type)) {
    summary.skipped.push_back(name);
    return;
  }

  if (type == fs::file_type::directory) {
    const auto ensured = ensureFolder(name, folderId, stop);
    const std::string& cloudFolder = ensured.first.id;
    if (ensured.second) {
      // Without it the walk still works, only with less known about what is already there.
      bestEffort(importLog(), "refreshing a reused folder",
                 [&] { refreshFolder(cloudFolder, stop); });
    }
    ++summary.folders;
    for (const auto& child : sortedEntries(entry)) {
      importEntry(child, cloudFolder, origin, summary, stop);
    }
    return;
  }

  if (isAlreadyUploaded(entry, name, folderId)) {
    ++summary.alreadyUploaded;
    return;
  }
  const fs::path staged = stageImportCopy(entry);
  const UploadJob job(UploadRequest{
      .sourcePath = staged.string(),
      .deleteSourceWhenDone = true,
      .folderId = folderId,
      .name = name,
      .mime = Naming::mimeType(name),
      .mtime = std::nullopt,
      .fileId = std::nullopt,
      .baseVersion = std::nullopt,
      .clientFileId = randomUUIDString(),
      .origin = origin,
      .requiresUnmetered = false,
  });
  try {
    queue_->enqueueUpload(job, randomUUIDString());
  } catch (...) {
    bestEffort(importLog(), "removing a staged copy the queue refused",
               [&] { fs::remove(staged); });
    throw;
  }
  ++summary.files;
}

std::pair<IndexItem, bool> TarnwellService::ensureFolder(const std::string& named,
                                                         const std::string& parentId,
                                                         std::stop_token stop) const {
  const std::string name = Naming::sanitized(named);
  refreshFolder(parentId, stop);
  if (auto existing = index_->child(parentId, name); existing && existing->isFolder) {
    return {std::move(*existing), true};
  }
  return {createFolder(name, parentId, randomUUIDString(), stop), false};
}

bool TarnwellService::isAlreadyUploaded(const fs::path& file, const std::string& named,
                                        const std::string& folderId) const {
  bool same = false;
  bestEffort(importLog(), "comparing a local file with the cloud folder", [&] {
    const auto child = index_->child(folderId, Naming::sanitized(named));
    if (!child || child->isFolder || !child->sha256) return;
    // The size first, so that a file of another size is never read.
    const auto stat = LocalStat::of(file);
    if (!stat || stat->size != child->size) return;
    same = Hex::encode(ChunkCrypto::sha256OfFile(file, UploadSource::kHashBufferSize).hash) ==
           *child->sha256;
  });
  return same;
}

}  // namespace tw
