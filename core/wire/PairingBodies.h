#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/Entities.h"

namespace tw {

// Bodies of device pairing: a new device asks to join (start), polls until a signed-in device
// approves; the approving device lists waiting requests and answers one with the master key
// sealed to the new device. Shared rules of Entities.h hold, except that the pending list is
// read in two shapes and the `platform` of a pending request is plain text. Tokens and sealed
// keys in these bodies are secret; nothing here logs them.

// What an approving device knows about a request it is about to approve.
struct PairingInvite {
  std::optional<std::string> pairingId;
  std::string code;                   // the request's 8-character short code
  std::optional<Bytes> publicKey;     // the new device's raw 32-byte X25519 key
  std::optional<std::string> digits;  // 16 typed digits

  // The text cut into runs of 4 characters from its start (the last may be shorter), joined by
  // single blanks: "1234567890123456" gives "1234 5678 9012 3456".
  static std::string format(std::string_view digits);

  bool operator==(const PairingInvite&) const = default;
};

struct PairStartRequest {
  static constexpr std::string_view kRecordName = "PairStartRequest";

  Bytes devicePublicKey;
  std::string deviceName;
  Platform platform = kCurrentPlatform;

  bool operator==(const PairStartRequest&) const = default;
  static PairStartRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct PairStartResponse {
  static constexpr std::string_view kRecordName = "PairStartResponse";

  std::string pairingId;
  std::string code;
  std::string pollSecret;  // sent back in "X-Pairing-Secret" on every poll
  std::optional<Date> expiresAt;

  bool operator==(const PairStartResponse&) const = default;
  static PairStartResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The state of a request as the new device polls it; any `status` text is accepted here.
struct PairPollResponse {
  static constexpr std::string_view kRecordName = "PairPollResponse";

  std::string status;
  std::optional<Bytes> approverPublicKey;
  std::optional<Bytes> encryptedMasterKey;
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  std::optional<Device> device;
  std::optional<User> user;

  bool operator==(const PairPollResponse&) const = default;
  static PairPollResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// One request waiting for approval; `pairingId` is its identity.
struct PendingPairing {
  static constexpr std::string_view kRecordName = "PendingPairing";

  std::string pairingId;
  std::string code;
  std::string deviceName;
  std::string platform;  // any text
  Bytes devicePublicKey;
  std::optional<Date> createdAt;
  std::optional<bool> bound;  // started by a device already signed in to this account

  // The invite an approval from this list works with: id, code and key, no digits.
  PairingInvite invite() const;

  bool operator==(const PendingPairing&) const = default;
  static PendingPairing fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// Written as {"pairings": [...]}. Read first in that shape; if that fails in any way, the whole
// body is read again as a bare array, and only that second error is reported.
struct PendingPairingsResponse {
  static constexpr std::string_view kRecordName = "PendingPairingsResponse";

  std::vector<PendingPairing> pairings;

  bool operator==(const PendingPairingsResponse&) const = default;
  static PendingPairingsResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct PairApproveRequest {
  static constexpr std::string_view kRecordName = "PairApproveRequest";

  std::string pairingId;
  std::string code;
  Bytes approverPublicKey;  // one-time key of this approval
  Bytes encryptedMasterKey;

  bool operator==(const PairApproveRequest&) const = default;
  static PairApproveRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
