/*
 * Turns a session record into a JSON object and back, using the same member names in both
 * directions.
 */
#include "core/keychain/SessionInfo.h"

#include "core/foundation/TWJSON.h"

namespace tw {

// Fills the struct by position, so the order must follow the field declarations; swapped strings
// would still compile.
SessionInfo SessionInfo::fromJSON(const JSONReader& reader) {
  return SessionInfo{
      reader.required<std::string>("userId"),       reader.required<std::string>("email"),
      reader.required<std::string>("deviceId"),     reader.required<std::string>("deviceName"),
      reader.required<std::string>("rootFolderId"),
  };
}

JSON SessionInfo::toJSON() const {
  return JSONObjectWriter()
      .put("userId", userId)
      .put("email", email)
      .put("deviceId", deviceId)
      .put("deviceName", deviceName)
      .put("rootFolderId", rootFolderId)
      .take();
}

}  // namespace tw
