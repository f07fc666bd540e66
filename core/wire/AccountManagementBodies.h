#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/Entities.h"

namespace tw {

// Bodies of the signed-in account's own settings and of single sign-on: the server's provider
// configuration, sign-in and sign-up with a provider's identity token, linking identities,
// password change, account deletion, recovery-code rotation and storage usage. All follow the
// shared rules of Entities.h; every `provider` is an SSOProvider read strictly.

struct SSOConfig {
  static constexpr std::string_view kRecordName = "SSOConfig";

  struct Apple {
    static constexpr std::string_view kRecordName = "SSOConfig.Apple";

    std::optional<std::string> clientId;

    bool operator==(const Apple&) const = default;
    static Apple fromJSON(const JSONReader& reader);
    JSON toJSON() const;
  };

  struct Google {
    static constexpr std::string_view kRecordName = "SSOConfig.Google";

    std::optional<std::string> clientId;
    std::optional<std::string> iosClientId;

    bool operator==(const Google&) const = default;
    static Google fromJSON(const JSONReader& reader);
    JSON toJSON() const;
  };

  std::optional<Apple> apple;
  std::optional<Google> google;

  bool operator==(const SSOConfig&) const = default;
  static SSOConfig fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct SSOLoginRequest {
  static constexpr std::string_view kRecordName = "SSOLoginRequest";

  SSOProvider provider = SSOProvider::apple;
  std::string idToken;
  std::string nonce;
  std::string deviceName;
  Platform platform = kCurrentPlatform;
  std::optional<std::string> deviceId;

  bool operator==(const SSOLoginRequest&) const = default;
  static SSOLoginRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct SSOSignupRequest {
  static constexpr std::string_view kRecordName = "SSOSignupRequest";

  SSOProvider provider = SSOProvider::apple;
  std::string idToken;
  std::string nonce;
  Bytes wrappedMasterKeyRecovery;
  Bytes recoveryAuthKey;
  std::string deviceName;
  Platform platform = kCurrentPlatform;
  std::optional<std::string> inviteCode;

  bool operator==(const SSOSignupRequest&) const = default;
  static SSOSignupRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// A re-authentication proof: either a password proof (`authKey`) or a provider proof
// (`provider`, `idToken`, `nonce`). Exactly the present fields are written. On its own it is the
// body of the account deletion and of an identity unlink.
struct DeleteAccountRequest {
  static constexpr std::string_view kRecordName = "DeleteAccountRequest";

  std::optional<Bytes> authKey;
  std::optional<SSOProvider> provider;
  std::optional<std::string> idToken;
  std::optional<std::string> nonce;

  static DeleteAccountRequest passwordProof(Bytes authKey);
  static DeleteAccountRequest providerProof(SSOProvider provider, std::string idToken,
                                            std::string nonce);

  bool operator==(const DeleteAccountRequest&) const = default;
  static DeleteAccountRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct LinkIdentityRequest {
  static constexpr std::string_view kRecordName = "LinkIdentityRequest";

  SSOProvider provider = SSOProvider::apple;
  std::string idToken;
  std::string nonce;
  DeleteAccountRequest proof;

  bool operator==(const LinkIdentityRequest&) const = default;
  static LinkIdentityRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct IdentitiesResponse {
  static constexpr std::string_view kRecordName = "IdentitiesResponse";

  std::vector<std::string> identities;  // provider raw texts

  bool operator==(const IdentitiesResponse&) const = default;
  static IdentitiesResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct ChangePasswordRequest {
  static constexpr std::string_view kRecordName = "ChangePasswordRequest";

  Bytes currentAuthKey;
  Bytes newAuthKey;
  Bytes newKdfSalt;
  Bytes newWrappedMasterKey;

  bool operator==(const ChangePasswordRequest&) const = default;
  static ChangePasswordRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The first four fields are a re-authentication proof, written like DeleteAccountRequest.
struct RotateRecoveryRequest {
  static constexpr std::string_view kRecordName = "RotateRecoveryRequest";

  std::optional<Bytes> authKey;
  std::optional<SSOProvider> provider;
  std::optional<std::string> idToken;
  std::optional<std::string> nonce;
  Bytes newWrappedMasterKeyRecovery;
  Bytes newRecoveryAuthKey;

  bool operator==(const RotateRecoveryRequest&) const = default;
  static RotateRecoveryRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct RecoveryWrappedKeyResponse {
  static constexpr std::string_view kRecordName = "RecoveryWrappedKeyResponse";

  Bytes wrappedMasterKeyRecovery;

  bool operator==(const RecoveryWrappedKeyResponse&) const = default;
  static RecoveryWrappedKeyResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The account's storage usage.
struct Usage {
  static constexpr std::string_view kRecordName = "Usage";

  std::int64_t usedBytes = 0;
  std::int64_t quotaBytes = 0;
  std::optional<std::int64_t> fileCount;
  std::optional<std::int64_t> folderCount;
  std::optional<std::int64_t> trashBytes;
  std::optional<std::int64_t> versionBytes;

  // The share of the quota in use: 0 for a quota below 1, else used / quota capped at 1 (a
  // negative use is not raised to 0).
  double fraction() const;

  bool operator==(const Usage&) const = default;
  static Usage fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
