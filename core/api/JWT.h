#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"

namespace tw {

// Reads the claims of a JSON Web Token without verifying its signature: the server remains
// the judge of every token. Used to renew an access token shortly before it expires and to
// read the e-mail of a provider's identity token. Pure functions; any thread.
namespace JWT {

// The payload segment (the second non-empty piece between dots, base64url) as a JSON object;
// absent on any failure.
std::optional<JSON> payload(std::string_view token);

// The claim when the payload holds it as a JSON string.
std::optional<std::string> stringClaim(std::string_view name, std::string_view token);

// The "exp" claim when it is a JSON number, as seconds since 1970 (fractions kept).
std::optional<Date> expirationDate(std::string_view token);

}  // namespace JWT
}  // namespace tw
