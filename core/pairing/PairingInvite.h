#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/wire/PairingBodies.h"

namespace tw {

// What an approving device makes of what the user scanned or typed, and the 16 digits it shows
// for a waiting request. The wire record PairingInvite holds the result; these functions need
// the pairing digits and base64url of the cryptography library, which the wire model does not
// link. Pure functions, callable from any thread.

// A pairing link "tarnwell://pair?id=…&code=…&pub=…" (blanks and line breaks around it
// allowed): scheme and host compared exactly, the first of a repeated item wins, an item
// without a value counts as empty. `code` and `pub` are required; `pub` must be base64url and
// `code` exactly the first 8 pairing digits of that key. Absent for anything else.
std::optional<PairingInvite> parseScanned(std::string_view text);

// 16 ASCII digits once every white-space character and every "-" is dropped (other dashes and
// digits of other scripts do not count); absent otherwise. The code is the first 8.
std::optional<PairingInvite> parseTyped(std::string_view text);

// The 16 pairing digits of the request's key in groups of 4: what the new device shows for its
// own key, computed here from the key, never taken from the server.
std::string formattedCode(const PendingPairing& pairing);

}  // namespace tw
