/*
 * Maps each envelope to and from a JSON object with one named member. The inner record's type
 * reads that member, so a failure inside it fails the whole envelope. The device patch and the
 * error body differ in that they also have optional members.
 */
#include "core/wire/Envelopes.h"

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"

namespace tw {

DevicesResponse DevicesResponse::fromJSON(const JSONReader& r) {
  return {r.required<std::vector<Device>>("devices")};
}

JSON DevicesResponse::toJSON() const { return JSONObjectWriter().put("devices", devices).take(); }

DeviceEnvelope DeviceEnvelope::fromJSON(const JSONReader& r) {
  return {r.required<Device>("device")};
}

JSON DeviceEnvelope::toJSON() const { return JSONObjectWriter().put("device", device).take(); }

DevicePatchRequest DevicePatchRequest::fromJSON(const JSONReader& r) {
  DevicePatchRequest q;
  // A null and a missing key both read as absent, so a patch that is read and written again loses
  // its nulls.
  q.name = r.optional<std::string>("name");
  q.pushToken = r.optional<std::string>("pushToken");
  return q;
}

JSON DevicePatchRequest::toJSON() const {
  return JSONObjectWriter().putIfPresent("name", name).putIfPresent("pushToken", pushToken).take();
}

FolderEnvelope FolderEnvelope::fromJSON(const JSONReader& r) {
  return {r.required<RemoteFolder>("folder")};
}

JSON FolderEnvelope::toJSON() const { return JSONObjectWriter().put("folder", folder).take(); }

FileEnvelope FileEnvelope::fromJSON(const JSONReader& r) {
  return {r.required<RemoteFile>("file")};
}

JSON FileEnvelope::toJSON() const { return JSONObjectWriter().put("file", file).take(); }

ErrorEnvelope::Body ErrorEnvelope::Body::fromJSON(const JSONReader& r) {
  Body b;
  b.code = Text::truncated(r.required<std::string>("code"), kMaxTextBytes);
  // An absent message stays absent, and one of 5'000 bytes is cut to at most 4'096. The details
  // are kept at full size.
  if (auto message = r.optional<std::string>("message")) {
    b.message = Text::truncated(*message, kMaxTextBytes);
  }
  b.details = r.optional<JSONValue>("details");
  return b;
}

ErrorEnvelope ErrorEnvelope::fromJSON(const JSONReader& r) { return {r.required<Body>("error")}; }

}  // namespace tw
