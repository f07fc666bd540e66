#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/JSONValue.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/Entities.h"

namespace tw {

// Envelopes around the device, folder and file records, the device patch, and the error body of
// failed responses. The API client unwraps envelopes and returns the inner record. Shared rules
// of Entities.h hold without exception.

struct DevicesResponse {
  static constexpr std::string_view kRecordName = "DevicesResponse";

  std::vector<Device> devices;  // may hold this device and revoked ones

  bool operator==(const DevicesResponse&) const = default;
  static DevicesResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct DeviceEnvelope {
  static constexpr std::string_view kRecordName = "DeviceEnvelope";

  Device device;

  bool operator==(const DeviceEnvelope&) const = default;
  static DeviceEnvelope fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// Changes one device: a new name, a push token, both or neither ({}); never null.
struct DevicePatchRequest {
  static constexpr std::string_view kRecordName = "DevicePatchRequest";

  std::optional<std::string> name;
  std::optional<std::string> pushToken;

  bool operator==(const DevicePatchRequest&) const = default;
  static DevicePatchRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct FolderEnvelope {
  static constexpr std::string_view kRecordName = "FolderEnvelope";

  RemoteFolder folder;

  bool operator==(const FolderEnvelope&) const = default;
  static FolderEnvelope fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct FileEnvelope {
  static constexpr std::string_view kRecordName = "FileEnvelope";

  RemoteFile file;

  bool operator==(const FileEnvelope&) const = default;
  static FileEnvelope fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The typed body of a failed response, {"error": {"code", "message", "details"}}. Read only.
// (The API client's error mapping reads failed bodies untyped, so that any member may be
// missing or malformed; this record is for callers that want the strict form.)
// The error answer of the server. Its texts come from outside and are kept and shown (in
// errors, transfer rows, printed output): reading cuts the code and the message to
// kMaxTextBytes (Text::truncated), so that a huge message costs no more than a short one.
struct ErrorEnvelope {
  static constexpr std::string_view kRecordName = "ErrorEnvelope";
  static constexpr std::size_t kMaxTextBytes = 4096;

  struct Body {
    static constexpr std::string_view kRecordName = "ErrorEnvelope.Body";

    std::string code;
    std::optional<std::string> message;
    std::optional<JSONValue> details;  // JSON null reads as absent

    bool operator==(const Body&) const = default;
    static Body fromJSON(const JSONReader& reader);
  };

  Body error;

  bool operator==(const ErrorEnvelope&) const = default;
  static ErrorEnvelope fromJSON(const JSONReader& reader);
};

}  // namespace tw
