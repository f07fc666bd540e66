#pragma once

#include <string>

#include "core/transfer/DownloadPipeline.h"
#include "core/transfer/PipelineServices.h"
#include "core/transfer/TransferPipeline.h"
#include "core/transfer/UploadPipeline.h"

namespace tw {

// The transfer queue's pipeline against the server: encrypted uploads and downloads through
// the API client and a blob transport (UploadPipeline, DownloadPipeline).
//
// Thread safety: every method may be called from several job threads at once.
class ServerTransferPipeline final : public TransferPipeline {
 public:
  explicit ServerTransferPipeline(PipelineServices services);

  RemoteFile upload(UploadJob& job, TransferRecord& record,
                    const TransferJobContext& context) override;
  DownloadResult download(DownloadJob& job, TransferRecord& record,
                          const TransferJobContext& context) override;
  void abortUpload(const std::string& uploadId) override;

 private:
  const PipelineServices services_;  // constant after construction
  UploadPipeline uploads_;
  DownloadPipeline downloads_;
};

}  // namespace tw
