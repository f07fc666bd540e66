#include "core/transfer/DownloadPipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/TWJSON.h"
#include "core/transfer/DownloadPlacement.h"
#include "core/transfer/PartialDownloadFile.h"
#include "core/transfer/TransferQueueErrors.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/ChunkDecryptor.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {

namespace {

using Kind = APIError::Kind;

constexpr std::int64_t kChunkSize = TWCrypto::effectiveChunkSize;

// The components of `path` below `base`, both absolute and spelled alike; absent when `path` is
// not below it.
std::optional<std::vector<std::string>> namesBelow(const std::filesystem::path& base,
                                                   const std::filesystem::path& path) {
  auto it = path.begin();
  for (const auto& component : base) {
    if (component.empty()) continue;  // the trailing "/" of a base spelled with one
    if (it == path.end() || *it != component) return std::nullopt;
    ++it;
  }
  std::vector<std::string> names;
  for (; it != path.end(); ++it) names.push_back(it->string());
  return names;
}

// The open directory the destination goes into, its missing parents made. Inside the directory
// the job's origin must stay in, every parent is opened from there without following a link, so
// that a link put in place of a folder after the job was queued leads nowhere; anything in the
// way fails the job for good.
FileDescriptor openDestinationDirectory(const DownloadJob& job, const TransferJobContext& context) {
  const std::filesystem::path parent = std::filesystem::path(job.destinationPath).parent_path();
  if (const auto inside = context.containment(job.origin)) {
    const auto names = namesBelow(*inside, parent);
    const FileDescriptor base(::open(inside->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code error;
    FileDescriptor directory;
    if (names && base.valid()) directory = openDirectoryBelow(base.get(), *names, true, error);
    if (!directory.valid()) {
      throw TransferPermanentFailure(job.destinationPath + " is outside its sync folder");
    }
    return directory;
  }
  std::filesystem::create_directories(parent);
  FileDescriptor directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    throw std::system_error(errno, std::generic_category(), "Could not open the folder");
  }
  return directory;
}

}  // namespace

DownloadPipeline::DownloadPipeline(PipelineServices services)
    : services_(std::move(services).withDefaults()) {}

void DownloadPipeline::validate(std::int64_t chunkCount, std::int64_t encryptedSize,
                                bool allowNoChunks) {
  if (allowNoChunks && chunkCount == 0) return;
  constexpr std::int64_t stride = TWCrypto::effectiveEncChunkSize;
  // Chunk i starts at i * stride; the last one must start before the object ends.
  const auto lastStart = chunkCount < 1 ? std::nullopt : checkedMultiply(chunkCount - 1, stride);
  if (!lastStart || *lastStart >= encryptedSize) {
    throw APIError::decoding("DownloadInfo: chunk count " + std::to_string(chunkCount) +
                             " and encrypted size " + std::to_string(encryptedSize) +
                             " describe no chunked file");
  }
}

std::optional<std::int64_t> DownloadPipeline::knownVersion(LocalIndex& index,
                                                           const std::string& fileId) {
  const auto item = index.item(fileId);
  if (!item || item->isFolder) return std::nullopt;
  return item->version;
}

void DownloadPipeline::refuseRollback(std::optional<std::int64_t> known,
                                      std::optional<std::int64_t> offered) {
  if (known && offered && *offered < *known) {
    throw TWCryptoError::hashMismatch("version " + std::to_string(*known),
                                      "version " + std::to_string(*offered));
  }
}

DownloadResult DownloadPipeline::download(DownloadJob& job, TransferRecord& record,
                                          const TransferJobContext& context) {
  const std::stop_token stop = context.stopToken();
  const auto mk = services_.masterKey();
  if (!mk) throw APIError::notSignedIn();
  DownloadPlacement::validateDestination(job.destinationPath);
  APIClient& api = *services_.api;

  // Record, metadata and keys.
  RemoteFile file;
  try {
    file = api.file(job.fileId, stop);
  } catch (const APIError& error) {
    if (error.kind() == Kind::notFound) throw TransferDropReason("File no longer exists");
    throw;
  }
  if (file.deletedAt) throw TransferDropReason("File was deleted");
  const auto known = knownVersion(*services_.index, job.fileId);
  refuseRollback(known, file.version);
  const auto meta = mk->openMeta(file.metaEnc).fileMeta();
  if (!meta) throw APIError::decoding("not a file");

  DownloadInfo info = api.downloadInfo(job.fileId, stop);
  refuseRollback(known, info.version);
  if (info.version && *info.version != file.version) throw TransferRetryLater(kVersionRetryDelay);
  const std::int64_t chunkCount = info.chunkCount;
  validate(chunkCount, info.encryptedSize);
  const SecretBytes fk = mk->unwrapFileKey(info.wrappedFileKey.value_or(file.wrappedFileKey));
  record.total = meta->size;

  // Partial file and resume point.
  const std::filesystem::path destination = job.destinationPath;
  const FileDescriptor directory = openDestinationDirectory(job, context);
  // A name the folder cannot hold fails for good, before any byte is fetched and without a
  // partial file (one left by an earlier attempt goes).
  const auto tooLong =
      DownloadPlacement::nameTooLong(directory.get(), destination.filename().string());
  std::filesystem::path temporary;
  if (job.version && *job.version == file.version && job.tempPath && !tooLong) {
    temporary = *job.tempPath;
  } else {
    if (job.tempPath) {
      // Always beside the destination.
      ::unlinkat(directory.get(), std::filesystem::path(*job.tempPath).filename().c_str(), 0);
      job.tempPath.reset();
    }
    if (tooLong) {
      context.saveJob(job, record);
      throw TransferPermanentFailure(*tooLong);
    }
    temporary = PartialDownloadFile::pathFor(destination, record.id);
  }
  job.tempPath = temporary.string();
  job.version = file.version;
  context.saveJob(job, record);

  ChunkDecryptor decryptor(fk, chunkCount);
  PartialDownloadFile partial(temporary, directory.get());
  const std::int64_t first = partial.resume(decryptor, kChunkSize);
  std::int64_t progress = first * kChunkSize;

  // Chunks, in order. Each one is received into this buffer, decrypted there in place, hashed
  // and written from it: the job holds one chunk and allocates it once.
  ByteBuffer chunk;
  for (std::int64_t i = first; i < chunkCount; ++i) {
    context.throwIfCancelled();
    const ByteRange range =
        ChunkCrypto::encryptedRange(i, chunkCount, info.encryptedSize, kChunkSize);
    try {
      services_.transport->get(info.url, range, chunk, stop);
    } catch (const APIError& error) {
      if (!(error.kind() == Kind::forbidden || error.kind() == Kind::expired ||
            error.kind() == Kind::unauthorized)) {
        throw;
      }
      // The pre-signed URL expired: a fresh one serves this and every later chunk.
      DownloadInfo fresh = api.downloadInfo(job.fileId, stop);
      validate(chunkCount, fresh.encryptedSize);
      info.url = std::move(fresh.url);
      info.encryptedSize = fresh.encryptedSize;
      services_.transport->get(info.url, range, chunk, stop);
    }
    const ByteView plain =
        decryptor.decryptInPlace(i, chunk, [&](ByteView bytes) { partial.append(bytes); });
    progress += static_cast<std::int64_t>(plain.size());
    context.reportProgress(record, progress, record.total);
  }

  // Whole-file check.
  partial.finish();
  try {
    decryptor.finish(meta->sha256);
  } catch (...) {
    ::unlinkat(directory.get(), temporary.filename().c_str(), 0);
    job.tempPath.reset();
    context.saveJob(job, record);
    throw;
  }
  if (meta->mtime) {
    if (const auto date = TWJSON::parseDate(*meta->mtime)) partial.setModificationDate(*date);
  }

  // Placing.
  // In a place the user chose, the complete and verified file gets the mode of any new file.
  DownloadPlacement::giveUserModeOutsideContainer(directory.get(), temporary.filename().c_str(),
                                                  destination, api.configuration().appGroup);
  context.beforePlacing(job, file, temporary);
  const auto movedAside =
      DownloadPlacement::place({temporary, destination, job.guardLocal, job.collision, meta->sha256,
                                services_.deviceName, services_.clock->now(), directory.get()});
  LocalStat stat;
  if (const auto placed = LocalStat::at(directory.get(), destination.filename().c_str())) {
    stat = *placed;
  } else {
    stat = LocalStat{meta->size, services_.clock->now().secondsSince1970, 0, false};
  }
  context.reportOwnWrite(destination.string(), stat);
  return DownloadResult{file, stat, movedAside};
}

}  // namespace tw
