/*
 * Reads and writes one optional device id; when it is unset, the body is {}.
 */
#include "core/wire/QuickSendFileRequest.h"

#include "core/foundation/TWJSON.h"

namespace tw {

QuickSendFileRequest QuickSendFileRequest::fromJSON(const JSONReader& reader) {
  return {reader.optional<std::string>("toDeviceId")};
}

JSON QuickSendFileRequest::toJSON() const {
  return JSONObjectWriter().putIfPresent("toDeviceId", toDeviceId).take();
}

}  // namespace tw
