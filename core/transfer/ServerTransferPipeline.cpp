/*
 * Joins the upload and download pipelines behind the one interface the transfer queue calls,
 * passing each job straight through and sending aborts directly to the API client.
 */
#include "core/transfer/ServerTransferPipeline.h"

namespace tw {

// Both pipelines are built from the same services, so they share one API client and one index.
ServerTransferPipeline::ServerTransferPipeline(PipelineServices services)
    : services_(services), uploads_(services), downloads_(services) {}

RemoteFile ServerTransferPipeline::upload(UploadJob& job, TransferRecord& record,
                                          const TransferJobContext& context) {
  return uploads_.upload(job, record, context);
}

DownloadResult ServerTransferPipeline::download(DownloadJob& job, TransferRecord& record,
                                                const TransferJobContext& context) {
  return downloads_.download(job, record, context);
}

void ServerTransferPipeline::abortUpload(const std::string& uploadId) {
  services_.api->abortUpload(uploadId);
}

}  // namespace tw
