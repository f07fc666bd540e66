#pragma once

#include <string>

#include "core/foundation/TWJSONForward.h"

namespace tw {

// The signed-in session as this device keeps it in the keychain item "session": one JSON
// object with exactly these five string members; all are required when read.
struct SessionInfo {
  std::string userId;
  std::string email;
  std::string deviceId;
  std::string deviceName;
  std::string rootFolderId;

  bool operator==(const SessionInfo&) const = default;

  static SessionInfo fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
