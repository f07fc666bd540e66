#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/TWJSONForward.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferOrigin.h"

namespace tw {

// One download as the transfer queue stores it in its row's payload, with its resume state
// (the partial file and the version whose bytes it holds). A plain value; copy it freely.
//
// JSON: as for UploadJob; `collision` is its raw text.
struct DownloadJob {
  // What happens when the destination exists and changed since `guardLocal`.
  enum class Collision {
    conflictCopy,  // keep the local file under a conflict-copy name when its content differs
    overwrite,     // replace the destination without any check
  };

  std::string fileId;           // server file to fetch
  std::string destinationPath;  // absolute path where the plaintext ends up
  TransferOrigin origin;
  std::optional<LocalStat> guardLocal;  // the destination as the caller last knew it
  Collision collision = Collision::conflictCopy;
  std::optional<std::string> tempPath;  // ".tarnwell-<id>.partial" beside the destination
  std::optional<std::int64_t> version;  // server version whose bytes `tempPath` holds

  DownloadJob() = default;
  DownloadJob(std::string fileId, std::string destinationPath, TransferOrigin origin,
              std::optional<LocalStat> guardLocal, Collision collision)
      : fileId(std::move(fileId)),
        destinationPath(std::move(destinationPath)),
        origin(std::move(origin)),
        guardLocal(guardLocal),
        collision(collision) {}

  bool operator==(const DownloadJob&) const = default;

  static DownloadJob fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

template <>
struct JSONRawTexts<DownloadJob::Collision> {
  static constexpr std::string_view typeName = "Collision";
  static constexpr std::array cases{
      std::pair{DownloadJob::Collision::conflictCopy, std::string_view("conflictCopy")},
      std::pair{DownloadJob::Collision::overwrite, std::string_view("overwrite")},
  };
};

}  // namespace tw
