#pragma once

#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <variant>

#include "core/api/APIError.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/index/TransferRecord.h"
#include "core/transfer/PipelineServices.h"
#include "core/transfer/TransferPipeline.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/Entities.h"
#include "core/wire/UploadBodies.h"

namespace tw {

// The work of one upload job: hash the source, derive its content-addressed blob id, open (or
// resume) a multipart upload, encrypt and put each 10 MiB part the server still lacks, and
// register the file record (a new file or a new version), settling name and version conflicts
// on the way; a new version that keeps its cloud name (`keepsCloudName`) is recorded under the
// name and in the folder the file has on the server at that moment. When the server already
// stores the content, no byte is sent: the record is made over the stored blob with a key found
// by UploadKeyRecovery. On success the record is applied to the local index and an image gets
// its preview.
//
// The job is its own checkpoint: the pipeline saves it through the context after hashing, after
// opening an upload, after finding an existing blob's key, after forgetting an upload, and after
// every change the conflict rules make, so a later attempt resumes (see UploadSource for when a
// recorded hash and key may be used again). Failures are thrown for the queue to classify.
//
// Two jobs of this pipeline with the same content never upload it at the same time: the second
// waits until the first has registered its record and then finds the blob stored. Jobs of other
// pipelines or processes may still race: when the server answers a completion with "the blob is
// already stored", the job drops its upload and its key and goes on as for a stored blob. A key
// for a stored blob is only used once it has decrypted the blob's smallest chunk.
//
// Pre-signed part URLs expire; a part refused as forbidden or expired makes the job fetch fresh
// URLs from the upload's status once, and a second refusal fails the attempt as retryable.
//
// Thread safety: `upload` runs on several job threads at once; each call owns its job and record.
class UploadPipeline {
 public:
  static constexpr int kMaxPasses = 6;
  static constexpr std::int64_t kMaxNameAttempts = 50;
  static constexpr double kSyncNameRetryDelay = 5.0;
  // Versions refused by the server that one attempt turns into conflict copies before it gives
  // up with the server's error.
  static constexpr int kMaxConflictConversions = 2;

  explicit UploadPipeline(PipelineServices services);

  RemoteFile upload(UploadJob& job, TransferRecord& record, const TransferJobContext& context);

 private:
  struct Attempt;
  struct Retry {};
  struct NotSettled {};
  using Verdict = std::variant<Retry, NotSettled, RemoteFile>;

  RemoteFile performUpload(UploadJob& job, TransferRecord& record,
                           const TransferJobContext& context);
  RemoteFile registerCompletion(Attempt& attempt, const std::string& uploadId);
  RemoteFile registerExisting(Attempt& attempt, const Bytes& wrappedKey);
  // The server already stores the blob (`answer` of an open or a completion): find its key and
  // make the record over it.
  RemoteFile recordStoredBlob(Attempt& attempt, const CreateUploadResponse& answer);
  // Puts the parts the server lacks. False when the server no longer knows the upload.
  bool sendParts(Attempt& attempt, std::vector<UploadPart> parts);
  // A new version that keeps its cloud name takes the file's name and folder from the server.
  void followCloudName(Attempt& attempt);
  RemoteFile succeed(Attempt& attempt, const RemoteFile& file);
  Verdict settleConflict(Attempt& attempt, const APIError& error);
  Date now() const;

  // Keeps two uploads of one blob from running at once (see the class comment).
  class BlobGate {
   public:
    // Waits until no other job holds `blobId`, then holds it. Throws CancellationError when
    // `stop` is requested first.
    void enter(const std::string& blobId, std::stop_token stop);
    void leave(const std::string& blobId);

   private:
    Mutex mutex_;  // guards everything below
    CondVar released_;
    std::set<std::string> busy_ GUARDED_BY(mutex_);
  };

  const PipelineServices services_;  // constant after construction
  BlobGate gate_;
};

}  // namespace tw
