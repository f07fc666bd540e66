#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"

namespace tw {

// The core entities of the server's JSON API: the account, its devices, and the server's
// records of folders and files, with the two enumerations they refer to.
//
// Every body of the API follows the same rules, which the readers and writers of this directory
// implement by hand: keys are the field names; a required field is always written and must be
// present, non-null and of its type when read; an optional field is left out when absent and
// reads as absent when missing or null, while a value of the wrong type fails the whole body;
// integers are whole 64-bit numbers, truth values are JSON true and false only, bytes are padded
// standard base64 and dates are ISO-8601 texts (written as "YYYY-MM-DDTHH:MM:SS.mmmZ"). Keys a
// record does not know are ignored. `User` is read more leniently, as described on it.
//
// All records are plain values: copy them freely between threads.

// The kind of device a client runs on. Decoded strictly from its raw text.
enum class Platform { macos, ios, web };

// The platform this client names when a request asks for one.
inline constexpr Platform kCurrentPlatform = Platform::macos;

// An identity provider for single sign-on. Decoded strictly from its raw text (which is also
// its id).
enum class SSOProvider { apple, google };

// The user-facing name of a provider ("Apple", "Google").
std::string_view displayName(SSOProvider provider);

template <>
struct JSONRawTexts<Platform> {
  static constexpr std::string_view typeName = "Platform";
  static constexpr std::array cases{std::pair{Platform::macos, std::string_view("macos")},
                                    std::pair{Platform::ios, std::string_view("ios")},
                                    std::pair{Platform::web, std::string_view("web")}};
};

template <>
struct JSONRawTexts<SSOProvider> {
  static constexpr std::string_view typeName = "SSOProvider";
  static constexpr std::array cases{std::pair{SSOProvider::apple, std::string_view("apple")},
                                    std::pair{SSOProvider::google, std::string_view("google")}};
};

// The account as the server reports it.
//
// Read leniently: only `id`, `email` and `rootFolderId` can fail the body. A `plan`,
// `quotaBytes`, `createdAt` or `hasPassword` of the wrong type reads as absent; `identities`
// keeps the string elements of an array and is absent for anything that is not an array.
struct User {
  static constexpr std::string_view kRecordName = "User";

  std::string id;
  std::string email;
  std::string rootFolderId;
  std::optional<std::string> plan;
  std::optional<std::int64_t> quotaBytes;
  std::optional<Date> createdAt;
  std::optional<bool> hasPassword;
  // Raw provider texts, known or not.
  std::optional<std::vector<std::string>> identities;

  // The known providers among `identities`, in order (repeats kept, unknown texts skipped).
  std::vector<SSOProvider> linkedProviders() const;
  // Every identity text, known or not, plus one for a password.
  std::int64_t signInMethodCount() const;

  bool operator==(const User&) const = default;
  static User fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// One device registered with the account. `platform` is the server's text, not a Platform.
struct Device {
  static constexpr std::string_view kRecordName = "Device";

  std::string id;
  std::string name;
  std::string platform;
  std::optional<Date> createdAt;
  std::optional<Date> lastSeenAt;
  std::optional<Date> revokedAt;
  std::optional<bool> current;

  bool isRevoked() const { return revokedAt.has_value(); }
  bool isCurrent() const { return current.value_or(false); }

  bool operator==(const Device&) const = default;
  static Device fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The server's record of a folder.
struct RemoteFolder {
  static constexpr std::string_view kRecordName = "RemoteFolder";

  std::string id;
  std::optional<std::string> parentId;  // absent for the root folder
  std::optional<Bytes> metaEnc;         // sealed FolderMeta
  std::optional<std::string> nameBlindIndex;
  std::optional<Date> createdAt;
  std::optional<Date> updatedAt;
  std::optional<Date> deletedAt;  // present while the folder is in the trash
  std::optional<std::int64_t> seq;

  bool operator==(const RemoteFolder&) const = default;
  static RemoteFolder fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The server's record of a file.
struct RemoteFile {
  static constexpr std::string_view kRecordName = "RemoteFile";

  std::string id;
  std::string folderId;
  Bytes metaEnc;  // sealed FileMeta
  std::optional<std::string> nameBlindIndex;
  std::string blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  Bytes wrappedFileKey;
  std::int64_t version = 0;
  std::optional<bool> hasThumbnail;  // absent counts as false, but is not equal to false
  std::optional<Date> createdAt;
  std::optional<Date> updatedAt;
  std::optional<Date> deletedAt;  // present while the file is in the trash
  std::optional<std::string> createdByDeviceId;
  std::optional<std::int64_t> seq;

  bool operator==(const RemoteFile&) const = default;
  static RemoteFile fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
