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

// Bodies of the public share-link endpoints. A link holds one entry for the shared item and,
// for a folder, one for each item below it, each sealed for the link. Entity types the client
// writes are "file" and "folder". Two writers depart from the shared rules (see Entities.h):
// `ShareEntry` always writes all nine keys, and `UpdateShareRequest` always writes `expiresAt`.

// A public link as the server reports it; `id` is its identity.
struct Share {
  static constexpr std::string_view kRecordName = "Share";

  std::string id;
  std::optional<std::string> token;  // the path element of the link URL
  std::string entityType;
  std::string entityId;
  std::optional<Bytes> passwordSalt;  // present for a password-protected link
  std::optional<Date> expiresAt;
  std::optional<std::int64_t> downloads;
  std::optional<std::int64_t> views;
  std::optional<Date> createdAt;
  std::optional<Date> revokedAt;
  std::optional<std::int64_t> entryCount;

  bool operator==(const Share&) const = default;
  static Share fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// One item under a link. Written with all nine keys in this order, an absent `parentEntryId`,
// `wrappedKey` or `blobId` as null and an absent `encryptedSize` or `chunkCount` as 0: the
// server expects every key. Read with the last five optional (a read 0 stays a present 0).
struct ShareEntry {
  static constexpr std::string_view kRecordName = "ShareEntry";

  std::string entryId;  // lower-case UUID chosen by the client
  std::string entityType;
  std::string entityId;
  std::optional<std::string> parentEntryId;  // absent for the shared item itself
  Bytes metaEnc;
  std::optional<Bytes> wrappedKey;  // files only
  std::optional<std::string> blobId;
  std::optional<std::int64_t> encryptedSize;
  std::optional<std::int64_t> chunkCount;

  bool operator==(const ShareEntry&) const = default;
  static ShareEntry fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct CreateShareRequest {
  static constexpr std::string_view kRecordName = "CreateShareRequest";

  std::string entityType;
  std::string entityId;
  std::optional<Bytes> passwordSalt;
  std::optional<Date> expiresAt;
  std::vector<ShareEntry> entries;

  bool operator==(const CreateShareRequest&) const = default;
  static CreateShareRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct ShareEnvelope {
  static constexpr std::string_view kRecordName = "ShareEnvelope";

  Share share;

  bool operator==(const ShareEnvelope&) const = default;
  static ShareEnvelope fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct SharesResponse {
  static constexpr std::string_view kRecordName = "SharesResponse";

  std::vector<Share> shares;

  bool operator==(const SharesResponse&) const = default;
  static SharesResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// A link with every entry the server holds for it.
struct ShareDetail {
  static constexpr std::string_view kRecordName = "ShareDetail";

  Share share;
  std::vector<ShareEntry> entries;

  bool operator==(const ShareDetail&) const = default;
  static ShareDetail fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// Both lists are always written, also when empty.
struct UpdateShareEntriesRequest {
  static constexpr std::string_view kRecordName = "UpdateShareEntriesRequest";

  std::vector<ShareEntry> upsert;
  std::vector<std::string> deleteEntryIds;  // JSON key "delete"

  bool operator==(const UpdateShareEntriesRequest&) const = default;
  static UpdateShareEntriesRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// Sets or clears a link's expiry: `expiresAt` is always written, null clearing the expiry.
struct UpdateShareRequest {
  static constexpr std::string_view kRecordName = "UpdateShareRequest";

  std::optional<Date> expiresAt;

  bool operator==(const UpdateShareRequest&) const = default;
  static UpdateShareRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
