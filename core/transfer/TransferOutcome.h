#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/api/APIError.h"
#include "core/index/TransferRecord.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/Entities.h"

namespace tw {

// What came of one job that ran, as the transfer queue hands it to its outcome handlers.
struct TransferOutcome {
  // The file record exists on the server. `job` as it stood at the end (its final name).
  struct Uploaded {
    UploadJob job;
    RemoteFile file;
  };
  // The plaintext file is at the job's destination.
  struct Downloaded {
    DownloadJob job;
    RemoteFile file;
    LocalStat stat;  // of the destination right after the file was put in place
    std::optional<std::string> movedAside;  // where the previous local content was kept
  };
  // The job was given up for good; its row stays, failed.
  struct Failed {
    std::string id;
    TransferRecord::Kind kind = TransferRecord::Kind::upload;
    TransferOrigin origin;
    std::string error;                 // the row's error text
    std::optional<APIError> apiError;  // when the failure was (or carried) one
  };
  // The row was deleted without a transfer.
  struct Dropped {
    std::string id;
    TransferOrigin origin;
    std::string reason;
  };

  std::variant<Uploaded, Downloaded, Failed, Dropped> value;
};

}  // namespace tw
