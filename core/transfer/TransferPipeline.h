#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/index/TransferRecord.h"
#include "core/index/TransferStore.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/Entities.h"

namespace tw {

class TransferQueue;

// What a finished download hands back to the queue.
struct DownloadResult {
  RemoteFile file;
  LocalStat stat;                         // of the destination right after it was put in place
  std::optional<std::string> movedAside;  // where a changed local file was kept, if one was
};

// What a running job may use of its queue. Given to the pipeline for the length of one call;
// it holds the queue weakly, so a job that outlives its queue only loses the notices.
//
// Thread safety: used by the one job thread it was made for; the calls reach the queue without
// holding any lock of the caller's.
class TransferJobContext {
 public:
  TransferJobContext(std::weak_ptr<TransferQueue> queue, std::shared_ptr<TransferStore> index,
                     std::stop_token stop);

  // Requested when the job is cancelled, paused or its queue stopped. A pipeline checks it
  // between steps (and passes it down to blocking calls) and then throws CancellationError.
  std::stop_token stopToken() const { return stop_; }
  void throwIfCancelled() const;

  // Checkpoints: writes the job into the row's payload and the whole row into the index, so a
  // later attempt resumes from it. A failure to encode keeps the old payload; a failure to
  // write is ignored.
  void saveJob(const UploadJob& job, TransferRecord& record) const;
  void saveJob(const DownloadJob& job, TransferRecord& record) const;

  // Writes the row's progress and total (a failure is ignored) and tells the queue's change
  // handler.
  void reportProgress(TransferRecord& record, std::int64_t progress, std::int64_t total) const;

  // Tells the queue's own-write handler about a file the job wrote.
  void reportOwnWrite(const std::string& path, const LocalStat& stat) const;

  // Hands the verified file of a download to the queue's placing handler just before it is put
  // in place at `job.destinationPath`.
  void beforePlacing(const DownloadJob& job, const RemoteFile& file,
                     const std::filesystem::path& verified) const;

  // The directory a job of `origin` must stay inside, as the queue's containment resolver
  // answers; absent when it names none (or there is no resolver or queue).
  std::optional<std::filesystem::path> containment(const TransferOrigin& origin) const;

 private:
  const std::weak_ptr<TransferQueue> queue_;
  const std::shared_ptr<TransferStore> index_;
  const std::stop_token stop_;
};

// The work of one job: the upload and download pipelines. The queue decodes the job from its
// row, calls one of these on a job thread of its own, and acts on the result or the error:
//
// - TransferDropReason: the job no longer makes sense; the row is deleted.
// - TransferPermanentFailure: give up without retry.
// - TransferRetryLater: run again after its delay.
// - CancellationError: the job was stopped (context.stopToken()); it is neither a failure nor
//   an attempt.
// - any other error is classified by TransferFailure.
//
// Both calls update `job` and `record` in place (their resume state) and save them through
// the context at their checkpoints.
//
// Thread safety: called from several job threads at once, never with a lock of the queue held.
class TransferPipeline {
 public:
  virtual ~TransferPipeline() = default;

  virtual RemoteFile upload(UploadJob& job, TransferRecord& record,
                            const TransferJobContext& context) = 0;
  virtual DownloadResult download(DownloadJob& job, TransferRecord& record,
                                  const TransferJobContext& context) = 0;

  // Releases the server side of an upload that will never finish. Errors are ignored by the
  // caller.
  virtual void abortUpload(const std::string& uploadId) = 0;
};

}  // namespace tw
