#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"

namespace tw {

// Bodies of the multipart upload protocol: open an upload for a blob id, ask for the state of
// an open one, put each part to its pre-signed URL, complete it into a file record. Shared rules
// of Entities.h hold without exception; part URLs are http(s) URLs (see WireURL).

struct CreateUploadRequest {
  static constexpr std::string_view kRecordName = "CreateUploadRequest";

  std::string blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;

  bool operator==(const CreateUploadRequest&) const = default;
  static CreateUploadRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// One part of an open upload; part n carries the chunk of index n - 1.
struct UploadPart {
  static constexpr std::string_view kRecordName = "UploadPart";

  std::int64_t partNumber = 0;
  std::string url;
  std::optional<bool> uploaded;  // absent or false: still to be put

  bool operator==(const UploadPart&) const = default;
  static UploadPart fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// "exists" in `status` means the server already holds the blob and nothing is sent; any other
// status opened an upload, for which the client requires `uploadId`.
struct CreateUploadResponse {
  static constexpr std::string_view kRecordName = "CreateUploadResponse";

  std::string status;
  std::optional<std::string> blobId;
  std::optional<std::string> uploadId;
  std::optional<std::vector<UploadPart>> parts;
  std::optional<Date> expiresAt;
  std::optional<Bytes> wrappedFileKey;  // with "exists": the stored blob's wrapped key
  std::optional<Date> uploadExpiresAt;
  // With "exists": a pre-signed read URL of the stored blob (valid until `expiresAt`), so that a
  // key found for it can be checked against the stored bytes.
  std::optional<std::string> url;

  bool operator==(const CreateUploadResponse&) const = default;
  static CreateUploadResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct UploadStatusResponse {
  static constexpr std::string_view kRecordName = "UploadStatusResponse";

  std::string uploadId;
  std::vector<UploadPart> parts;
  std::optional<Date> expiresAt;
  std::optional<Date> uploadExpiresAt;
  std::optional<std::string> state;

  bool operator==(const UploadStatusResponse&) const = default;
  static UploadStatusResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The JSON answer of a part put, when there is one.
struct PartUploadResponse {
  static constexpr std::string_view kRecordName = "PartUploadResponse";

  std::optional<std::int64_t> partNumber;
  std::optional<std::string> etag;

  bool operator==(const PartUploadResponse&) const = default;
  static PartUploadResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// Completes an upload: a new file carries `id`, a new version carries `fileId` and
// `baseVersion` instead.
struct CompleteUploadRequest {
  static constexpr std::string_view kRecordName = "CompleteUploadRequest";

  std::string folderId;
  std::optional<std::string> id;
  std::optional<std::string> fileId;
  std::optional<std::int64_t> baseVersion;
  Bytes metaEnc;
  std::string nameBlindIndex;
  Bytes wrappedFileKey;

  bool operator==(const CompleteUploadRequest&) const = default;
  static CompleteUploadRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
