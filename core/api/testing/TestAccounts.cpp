/*
 * Builds a sign-up request from fixed key bytes and the caller's salt, then uses it to open an
 * account and log the client in.
 */
#include "core/api/testing/TestAccounts.h"

namespace tw::testing {

SignupRequest testSignupRequest(const std::string& email, const AuthParams& params,
                                const std::string& deviceName) {
  SignupRequest request;
  request.email = email;
  request.authKey = testAuthKey();
  request.kdfSalt = params.kdfSalt;
  request.wrappedMasterKey = Bytes(60, 0x22);
  request.wrappedMasterKeyRecovery = Bytes(60, 0x33);
  request.recoveryAuthKey = Bytes(32, 0x44);
  request.deviceName = deviceName;
  return request;
}

AuthResponse signUpTestAccount(APIClient& client, const std::string& email,
                               const std::string& deviceName) {
  // The client's authParams() answer comes first because its salt goes into the request.
  const AuthResponse session =
      client.signup(testSignupRequest(email, client.authParams(email), deviceName));
  client.setTokens(TokenPair{session.accessToken, session.refreshToken});
  return session;
}

}  // namespace tw::testing
