#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "devserver/BodyReader.h"
#include "devserver/Http.h"
#include "devserver/State.h"

// Rules shared by the endpoints that create accounts, sign devices in and check a second proof
// of the user: the fields of their bodies, new accounts and devices, the sign-up modes and the
// proof itself.
//
// Functions that take the state expect its mutex held.
namespace tw::devserver {

inline constexpr std::size_t kKeyBytes = 256;

std::string readEmail(const BodyReader& body);
std::string readPlatform(const BodyReader& body);
std::string readDeviceName(const BodyReader& body);
// A base64 key of at most kKeyBytes bytes, not empty.
std::string readKey(const BodyReader& body, const std::string& key);
// "apple" or "google" under "provider".
std::string readProvider(const BodyReader& body);

// A wrong password proof: a 401 whose message the client does not take for an expired token.
ApiError wrongPassword();

// Registers a new device of the account (recorded in its change feed).
Device& newDevice(State& state, Account& account, const std::string& name,
                  const std::string& platform) REQUIRES(state.mutex);
// Stores a new account (its id, root folder, creation time and quota are filled in here) with its
// first device.
std::pair<Account*, Device*> openAccount(State& state, Account account,
                                         const std::string& deviceName, const std::string& platform)
    REQUIRES(state.mutex);
// The device a sign-in uses: the remembered one when it is a live device of the account (renamed),
// else a new one.
Device& deviceForSignIn(State& state, Account& account, const std::optional<std::string>& deviceId,
                        const std::string& deviceName, const std::string& platform)
    REQUIRES(state.mutex);

// Throws the 403 of a closed sign-up or of a missing or unknown invite code.
void requireSignupAllowed(const Settings& settings, const std::optional<std::string>& inviteCode);

// What a verified identity token says.
struct VerifiedIdentity {
  Identity identity;
  std::optional<std::string> email;
};

// Checks a provider's identity token: signature, issuer, audience (the provider's client id),
// expiry by the server clock, and a "nonce" claim equal to `nonce`. Else the 401 "invalid
// identity token" (reason "invalid_identity_token"), which no token renewal cures.
VerifiedIdentity verifyIdentityToken(State& state, const std::string& provider,
                                     const std::string& idToken, const std::string& nonce)
    REQUIRES(state.mutex);
// The issuer and audience the fake providers put into their tokens.
std::string identityIssuer(const State& state, const std::string& provider);
std::string identityAudience(const State& state, const std::string& provider) REQUIRES(state.mutex);

// The second proof of account deletion, recovery-key rotation and identity links: a password's
// authentication key, or a provider's identity token for an identity linked to the account.
// A refused proof is a 401 the client does not take for an expired token.
void checkProof(State& state, const Account& account, const BodyReader& body) REQUIRES(state.mutex);

}  // namespace tw::devserver
