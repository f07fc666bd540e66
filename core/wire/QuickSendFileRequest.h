#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/TWJSONForward.h"

namespace tw {

// The Quick Send part of an upload job: the device a file is addressed to, so that the item
// can be announced once the upload is done. Stored with the job and returned unchanged.
struct QuickSendFileRequest {
  static constexpr std::string_view kRecordName = "QuickSendFileRequest";

  std::optional<std::string> toDeviceId;

  bool operator==(const QuickSendFileRequest&) const = default;
  static QuickSendFileRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
