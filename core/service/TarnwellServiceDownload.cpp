// The facade's downloads: one file decrypted to a path, a copy put in a place the user chose,
// and a preview copy in the container's "tmp-plain".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/foundation/FileSystem.h"
#include "core/foundation/Naming.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/service/TarnwellService.h"
#include "core/sharing/Quarantine.h"
#include "core/transfer/DownloadPipeline.h"
#include "core/transfer/DownloadPlacement.h"
#include "core/transfer/PartialDownloadFile.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/ChunkDecryptor.h"
#include "crypto/DropCrypto.h"
#include "crypto/TWCrypto.h"

namespace tw {

namespace {

namespace fs = std::filesystem;
using Kind = APIError::Kind;

constexpr std::int64_t kChunkSize = TWCrypto::effectiveChunkSize;

// Temporary names of downloads and copies carry the UUID in its upper-case form.
std::string upperCaseUUID() {
  std::string text = randomUUIDString();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Moves `from` to the new name `to`; across file systems a copy, flushed to the disk before
// the original goes.
void moveOrCopy(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) {
    throw std::system_error(errno, std::generic_category(), "Could not move the downloaded file");
  }
  fs::copy_file(from, to);
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool flushed = fd >= 0 && ::fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!flushed) {
    throw std::system_error(error, std::generic_category(), "Could not flush the copied file");
  }
  removeQuietly(from);
}

}  // namespace

IndexItem TarnwellService::download(const std::string& fileId, const fs::path& destination,
                                    const DownloadProgress& progress, std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  const RemoteFile file = api_->file(fileId, stop);
  // A record older than the index's is refused before it replaces the index's item.
  const auto known = DownloadPipeline::knownVersion(*index_, fileId);
  DownloadPipeline::refuseRollback(known, file.version);
  IndexItem item = index_->apply(file, mk);
  const auto meta = item.fileMeta();
  if (!meta) throw APIError::decoding("missing metadata");

  // Checked as it arrives: nothing on disk is made for information that describes no file or
  // a version older than the record's (which is at least the index's).
  DownloadInfo info = api_->downloadInfo(fileId, stop);
  DownloadPipeline::refuseRollback(file.version, info.version);
  const std::int64_t chunkCount = info.chunkCount;
  DownloadPipeline::validate(chunkCount, info.encryptedSize, /*allowNoChunks=*/true);
  const SecretBytes fk = mk.unwrapFileKey(info.wrappedFileKey.value_or(file.wrappedFileKey));

  if (const std::error_code error = createDirectories(destination.parent_path())) {
    throw fs::filesystem_error("Could not create the download's folder", destination.parent_path(),
                               error);
  }
  const fs::path temporary = PartialDownloadFile::pathFor(destination, upperCaseUUID());
  try {
    {
      PartialDownloadFile partial(temporary);
      ChunkDecryptor decryptor(fk, chunkCount);
      // One chunk at a time: received into this buffer, decrypted there in place, hashed while
      // it is written out.
      ByteBuffer chunk;
      std::int64_t written = 0;
      for (std::int64_t i = 0; i < chunkCount; ++i) {
        if (stop.stop_requested()) throw CancellationError();
        const ByteRange range =
            ChunkCrypto::encryptedRange(i, chunkCount, info.encryptedSize, kChunkSize);
        try {
          api_->getRange(info.url, range, chunk, stop);
        } catch (const APIError& error) {
          if (error.kind() != Kind::forbidden && error.kind() != Kind::expired) throw;
          // The pre-signed URL is no longer valid: a fresh one serves this and every later chunk.
          DownloadInfo fresh = api_->downloadInfo(fileId, stop);
          DownloadPipeline::validate(chunkCount, fresh.encryptedSize);
          info.url = std::move(fresh.url);
          info.encryptedSize = fresh.encryptedSize;
          api_->getRange(info.url, range, chunk, stop);
        }
        const ByteView plain =
            decryptor.decryptInPlace(i, chunk, [&](ByteView bytes) { partial.append(bytes); });
        written += static_cast<std::int64_t>(plain.size());
        if (progress) progress(written, meta->size);
      }
      partial.finish();
      decryptor.finish(meta->sha256);
      if (meta->mtime) {
        if (const auto date = TWJSON::parseDate(*meta->mtime)) partial.setModificationDate(*date);
      }
    }
    DownloadPlacement::giveUserModeOutsideContainer(temporary, destination,
                                                    TWIdentifiers::appGroup);
    DownloadPlacement::replace(temporary, destination);
  } catch (...) {
    removeQuietly(temporary);
    throw;
  }
  return item;
}

IndexItem TarnwellService::downloadToChosenLocation(const std::string& fileId,
                                                    const fs::path& destination,
                                                    std::stop_token stop) const {
  const fs::path work = SharedContainer::plaintextTemp() / upperCaseUUID();
  try {
    const IndexItem item = download(fileId, work / "download", nullptr, stop);
    // The verified file goes beside the destination under a hidden name first, so that the
    // destination holds the old contents or the new, never nothing.
    const fs::path beside = PartialDownloadFile::pathFor(destination, upperCaseUUID());
    try {
      moveOrCopy(work / "download", beside);
      DownloadPlacement::giveUserModeOutsideContainer(beside, destination, TWIdentifiers::appGroup);
      if (item.blobId && DropCrypto::isReceivedBlob(*item.blobId)) {
        Quarantine::mark(beside, *clock_);
      }
      DownloadPlacement::replace(beside, destination);
    } catch (...) {
      removeQuietly(beside);
      throw;
    }
    removeQuietly(work);
    return item;
  } catch (...) {
    removeQuietly(work);
    throw;
  }
}

fs::path TarnwellService::downloadForPreview(const IndexItem& item, std::stop_token stop) const {
  const fs::path work = SharedContainer::plaintextTemp() / upperCaseUUID();
  // The name rule turns "", "." and ".." into a name, so the preview stays inside `work`.
  const fs::path file = work / Naming::sanitized(item.name);
  try {
    download(item.id, file, nullptr, stop);
  } catch (...) {
    removeQuietly(work);
    throw;
  }
  return file;
}

}  // namespace tw
