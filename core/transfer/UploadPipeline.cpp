/*
 * Takes an upload job from its source file to a file record on the server. An attempt opens or
 * resumes a multipart upload, sends the parts still missing and registers the result; when the
 * server already stores the blob, it only finds a key and creates the record. Refused
 * registrations go to settleConflict, which edits the job for another try, supplies a finished
 * record or lets the error stand. Progress is saved in the job along the way, because uploadId and
 * wrappedFileKey must survive together for a later attempt to resume.
 */
#include "core/transfer/UploadPipeline.h"

#include <algorithm>

#include "core/api/UploadBlobExists.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/Naming.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/transfer/ThumbnailUpload.h"
#include "core/transfer/TransferQueueErrors.h"
#include "core/transfer/UploadKeyRecovery.h"
#include "core/transfer/UploadSource.h"
#include "core/wire/FolderFileBodies.h"
#include "core/wire/UploadBodies.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/FileChunkReader.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {

namespace {

using Kind = APIError::Kind;

const Logger logger("UploadPipeline");

bool isKind(const APIError& error, std::initializer_list<Kind> kinds) {
  return std::find(kinds.begin(), kinds.end(), error.kind()) != kinds.end();
}

std::string folderGoneText(bool trashed) {
  return trashed ? "is in the Trash" : "no longer exists";
}

}  // namespace

// The state one attempt shares between its steps.
struct UploadPipeline::Attempt {
  UploadJob& job;
  TransferRecord& record;
  const TransferJobContext& context;
  const MasterKey& mk;
  std::int64_t chunkCount = 0;
  std::int64_t encryptedSize = 0;
  int conversions = 0;             // versions turned into conflict copies so far
  bool refreshedPartURLs = false;  // the one refresh of refused part URLs was used

  std::stop_token stop() const { return context.stopToken(); }
  void save() const { context.saveJob(job, record); }

  // Needs plainSize and sha256, so the source must be prepared first. It is built anew for each
  // registration try, so that a renamed job seals its new name and the MIME type derived from it.
  FileMeta meta() const {
    const std::string mime = job.mime ? *job.mime : Naming::mimeType(job.name);
    return FileMeta(job.name, mime, *job.plainSize, *job.sha256,
                    job.mtime ? std::optional(TWJSON::formatDate(*job.mtime)) : std::nullopt);
  }
};

UploadPipeline::UploadPipeline(PipelineServices services)
    : services_(std::move(services).withDefaults()) {}

Date UploadPipeline::now() const { return services_.clock->now(); }

RemoteFile UploadPipeline::upload(UploadJob& job, TransferRecord& record,
                                  const TransferJobContext& context) {
  try {
    return performUpload(job, record, context);
  } catch (const APIError& error) {
    // Only a missing folder is translated here; other errors reach the caller unchanged. The
    // cleanup is best effort so that its own failure cannot replace the explanation given below.
    if (error.kind() != Kind::folderMissing) throw;
    if (job.uploadId) {
      bestEffort(logger, "aborting the upload of a file whose folder is gone",
                 [&] { services_.api->abortUpload(*job.uploadId, context.stopToken()); });
    }
    bestEffort(logger, "marking a vanished folder deleted",
               [&] { services_.index->markDeleted(job.folderId, now()); });
    const std::string gone = folderGoneText(error.trashed());
    if (job.origin.is<TransferOrigin::Sync>()) {
      throw TransferDropReason("Skipped: its cloud folder " + gone + "; it will be re-synced");
    }
    if (job.origin.is<TransferOrigin::Note>()) {
      throw TransferDropReason("Skipped: its cloud folder " + gone + "; it will be saved again");
    }
    throw TransferPermanentFailure("Not uploaded: the folder it was going into " + gone +
                                   ". Discard it, or drag the file into an existing folder.");
  }
}

RemoteFile UploadPipeline::performUpload(UploadJob& job, TransferRecord& record,
                                         const TransferJobContext& context) {
  const std::stop_token stop = context.stopToken();
  const auto mk = services_.masterKey();
  if (!mk) throw APIError::notSignedIn();
  APIClient& api = *services_.api;

  // Source and hash state.
  const auto prepared = UploadSource::prepare(
      job, *mk, [&](const std::string& uploadId) { api.abortUpload(uploadId, stop); }, stop);
  if (prepared.hashedAnew) {
    record.total = *job.plainSize;
    context.saveJob(job, record);
  }

  // Size.
  const std::int64_t chunkSize = TWCrypto::effectiveChunkSize;
  const std::int64_t plainSize = *job.plainSize;
  UploadSource::checkSize(plainSize);
  Attempt attempt{job, record, context, *mk};
  attempt.chunkCount = UploadSource::partCount(plainSize);
  attempt.encryptedSize = ChunkCrypto::encryptedSize(plainSize, chunkSize);
  context.throwIfCancelled();

  const std::string blobId = *job.blobId;
  // Jobs with the same content take turns within this pipeline. If enter throws, the guard below
  // does not exist yet, so leave is not called for a blob this job never marked busy.
  gate_.enter(blobId, stop);
  struct Leave {
    BlobGate& gate;
    const std::string& blobId;
    ~Leave() { gate.leave(blobId); }
  } leave{gate_, blobId};

  // A pass that cannot finish leaves the job ready for the next one. For example, pass 1 finds the
  // saved upload expired and clears its id; pass 2 opens a new upload, sends the parts and
  // registers. The limit stops a server that keeps losing parts or uploads.
  for (int pass = 1;; ++pass) {
    // The upload on the server.
    std::vector<UploadPart> parts;
    bool haveUpload = true;
    if (job.uploadId) {
      try {
        parts = api.uploadStatus(*job.uploadId, stop).parts;
      } catch (const APIError& error) {
        if (!isKind(error, {Kind::notFound, Kind::expired})) throw;
        // Only the id goes. The wrapped key stays until a new upload replaces it, so
        // findWrappedKey can still try it if the server answers "exists" to the next request.
        job.uploadId.reset();
        attempt.save();
        haveUpload = false;
      }
    } else {
      CreateUploadRequest request{blobId, attempt.encryptedSize, attempt.chunkCount};
      CreateUploadResponse response = api.createUpload(request, stop);
      if (response.status == "exists") return recordStoredBlob(attempt, response);
      if (!response.uploadId) throw APIError::decoding("upload id missing");
      // Every new upload gets a key of its own.
      const SecretBytes fk = ChunkCrypto::generateFileKey();
      const Bytes wrapped = mk->wrapFileKey(fk);
      // Id and key are saved together before the first part goes out. Otherwise a crash could
      // leave parts on the server sealed under a key that is lost.
      job.uploadId = response.uploadId;
      job.wrappedFileKey = wrapped;
      parts = response.parts.value_or(std::vector<UploadPart>{});
      attempt.save();
    }

    if (haveUpload && job.wrappedFileKey) {
      haveUpload = sendParts(attempt, std::move(parts));
    }
    if (haveUpload && job.wrappedFileKey) {
      // The parts must all come from the content that was hashed.
      const auto after = LocalStat::of(job.sourcePath);
      // sendParts itself compares only the size, so an edit that keeps the length has to be caught
      // here, after the last part was read and before the upload is registered.
      if (!after || !after->sameContent(prepared.stat)) {
        throw TWCryptoError::fileChangedDuringRead();
      }

      try {
        return registerCompletion(attempt, *job.uploadId);
      } catch (const UploadBlobExists& exists) {
        // Another upload of this content completed first. This upload's key cannot decrypt the
        // blob the server kept: drop both and make the record as for a stored blob.
        bestEffort(logger, "aborting an upload the server no longer needs",
                   [&] { api.abortUpload(*job.uploadId, stop); });
        job.uploadId.reset();
        // Without this, findWrappedKey would try the job's own key and, when the answer has no URL
        // to check against, accept it merely because it opens.
        job.wrappedFileKey.reset();
        attempt.save();
        return recordStoredBlob(attempt, exists.answer());
      } catch (const APIError& error) {
        if (error.kind() == Kind::partsMissing) {
          // The next pass asks which parts the server lacks.
        } else if (isKind(error, {Kind::notFound, Kind::expired})) {
          // A notFound arrives here only when the job names no file to update; otherwise
          // settleConflict has already taken it to mean that file. What is missing is now taken to
          // be the upload itself.
          job.uploadId.reset();
          attempt.save();
        } else {
          throw;
        }
      }
    }

    if (pass == kMaxPasses) throw APIError::transport("upload did not converge", true);
    context.throwIfCancelled();
  }
}

// Needs uploadId, wrappedFileKey and plainSize. Returns false only when the upload proved to be
// gone while asking for fresh URLs, and the caller then starts another pass. True means the list
// was worked through; whether the server has every part shows at registration.
bool UploadPipeline::sendParts(Attempt& attempt, std::vector<UploadPart> parts) {
  UploadJob& job = attempt.job;
  const std::int64_t chunkSize = TWCrypto::effectiveChunkSize;
  const std::int64_t plainSize = *job.plainSize;
  const SecretBytes fk = attempt.mk.unwrapFileKey(*job.wrappedFileKey);
  const FileChunkReader reader(job.sourcePath, chunkSize);
  if (reader.plainSize() != plainSize) throw TWCryptoError::fileChangedDuringRead();

  const auto sorted = [](std::vector<UploadPart>& list) {
    std::stable_sort(list.begin(), list.end(), [](const UploadPart& a, const UploadPart& b) {
      return a.partNumber < b.partNumber;
    });
  };
  // Counts a full chunk for each held part, which is too much for a short last one. With chunks of
  // 100 and a plain size of 250, holding parts 1 and 3 gives 200; sending part 2 makes 300, and
  // the min below reports 250.
  const auto held = [&](const std::vector<UploadPart>& list) {
    return chunkSize * std::count_if(list.begin(), list.end(), [](const UploadPart& p) {
             return p.uploaded.value_or(false);
           });
  };
  sorted(parts);
  std::int64_t done = held(parts);
  // One part at a time: its plaintext is read into this buffer, sealed in place and sent from
  // it, so the job holds a single part's bytes and allocates them once.
  ByteBuffer buffer;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const UploadPart& part = parts[i];
    if (part.uploaded.value_or(false)) continue;
    attempt.context.throwIfCancelled();
    // Part numbers start at 1 and chunk indexes at 0. A part outside the file, such as number 4 of
    // three chunks, is skipped.
    const std::int64_t index = part.partNumber - 1;
    if (index < 0 || index >= attempt.chunkCount) continue;
    const ByteView cipher = reader.encryptedChunk(index, fk, buffer);
    const auto partSize = static_cast<std::int64_t>(cipher.size());
    try {
      services_.transport->put(part.url, cipher, attempt.stop());
    } catch (const APIError& error) {
      if (!isKind(error, {Kind::forbidden, Kind::expired})) throw;
      // Pre-signed URLs outlive neither their time nor a slow upload: ask once for fresh ones.
      if (attempt.refreshedPartURLs) {
        throw APIError::transport("the storage refused the upload's part URLs", true);
      }
      attempt.refreshedPartURLs = true;
      try {
        // Replacing the list destroys the element that `part` refers to, so nothing after this may
        // use it.
        parts = services_.api->uploadStatus(*job.uploadId, attempt.stop()).parts;
      } catch (const APIError& statusError) {
        if (!isKind(statusError, {Kind::notFound, Kind::expired})) throw;
        job.uploadId.reset();
        attempt.save();
        return false;
      }
      sorted(parts);
      done = held(parts);
      // The loop's increment wraps this to 0, which is well defined for an unsigned type.
      i = static_cast<std::size_t>(-1);  // from the first part the server lacks
      continue;
    }
    done += partSize - TWCrypto::gcmTagSize;
    attempt.context.reportProgress(attempt.record, std::min(plainSize, done), plainSize);
  }
  return true;
}

// Both ways of learning that the blob is stored end here: the answer to createUpload, and a
// completion that lost to another upload.
RemoteFile UploadPipeline::recordStoredBlob(Attempt& attempt, const CreateUploadResponse& answer) {
  UploadKeyRecovery::StoredBlobCheck decryptsStoredBlob;
  if (answer.url) {
    // One ranged read of the smallest chunk (the last), shared by every candidate key.
    const std::int64_t last = attempt.chunkCount - 1;
    decryptsStoredBlob = [this, &attempt, url = *answer.url, last,
                          cipher = std::optional<Bytes>()](ByteView fk) mutable {
      // The ciphertext stays in the closure, so later candidates cost no request. The fetch is
      // outside the try because a network error must end the search, not count as a wrong key.
      if (!cipher) {
        cipher = services_.transport->get(
            url,
            ChunkCrypto::encryptedRange(last, attempt.chunkCount, attempt.encryptedSize,
                                        TWCrypto::effectiveChunkSize),
            attempt.stop());
      }
      try {
        ChunkCrypto::decryptChunk(fk, last, attempt.chunkCount, *cipher);
        return true;
      } catch (const TWCryptoError&) {
        return false;
      }
    };
  }
  const Bytes key = UploadKeyRecovery::findWrappedKey(
      *services_.api, *services_.index, attempt.mk, *attempt.job.blobId, answer.wrappedFileKey,
      attempt.job, decryptsStoredBlob, attempt.stop());
  attempt.record.progress = *attempt.job.plainSize;
  attempt.save();
  return registerExisting(attempt, key);
}

// Repeats until a record exists or the error cannot be settled. The request is rebuilt in each
// round, because settleConflict may have changed the name, the ids or the base version. The limits
// on retries are kept there, not here.
RemoteFile UploadPipeline::registerCompletion(Attempt& attempt, const std::string& uploadId) {
  UploadJob& job = attempt.job;
  while (true) {
    attempt.context.throwIfCancelled();
    try {
      followCloudName(attempt);
      CompleteUploadRequest request;
      request.folderId = job.folderId;
      if (!job.fileId) request.id = job.clientFileId;
      request.fileId = job.fileId;
      if (job.fileId) request.baseVersion = job.baseVersion;
      request.metaEnc = attempt.mk.sealMeta(attempt.meta());
      request.nameBlindIndex = attempt.mk.nameBlindIndex(job.name);
      request.wrappedFileKey = job.wrappedFileKey.value_or(Bytes{});
      const RemoteFile file = services_.api->completeUpload(uploadId, request, attempt.stop());
      return succeed(attempt, file);
    } catch (const APIError& error) {
      Verdict verdict = settleConflict(attempt, error);
      if (auto* file = std::get_if<RemoteFile>(&verdict)) return *file;
      if (std::holds_alternative<NotSettled>(verdict)) throw;
    }
  }
}

// Works like registerCompletion, but createFile has to be told the blob's id, chunk count and
// encrypted size. The key is a parameter because the stored blob may be sealed under a key other
// than the job's own.
RemoteFile UploadPipeline::registerExisting(Attempt& attempt, const Bytes& wrappedKey) {
  UploadJob& job = attempt.job;
  while (true) {
    attempt.context.throwIfCancelled();
    try {
      followCloudName(attempt);
      CreateFileRequest request;
      if (!job.fileId) request.id = job.clientFileId;
      request.folderId = job.folderId;
      request.metaEnc = attempt.mk.sealMeta(attempt.meta());
      request.nameBlindIndex = attempt.mk.nameBlindIndex(job.name);
      request.blobId = *job.blobId;
      request.wrappedFileKey = wrappedKey;
      request.chunkCount = attempt.chunkCount;
      request.encryptedSize = attempt.encryptedSize;
      request.fileId = job.fileId;
      if (job.fileId) request.baseVersion = job.baseVersion;
      return succeed(attempt, services_.api->createFile(request, attempt.stop()));
    } catch (const APIError& error) {
      Verdict verdict = settleConflict(attempt, error);
      if (auto* file = std::get_if<RemoteFile>(&verdict)) return *file;
      if (std::holds_alternative<NotSettled>(verdict)) throw;
    }
  }
}

// Another device may have renamed or moved the file since this one last looked; a version that
// does not rename it must not put the old name back. A file that is gone fails the lookup as it
// would fail the registration (not found), and the conflict rules upload it as a new file.
void UploadPipeline::followCloudName(Attempt& attempt) {
  UploadJob& job = attempt.job;
  // A conflict copy has no fileId, so the name chosen for it is not overwritten here.
  if (!job.keepsCloudName || !job.fileId) return;
  const RemoteFile current = services_.api->file(*job.fileId, attempt.stop());
  const auto meta = attempt.mk.openMeta(current.metaEnc).fileMeta();
  if (!meta) throw APIError::decoding("not a file");
  if (meta->name == job.name && current.folderId == job.folderId) return;
  job.name = meta->name;
  job.folderId = current.folderId;
  attempt.save();
}

// The server has the record by now, so a failed index update is only logged and does not turn a
// finished upload into a failure.
RemoteFile UploadPipeline::succeed(Attempt& attempt, const RemoteFile& file) {
  bestEffort(logger, "applying an uploaded file to the index",
             [&] { services_.index->apply(file, attempt.mk); });
  ThumbnailUpload::run(*services_.api, *services_.index, attempt.job, file, attempt.mk,
                       attempt.stop());
  return file;
}

// Before each Retry the changed job is saved, so a crash resumes with the new name or ids.
// NotSettled makes the caller rethrow the original error.
UploadPipeline::Verdict UploadPipeline::settleConflict(Attempt& attempt, const APIError& error) {
  UploadJob& job = attempt.job;
  switch (error.kind()) {
    case Kind::versionConflict: {
      const auto& current = error.file();
      if (current) {
        std::optional<FileMeta> meta;
        bestEffort(logger, "opening the metadata of a conflicting version",
                   [&] { meta = attempt.mk.openMeta(current->metaEnc).fileMeta(); });
        const bool sameContent = meta && job.sha256 && meta->sha256 == *job.sha256;
        if (job.origin.is<TransferOrigin::Note>() && sameContent) {
          // The server already holds this content: its record is the result.
          bestEffort(logger, "applying the server's record to the index",
                     [&] { services_.index->apply(*current, attempt.mk); });
          return *current;
        }
        if (!job.fileId && current->id == job.clientFileId) {
          // The record is this job's own new file from an earlier attempt whose answer was
          // lost; a conflict copy of it would only duplicate the file.
          if (sameContent) return succeed(attempt, *current);
          // Without a match in content, the job becomes an update of that record. If the record
          // stands at version 3, the next request carries its id and base version 3.
          job.fileId = current->id;
          job.baseVersion = current->version;
          attempt.save();
          return Retry{};
        }
      }
      // A server that keeps refusing would otherwise make conflict copies without end.
      if (attempt.conversions >= kMaxConflictConversions) return NotSettled{};
      ++attempt.conversions;
      const std::string device = services_.deviceName();
      // Starting from the first name keeps a second conversion from adding a suffix to a suffix.
      const std::string base = job.originalName.value_or(job.name);
      job.originalName = base;
      job.name = Naming::conflictCopyName(base, device, now());
      job.fileId.reset();
      job.baseVersion.reset();
      job.clientFileId = randomUUIDString();
      job.isConflictCopy = true;
      job.nameAttempt = 1;
      attempt.save();
      return Retry{};
    }
    case Kind::notFound:
      if (!job.fileId) return NotSettled{};
      // The file to update is gone: upload as a new file.
      job.fileId.reset();
      job.baseVersion.reset();
      attempt.save();
      return Retry{};
    case Kind::nameConflict: {
      if (job.fileId) return NotSettled{};
      if (job.origin.is<TransferOrigin::Sync>() && job.nameAttempt == 1 && !job.isConflictCopy) {
        // The clash may be the sync engine's own file on its way; the plain name is tried once
        // more later.
        job.nameAttempt = 2;
        // Saving the raised count limits this wait to one: the next clash sees 2 and goes on to a
        // numbered name.
        attempt.save();
        throw TransferRetryLater(kSyncNameRetryDelay);
      }
      // A job that did not wait goes from 1 to 2 and takes numbered(base, 2). A sync job that
      // waited is already at 2 and takes numbered(base, 3).
      const std::int64_t m = job.nameAttempt + 1;
      job.nameAttempt = m;
      const std::string base = job.originalName.value_or(job.name);
      job.originalName = base;
      job.name = Naming::numbered(base, m);
      job.clientFileId = randomUUIDString();
      attempt.save();
      if (m > kMaxNameAttempts) return NotSettled{};
      return Retry{};
    }
    default:
      return NotSettled{};
  }
}

void UploadPipeline::BlobGate::enter(const std::string& blobId, std::stop_token stop) {
  MutexLock lock(mutex_);
  // A loop, because a wake-up may concern another blob, or another waiter may have entered first.
  while (busy_.contains(blobId)) {
    if (stop.stop_requested()) throw CancellationError();
    released_.wait(mutex_, stop);
  }
  busy_.insert(blobId);
}

void UploadPipeline::BlobGate::leave(const std::string& blobId) {
  {
    MutexLock lock(mutex_);
    busy_.erase(blobId);
  }
  // Waiters for different blobs share one condition, so waking just one could pick a job whose
  // blob is still busy and leave the right one asleep.
  released_.notifyAll();
}

}  // namespace tw
