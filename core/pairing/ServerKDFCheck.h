#pragma once

#include <string>

#include "core/foundation/Error.h"
#include "core/wire/AccountBodies.h"
#include "crypto/Argon2Params.h"

namespace tw {

// The server's Argon2id choice was outside the bounds this client accepts. Nothing derived from
// the password has been made or sent when it is thrown.
class ServerKDFError : public Error {
 public:
  // `supportAddress` is where the user is asked to turn (the web base URL's support page).
  explicit ServerKDFError(const std::string& supportAddress);
};

// Checks the Argon2id parameters that GET /auth/params answered before anything is derived from
// the password: memory 64 MiB to 4 GiB, 3 to 64 passes, 1 to 64 lanes, exactly 32 bytes of output
// (the lower bounds and the output length are `floor`'s, the library's defaults unless a test
// passes cheaper ones). Returns them unchanged; anything else, without saying which bound failed,
// throws ServerKDFError naming `supportAddress`. Pure: no state, safe from any thread.
Argon2Params validateServerKDFParams(const AuthParams::Argon2& server,
                                     const std::string& supportAddress,
                                     const Argon2Params& floor = Argon2Params::defaults());

}  // namespace tw
