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

// Bodies of drop links, through which anyone holding a link uploads encrypted files into the
// owner's inbox: the account's drop key pair, the links, and the inbox with its claims. Shared
// rules of Entities.h hold without exception.

// The account's drop key pair as the server keeps it; also the body that stores it.
struct DropKeyRecord {
  static constexpr std::string_view kRecordName = "DropKeyRecord";

  Bytes publicKey;          // raw 32-byte Curve25519 key
  Bytes wrappedPrivateKey;  // sealed under the master key

  bool operator==(const DropKeyRecord&) const = default;
  static DropKeyRecord fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

using PutDropKeyRequest = DropKeyRecord;

// No `key` while the account has no drop key pair.
struct DropKeyEnvelope {
  static constexpr std::string_view kRecordName = "DropKeyEnvelope";

  std::optional<DropKeyRecord> key;

  bool operator==(const DropKeyEnvelope&) const = default;
  static DropKeyEnvelope fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// A drop link as the server reports it; `id` is its identity. Its limits and counters are all
// required.
struct DropLink {
  static constexpr std::string_view kRecordName = "DropLink";

  std::string id;
  Bytes linkEnc;  // the link's secret record sealed under the master key
  bool hasPassword = false;
  Date expiresAt;
  std::int64_t maxTotalBytes = 0;
  std::int64_t maxFiles = 0;
  std::int64_t usedBytes = 0;
  std::int64_t usedFiles = 0;
  std::int64_t pendingCount = 0;
  std::optional<Date> createdAt;
  std::optional<Date> revokedAt;

  bool operator==(const DropLink&) const = default;
  static DropLink fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct CreateDropLinkRequest {
  static constexpr std::string_view kRecordName = "CreateDropLinkRequest";

  std::string tokenHash;  // lower-case hex SHA-256 of the token; the token never travels
  std::string folderId;
  Bytes linkEnc;
  Date expiresAt;
  std::optional<std::int64_t> maxTotalBytes;
  std::optional<std::int64_t> maxFiles;
  std::optional<Bytes> passwordSalt;  // password-protected links only
  std::optional<Bytes> passwordKey;   // only together with passwordSalt

  bool operator==(const CreateDropLinkRequest&) const = default;
  static CreateDropLinkRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct DropLinkEnvelope {
  static constexpr std::string_view kRecordName = "DropLinkEnvelope";

  DropLink link;

  bool operator==(const DropLinkEnvelope&) const = default;
  static DropLinkEnvelope fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct DropLinksResponse {
  static constexpr std::string_view kRecordName = "DropLinksResponse";

  std::vector<DropLink> links;

  bool operator==(const DropLinksResponse&) const = default;
  static DropLinksResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// One received file waiting in the inbox; `id` is its identity.
struct DropItem {
  static constexpr std::string_view kRecordName = "DropItem";

  std::string id;
  std::string linkId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  Bytes ephemeralPublicKey;  // the sender's one-time key
  Bytes wrappedKey;
  Bytes metaEnc;
  std::optional<Date> createdAt;
  std::optional<Date> expiresAt;

  bool operator==(const DropItem&) const = default;
  static DropItem fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// One page of the inbox; no `nextCursor` ends it.
struct DropInboxResponse {
  static constexpr std::string_view kRecordName = "DropInboxResponse";

  std::vector<DropItem> items;
  std::optional<std::string> nextCursor;

  bool operator==(const DropInboxResponse&) const = default;
  static DropInboxResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// Turns an opened item into a file of the drive, re-sealed under the master key.
struct ClaimDropItemRequest {
  static constexpr std::string_view kRecordName = "ClaimDropItemRequest";

  std::string folderId;
  Bytes metaEnc;
  std::string nameBlindIndex;
  Bytes wrappedFileKey;

  bool operator==(const ClaimDropItemRequest&) const = default;
  static ClaimDropItemRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
