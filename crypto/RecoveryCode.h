#pragma once

#include <string>
#include <string_view>

#include "crypto/CryptoBytes.h"

namespace tw {

// The recovery code: the recovery secret in RFC 4648 base32 (upper case, no padding) cut into
// groups of 4 joined by "-". A 32-byte secret gives 13 groups, 64 characters in all.
std::string formatRecoveryCode(ByteView secret);

// Reads a code as typed: any case, dashes anywhere or none, any Unicode white space. Only
// exactly 52 base32 characters decoding to 32 bytes with zero fill bits are accepted; anything
// else throws TWCryptoError::invalidRecoveryCode.
SecretBytes parseRecoveryCode(std::string_view text);

}  // namespace tw
