#pragma once

#include <string>

#include "core/api/APIClient.h"

namespace tw::testing {

// The password-derived key every test account signs up and logs in with.
inline Bytes testAuthKey() { return Bytes(32, 0x11); }

// The sign-up body of a test account: the auth key above, stand-in wrapped keys.
SignupRequest testSignupRequest(const std::string& email, const AuthParams& params,
                                const std::string& deviceName = "Test Mac");

// Signs a new account up on the server `client` talks to and gives the client its tokens.
AuthResponse signUpTestAccount(APIClient& client, const std::string& email,
                               const std::string& deviceName = "Test Mac");

}  // namespace tw::testing
