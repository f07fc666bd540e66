#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/HTTPSession.h"
#include "core/foundation/Bytes.h"
#include "core/foundation/Error.h"
#include "core/wire/Entities.h"
#include "platform/bundle/Bundle.h"

namespace tw {

class WebAuthPresentationContext;

// What a provider sign-in yields for the server: the provider, its identity token and the
// nonce the token was issued for. The token and the nonce are secrets of one sign-in: they go
// to the server and nowhere else (no log, no error text).
struct SSOCredential {
  SSOProvider provider = SSOProvider::google;
  std::string idToken;
  std::string nonce;

  bool operator==(const SSOCredential&) const = default;
};

// Random texts for one sign-in, and the hash a host may need for a provider that takes a
// hashed nonce. Pure functions; any thread.
namespace SSONonce {

// `bytes` bytes of the system's secure random source as base64url without padding (32 bytes
// give 43 characters, 16 give 22). Throws when the source fails: never predictable bytes.
std::string generate(std::size_t bytes);
std::string randomURLSafe(std::size_t bytes);  // the same
// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

}  // namespace SSONonce

// A failed Google sign-in; `what()` is the text for the user.
class GoogleOIDCError : public Error {
 public:
  enum class Case {
    badCallback,
    tokenExchange,
    notConfigured,
    cancelled,
    stateMismatch,
    missingIDToken
  };

  static GoogleOIDCError badCallback(std::string detail);
  static GoogleOIDCError tokenExchange(int status, std::optional<std::string> message);
  static GoogleOIDCError notConfigured();
  static GoogleOIDCError cancelled();
  static GoogleOIDCError stateMismatch();
  static GoogleOIDCError missingIDToken();

  Case kind() const { return kind_; }
  const std::string& detail() const { return detail_; }                   // badCallback
  int status() const { return status_; }                                  // tokenExchange
  const std::optional<std::string>& message() const { return message_; }  // tokenExchange
  const std::string& errorDescription() const { return description(); }

  bool operator==(const GoogleOIDCError& other) const {
    return kind_ == other.kind_ && detail_ == other.detail_ && status_ == other.status_ &&
           message_ == other.message_;
  }

 private:
  GoogleOIDCError(Case kind, std::string description)
      : Error(std::move(description)), kind_(kind) {}

  Case kind_;
  std::string detail_;
  int status_ = 0;
  std::optional<std::string> message_;
};

// Google sign-in by the OpenID Connect authorization-code flow with PKCE (S256), a state and a
// nonce: the authorization page is shown through a WebAuthPresentationContext, the code comes
// back to the redirect URI of the reversed client id, and the token request (a public client:
// no client secret) exchanges it for the identity token. The endpoints are Google's unless
// given at construction (tests point them at the local server); either way only https (or http
// to loopback) is used, and the HTTP session follows no redirect.
//
// A value; every method may be called from any thread. `signIn` blocks its caller.
class GoogleOIDC {
 public:
  static constexpr std::string_view authorizationEndpoint =
      "https://accounts.google.com/o/oauth2/v2/auth";
  static constexpr std::string_view tokenEndpoint = "https://oauth2.googleapis.com/token";
  static constexpr std::string_view infoPlistKey = "TWGoogleClientID";
  static constexpr std::string_view scope = "openid email";
  // Google's client ids for installed applications end in this suffix.
  static constexpr std::string_view clientIDSuffix = ".apps.googleusercontent.com";
  // The suffix's labels reversed, each followed by a dot.
  static constexpr std::string_view reversedClientIDPrefix = "com.googleusercontent.apps.";

  // Everything one authorization needs to be checked and finished, and the URL to show.
  struct AuthorizationRequest {
    std::string codeVerifier;
    std::string state;
    std::string nonce;
    std::string url;

    bool operator==(const AuthorizationRequest&) const = default;
  };

  explicit GoogleOIDC(std::string clientID)
      : GoogleOIDC(std::move(clientID), std::string(authorizationEndpoint),
                   std::string(tokenEndpoint)) {}
  GoogleOIDC(std::string clientID, std::string authorizationEndpointURL,
             std::string tokenEndpointURL)
      : clientID(std::move(clientID)),
        authorizationEndpointURL_(std::move(authorizationEndpointURL)),
        tokenEndpointURL_(std::move(tokenEndpointURL)) {}

  // The bundle's "TWGoogleClientID", trimmed; none when it is not text, empty, begins with
  // "PLACEHOLDER" or contains "$(" (a build setting nobody filled in).
  static std::optional<std::string> clientIDFrom(const platform::Bundle& bundle);
  static std::optional<GoogleOIDC> fromBundle(const platform::Bundle& bundle);

  std::string reversedClientID() const;
  std::string redirectURI() const;  // reversedClientID + ":/oauth2redirect"

  // The S256 challenge of RFC 7636: base64url (no padding) of SHA-256 of the verifier.
  static std::string codeChallenge(std::string_view verifier);

  // Throws badCallback("could not build the authorization URL") when the endpoint is not a
  // URL this client may send the user to.
  AuthorizationRequest makeAuthorizationRequest(std::string codeVerifier, std::string state,
                                                std::string nonce) const;
  // The code of a callback URL. An "error" item is reported first (access_denied: cancelled;
  // any other: badCallback with it), then the state (stateMismatch), then the code
  // (badCallback("no authorization code")).
  static std::string authorizationCode(std::string_view callbackURL,
                                       std::string_view expectedState);
  // The form body of the token request.
  Bytes tokenRequestBody(std::string_view code, std::string_view codeVerifier) const;
  // The identity token for the code: badCallback("bad token endpoint"), tokenExchange,
  // missingIDToken, or the HTTP session's error unchanged. The session bounds the wait (a
  // CurlHTTPSession gives up after 60 s without connecting or without a byte).
  std::string exchange(std::string_view code, std::string_view codeVerifier, HTTPSession& session,
                       std::stop_token stop = {}) const;
  // The whole flow: fresh verifier, state and nonce, the page, the callback, the exchange.
  // Every failure is passed on unchanged.
  SSOCredential signIn(WebAuthPresentationContext& presentationContext, HTTPSession& session,
                       std::stop_token stop = {}) const;

  const std::string clientID;

 private:
  std::string authorizationEndpointURL_;
  std::string tokenEndpointURL_;
};

}  // namespace tw
