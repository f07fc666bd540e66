#pragma once

#include <string_view>

#include "crypto/Argon2Params.h"
#include "crypto/CryptoBytes.h"

namespace tw {

// The keys from the user's password: `kek` seals the master key, `authKey` goes to the server
// in place of the password. 32 bytes each.
struct PasswordKeys {
  SecretBytes kek;
  SecretBytes authKey;
  bool operator==(const PasswordKeys&) const = default;
};

// The keys from the 32-byte recovery secret: `rk` seals the master key a second time,
// `rkAuth` authenticates a recovery. 32 bytes each.
struct RecoveryKeys {
  SecretBytes rk;
  SecretBytes rkAuth;
  bool operator==(const RecoveryKeys&) const = default;
};

// Argon2id of the password's UTF-8 bytes exactly as given (not normalised, not trimmed) under
// the account's salt, then HKDF with CryptoContext::kek and ::auth. The stretched bytes are
// wiped. Argon2 failures throw TWCryptoError::argon2. Slow with the default parameters: run it
// off serial executors.
PasswordKeys deriveFromPassword(std::string_view password, ByteView kdfSalt,
                                const Argon2Params& params);

// HKDF of the secret with CryptoContext::rk and ::rkAuth; no stretching.
RecoveryKeys deriveRecoveryKeys(ByteView secret);

}  // namespace tw
