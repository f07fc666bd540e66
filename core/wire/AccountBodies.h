#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Bytes.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/Entities.h"

namespace tw {

// Bodies of account creation, password sign-in, token refresh, "who am I" and recovery, plus
// the sign-up availability the client derives from the server's key-derivation parameters.
// All follow the shared rules of Entities.h without exception. Key material in these bodies is
// secret; nothing here logs or prints it.

// The server's answer before a password is stretched or an account created.
struct AuthParams {
  static constexpr std::string_view kRecordName = "AuthParams";

  // The Argon2id costs the server chose for the account. Any integers are read; the pairing
  // and sign-in code checks them before deriving anything.
  struct Argon2 {
    static constexpr std::string_view kRecordName = "AuthParams.Argon2";

    std::int64_t memoryKib = 0;
    std::int64_t iterations = 0;
    std::int64_t parallelism = 0;
    std::int64_t outputLength = 0;

    bool operator==(const Argon2&) const = default;
    static Argon2 fromJSON(const JSONReader& reader);
    JSON toJSON() const;
  };

  Bytes kdfSalt;
  Argon2 argon2;
  std::optional<std::string> signupMode;  // any text; see SignUpAvailability::Mode
  std::optional<bool> signupAvailable;

  bool operator==(const AuthParams&) const = default;
  static AuthParams fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// Whether and how a new account can be created. Never coded.
struct SignUpAvailability {
  enum class Mode { open, invite, closed };

  Mode mode = Mode::open;
  bool available = true;

  bool requiresInviteCode() const { return mode == Mode::invite; }
  // Looks only at `available`: mode closed with available true is not closed.
  bool isClosed() const { return !available; }

  bool operator==(const SignUpAvailability&) const = default;
};

template <>
struct JSONRawTexts<SignUpAvailability::Mode> {
  static constexpr std::string_view typeName = "SignUpAvailability.Mode";
  static constexpr std::array cases{
      std::pair{SignUpAvailability::Mode::open, std::string_view("open")},
      std::pair{SignUpAvailability::Mode::invite, std::string_view("invite")},
      std::pair{SignUpAvailability::Mode::closed, std::string_view("closed")}};
};

struct SignupRequest {
  static constexpr std::string_view kRecordName = "SignupRequest";

  std::string email;
  Bytes authKey;
  Bytes kdfSalt;
  Bytes wrappedMasterKey;
  Bytes wrappedMasterKeyRecovery;
  Bytes recoveryAuthKey;
  std::string deviceName;
  Platform platform = kCurrentPlatform;
  std::optional<std::string> inviteCode;  // an empty code is still written

  bool operator==(const SignupRequest&) const = default;
  static SignupRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct LoginRequest {
  static constexpr std::string_view kRecordName = "LoginRequest";

  std::string email;
  Bytes authKey;
  std::string deviceName;
  Platform platform = kCurrentPlatform;
  std::optional<std::string> deviceId;  // from an earlier sign-in with the same address

  bool operator==(const LoginRequest&) const = default;
  static LoginRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The answer of every request that opens a session.
struct AuthResponse {
  static constexpr std::string_view kRecordName = "AuthResponse";

  User user;
  Device device;
  std::string accessToken;
  std::string refreshToken;
  std::optional<Bytes> wrappedMasterKey;
  std::optional<std::string> keyDelivery;  // carried, never interpreted

  bool operator==(const AuthResponse&) const = default;
  static AuthResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct MeResponse {
  static constexpr std::string_view kRecordName = "MeResponse";

  User user;
  Device device;

  bool operator==(const MeResponse&) const = default;
  static MeResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct RefreshRequest {
  static constexpr std::string_view kRecordName = "RefreshRequest";

  std::string refreshToken;

  bool operator==(const RefreshRequest&) const = default;
  static RefreshRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The refresh answer, and the pair of tokens the API client holds. Emptiness is not checked.
struct TokenPair {
  static constexpr std::string_view kRecordName = "TokenPair";

  std::string accessToken;
  std::string refreshToken;

  bool operator==(const TokenPair&) const = default;
  static TokenPair fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct RecoveryBeginResponse {
  static constexpr std::string_view kRecordName = "RecoveryBeginResponse";

  Bytes kdfSalt;
  Bytes wrappedMasterKeyRecovery;

  bool operator==(const RecoveryBeginResponse&) const = default;
  static RecoveryBeginResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct RecoveryCompleteRequest {
  static constexpr std::string_view kRecordName = "RecoveryCompleteRequest";

  std::string email;
  Bytes recoveryAuthKey;
  Bytes newAuthKey;
  Bytes newKdfSalt;
  Bytes newWrappedMasterKey;
  std::string deviceName;
  Platform platform = kCurrentPlatform;

  bool operator==(const RecoveryCompleteRequest&) const = default;
  static RecoveryCompleteRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
