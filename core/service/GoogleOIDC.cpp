/*
 * Signs a user in with Google by the OAuth authorization code flow with PKCE and returns the ID
 * token as a credential. signIn runs the steps in order: it draws the random values, builds the
 * authorization URL, has the presentation context show it, takes the code from the callback and
 * exchanges the code for the token. The random values tie the steps together: the callback must
 * repeat the state, the token request carries the verifier whose hash was in the URL, and the
 * nonce is handed on with the token.
 */
#include "core/service/GoogleOIDC.h"

#include <utility>
#include <vector>

#include "core/api/URLEncoding.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/foundation/URL.h"
#include "core/service/WebAuthPresentationContext.h"
#include "crypto/B64.h"
#include "crypto/TWCrypto.h"

namespace tw {

// --- SSONonce ---------------------------------------------------------------------------------

std::string SSONonce::generate(std::size_t bytes) {
  // The argument counts random bytes, not characters. Base64url holds 6 bits in a character, so 16
  // bytes (128 bits) take 22 characters, not counting padding.
  return B64::encodeURL(TWCrypto::randomBytes(bytes));
}

std::string SSONonce::randomURLSafe(std::size_t bytes) { return generate(bytes); }

// The digest of 32 bytes becomes 64 hex digits, whatever the length of the text.
std::string SSONonce::sha256Hex(std::string_view text) {
  return Hex::encode(TWCrypto::sha256(bytesOf(text)));
}

// --- GoogleOIDCError --------------------------------------------------------------------------

GoogleOIDCError GoogleOIDCError::badCallback(std::string detail) {
  // The sentence is put together before detail is moved into the error. It adds the full stop
  // itself, so callers pass a detail without one.
  GoogleOIDCError error(Case::badCallback, "Google sign-in failed: " + detail + ".");
  error.detail_ = std::move(detail);
  return error;
}

GoogleOIDCError GoogleOIDCError::tokenExchange(int status, std::optional<std::string> message) {
  // With status 400 and the message "invalid_grant" the text is "Google sign-in failed (400):
  // invalid_grant."; without a message it ends after the bracket.
  std::string text = "Google sign-in failed (" + std::to_string(status) + ")";
  if (message) text += ": " + *message;
  GoogleOIDCError error(Case::tokenExchange, text + ".");
  error.status_ = status;
  error.message_ = std::move(message);
  return error;
}

GoogleOIDCError GoogleOIDCError::notConfigured() {
  return GoogleOIDCError(Case::notConfigured, "Google sign-in isn't configured for this app.");
}

GoogleOIDCError GoogleOIDCError::cancelled() {
  return GoogleOIDCError(Case::cancelled, "Cancelled");
}

GoogleOIDCError GoogleOIDCError::stateMismatch() {
  return GoogleOIDCError(Case::stateMismatch,
                         "Google sign-in failed: the response didn't match the request.");
}

GoogleOIDCError GoogleOIDCError::missingIDToken() {
  return GoogleOIDCError(Case::missingIDToken, "Google didn't return an identity token.");
}

// --- GoogleOIDC -------------------------------------------------------------------------------

std::optional<std::string> GoogleOIDC::clientIDFrom(const platform::Bundle& bundle) {
  const auto value = bundle.string(infoPlistKey);
  if (!value) return std::nullopt;
  std::string id = Text::trimmingWhitespace(*value);
  // A "$(" in the value is a build setting that was never filled in. Such a value counts as no
  // client ID, just like an empty one or a placeholder.
  if (id.empty() || id.starts_with("PLACEHOLDER") || id.find("$(") != std::string::npos) {
    return std::nullopt;
  }
  return id;
}

std::optional<GoogleOIDC> GoogleOIDC::fromBundle(const platform::Bundle& bundle) {
  auto id = clientIDFrom(bundle);
  if (!id) return std::nullopt;
  return GoogleOIDC(std::move(*id));
}

std::string GoogleOIDC::reversedClientID() const {
  const std::string_view id = clientID;
  // The suffix is cut only where it is present, so an ID given with or without it leads to the
  // same scheme.
  const std::string_view prefix =
      id.ends_with(clientIDSuffix) ? id.substr(0, id.size() - clientIDSuffix.size()) : id;
  return std::string(reversedClientIDPrefix) + std::string(prefix);
}

// The token request has to repeat the redirect URI of the authorization request exactly, so both
// take it from here.
std::string GoogleOIDC::redirectURI() const { return reversedClientID() + ":/oauth2redirect"; }

// Encodes the raw digest bytes, as the S256 method requires; a hex text of the digest would not
// match what the server computes from the verifier.
std::string GoogleOIDC::codeChallenge(std::string_view verifier) {
  return B64::encodeURL(TWCrypto::sha256(bytesOf(verifier)));
}

GoogleOIDC::AuthorizationRequest GoogleOIDC::makeAuthorizationRequest(std::string codeVerifier,
                                                                      std::string state,
                                                                      std::string nonce) const {
  auto url = URL::parse(authorizationEndpointURL_);
  if (!url || urlPermission(authorizationEndpointURL_) != URLPermission::permitted) {
    throw GoogleOIDCError::badCallback("could not build the authorization URL");
  }
  url->query = encodeQuery({{"client_id", clientID},
                            {"redirect_uri", redirectURI()},
                            {"response_type", "code"},
                            {"scope", std::string(scope)},
                            {"code_challenge", codeChallenge(codeVerifier)},
                            {"code_challenge_method", "S256"},
                            {"state", state},
                            {"nonce", nonce},
                            {"prompt", "select_account"}});
  // The query has already copied the state and the nonce and hashed the verifier, so all three can
  // be moved into the result.
  std::string text = url->string();
  return AuthorizationRequest{std::move(codeVerifier), std::move(state), std::move(nonce),
                              std::move(text)};
}

std::string GoogleOIDC::authorizationCode(std::string_view callbackURL,
                                          std::string_view expectedState) {
  const std::vector<QueryItem> items = queryItems(callbackURL);
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& item : items) {
      // If a name occurs more than once in the callback, its first value counts.
      if (item.name == name) return item.value;
    }
    return std::nullopt;
  };
  if (const auto error = value("error")) {
    // A refusal on the consent page is the user's own choice, so it is reported as a cancellation
    // and not as a failure.
    if (*error == "access_denied") throw GoogleOIDCError::cancelled();
    throw GoogleOIDCError::badCallback(*error);
  }
  const auto state = value("state");
  // A callback without a state is treated like one with the wrong state: neither can be matched to
  // the request that was sent.
  if (!state || *state != expectedState) throw GoogleOIDCError::stateMismatch();
  auto code = value("code");
  if (!code || code->empty()) throw GoogleOIDCError::badCallback("no authorization code");
  return std::move(*code);
}

Bytes GoogleOIDC::tokenRequestBody(std::string_view code, std::string_view codeVerifier) const {
  // The verifier itself is sent here. The server hashes it and compares the result with the
  // code_challenge of the authorization request, so both must come from the same sign-in.
  const std::pair<std::string_view, std::string> pairs[] = {
      {"client_id", clientID},
      {"code", std::string(code)},
      {"code_verifier", std::string(codeVerifier)},
      {"grant_type", "authorization_code"},
      {"redirect_uri", redirectURI()},
  };
  std::string body;
  for (const auto& [name, value] : pairs) {
    // Only the values are encoded; the names are fixed and consist of letters and underscores.
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += encodeFormValue(value);
  }
  return bytesOf(body);
}

std::string GoogleOIDC::exchange(std::string_view code, std::string_view codeVerifier,
                                 HTTPSession& session, std::stop_token stop) const {
  if (urlPermission(tokenEndpointURL_) != URLPermission::permitted) {
    throw GoogleOIDCError::badCallback("bad token endpoint");
  }
  HTTPRequest request;
  request.method = "POST";
  request.url = tokenEndpointURL_;
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.setHeader("Accept", "application/json");
  request.body = tokenRequestBody(code, codeVerifier);
  const HTTPResponse response = session.perform(request, std::move(stop));

  JSON document;
  // A body that is not JSON is judged by the status: an HTML page with status 502 becomes
  // tokenExchange(502) without a message, while one with a success status means that the token is
  // missing.
  try {
    document = TWJSON::parse(textOf(response.body));
  } catch (const JSONDecodingError&) {
    if (response.isSuccess()) throw GoogleOIDCError::missingIDToken();
    throw GoogleOIDCError::tokenExchange(response.status, std::nullopt);
  }
  // A document that is not an object, a missing member and a member that is not a string all count
  // as absent, so odd JSON leads to one of the errors below and not to a JSON type exception.
  const auto stringMember = [&](const char* name) -> std::optional<std::string> {
    if (!document.is_object()) return std::nullopt;
    const auto it = document.find(name);
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!response.isSuccess()) {
    // The description is meant for people to read, so it is preferred to the bare error code.
    auto message = stringMember("error_description");
    if (!message) message = stringMember("error");
    throw GoogleOIDCError::tokenExchange(response.status, std::move(message));
  }
  auto token = stringMember("id_token");
  if (!token || token->empty()) throw GoogleOIDCError::missingIDToken();
  return std::move(*token);
}

SSOCredential GoogleOIDC::signIn(WebAuthPresentationContext& presentationContext,
                                 HTTPSession& session, std::stop_token stop) const {
  // 32 bytes give the verifier 43 characters, the shortest length that PKCE allows, so this count
  // must not be lowered.
  std::string verifier = SSONonce::generate(32);
  std::string state = SSONonce::generate(16);
  std::string nonce = SSONonce::generate(32);
  const AuthorizationRequest request =
      makeAuthorizationRequest(std::move(verifier), std::move(state), std::move(nonce));
  // The second argument is the scheme with which the redirect URI begins. The stop token is copied
  // here because the exchange below still needs it.
  const std::string callback = presentationContext.run(request.url, reversedClientID(), stop);
  const std::string code = authorizationCode(callback, request.state);
  std::string token = exchange(code, request.codeVerifier, session, std::move(stop));
  // The nonce goes along exactly as it was sent in the URL, so that it can be compared with the
  // nonce claim inside the token.
  return SSOCredential{SSOProvider::google, std::move(token), request.nonce};
}

}  // namespace tw
