/*
 * Plays the provider's side of an OAuth code flow with PKCE. authorize checks the request, stores
 * a grant under a fresh code and redirects with that code; token takes the grant out again, checks
 * it against the form and signs an identity token, while mint signs one directly from a control
 * call. Settings, pending grants and the signing key live in the shared State under its mutex. The
 * control routes change the settings that make either endpoint misbehave on purpose.
 */
#include "devserver/FakeOIDCProvider.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "devserver/AccountRules.h"
#include "devserver/BodyReader.h"
#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace {

using nlohmann::json;

constexpr std::int64_t kIdentityTokenLifetime = 3600;  // seconds

// Percent-encodes a query component as a browser would read it back: unreserved characters,
// "/" and ":" stay.
std::string queryComponent(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // std::isalnum is undefined for negative values, which a plain char can hold, and the shift
    // below needs the unsigned value too. For example "@" (0x40) becomes "%40".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Google's client ids end in ".apps.googleusercontent.com"; the redirect URI's scheme is the id
// with those labels reversed in front.
std::string redirectUriOf(const std::string& clientId) {
  static const std::string suffix = ".apps.googleusercontent.com";
  // For example "12-abc.apps.googleusercontent.com" gives
  // "com.googleusercontent.apps.12-abc:/oauth2redirect". An id without the suffix is used whole.
  const bool hasSuffix = clientId.size() >= suffix.size() && clientId.ends_with(suffix);
  return "com.googleusercontent.apps." +
         (hasSuffix ? clientId.substr(0, clientId.size() - suffix.size()) : clientId) +
         ":/oauth2redirect";
}

// The token endpoint's failures, in OAuth's shape rather than the API's envelope.
Response oauthError(int status, const std::string& error, const std::string& description) {
  return Response::json(status, {{"error", error}, {"error_description", description}});
}

// Pairs of an "application/x-www-form-urlencoded" body; nullopt when one does not decode or a
// name repeats.
std::optional<std::map<std::string, std::string>> formFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  for (std::size_t start = 0; start < body.size();) {
    // The last pair has no "&" after it, so npos is cut down to the body's size. "a=1&b=2" gives
    // the pieces 0 to 3 and 4 to 7; start then becomes 8, past the size of 7, and the loop ends.
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string piece = body.substr(start, end - start);
    // Without an "=" the whole piece is the name and the value is empty, since substr(0, npos)
    // takes everything.
    const std::size_t equals = piece.find('=');
    const auto name = wire::percentDecode(piece.substr(0, equals), true);
    const auto value = wire::percentDecode(
        equals == std::string::npos ? std::string() : piece.substr(equals + 1), true);
    if (!name || !value || !fields.emplace(*name, *value).second) return std::nullopt;
    start = end + 1;
  }
  return fields;
}

}  // namespace

void FakeOIDCProvider::addRoutes(Router& router) {
  router.add("GET", "/oauth2/auth",
             [this](const Request& r, const Params&) { return authorize(r); });
  router.add("POST", "/oauth2/token", [this](const Request& r, const Params&) { return token(r); });
}

void FakeOIDCProvider::addControlRoutes(Router& router) {
  router.add("GET", "/__control/sso", [this](const Request&, const Params&) { return settings(); });
  router.add("PATCH", "/__control/sso",
             [this](const Request& r, const Params&) { return updateSettings(r); });
  router.add("POST", "/__control/sso/tokens",
             [this](const Request& r, const Params&) { return mint(r); });
}

std::string FakeOIDCProvider::issueIdentityToken(const std::string& issuer,
                                                 const std::string& audience,
                                                 const std::string& subject,
                                                 const std::optional<std::string>& email,
                                                 const std::string& nonce, std::int64_t expiresIn) {
  // Read once for both claims, so that exp minus iat is exactly expiresIn. A negative expiresIn
  // gives a token that has already expired.
  const std::int64_t now = state_.nowSeconds();
  json claims = {{"iss", issuer},  {"aud", audience}, {"sub", subject},
                 {"nonce", nonce}, {"iat", now},      {"exp", now + expiresIn}};
  // Without an email both claims are left out, rather than sent as null or false.
  if (email) {
    claims["email"] = *email;
    claims["email_verified"] = true;
  }
  return state_.identityTokens.sign(claims);
}

Response FakeOIDCProvider::authorize(const Request& request) {
  // A missing parameter reads as an empty string, so the checks below treat missing and empty
  // alike.
  const auto item = [&](const char* name) {
    const auto it = request.query.find(name);
    return it == request.query.end() ? std::string() : it->second;
  };
  MutexLock lock(state_.mutex);
  const SSOSettings sso = state_.sso;
  // Has to come before the client_id check: with no client configured, a request without a
  // client_id would compare equal to the empty setting.
  if (sso.googleClientId.empty()) throw ApiError::badRequest("no Google client is configured");
  if (item("client_id") != sso.googleClientId) throw ApiError::badRequest("unknown client_id");
  const std::string redirectUri = redirectUriOf(sso.googleClientId);
  if (item("redirect_uri") != redirectUri) throw ApiError::badRequest("redirect_uri mismatch");
  if (item("response_type") != "code") throw ApiError::badRequest("response_type must be code");
  if (item("scope") != "openid email") throw ApiError::badRequest("scope must be openid email");
  if (item("code_challenge_method") != "S256") {
    throw ApiError::badRequest("code_challenge_method must be S256");
  }
  const std::string challenge = item("code_challenge");
  // Decoded only to check that it has the 32 bytes of a SHA-256. The text as received goes into
  // the grant, and token compares against that text.
  const auto challengeBytes = wire::base64UrlDecode(challenge);
  if (!challengeBytes || challengeBytes->size() != 32) {
    throw ApiError::badRequest("code_challenge must be a base64url SHA-256");
  }
  const std::string state = item("state");
  const std::string nonce = item("nonce");
  if (state.empty()) throw ApiError::badRequest("state is required");
  if (nonce.empty()) throw ApiError::badRequest("nonce is required");

  std::string query;
  // Both modes send the browser back with an error and the correct state, and store no grant, so
  // there is nothing to redeem.
  if (sso.authorizeMode == "deny" || sso.authorizeMode == "error") {
    query = "error=" + std::string(sso.authorizeMode == "deny" ? "access_denied" : "server_error") +
            "&state=" + queryComponent(state);
  } else {
    std::string code;
    // In "emptyCode" mode the redirect carries "code=" with no value, and no grant is stored.
    if (sso.authorizeMode != "emptyCode") {
      // 24 random bytes make 32 base64url characters without padding, so codes do not collide in
      // practice.
      code = "4/" + wire::base64UrlEncode(crypto::randomBytes(24));
      // The grant copies the client, subject and email as they are now; changing the settings
      // before the code is redeemed does not alter the token it yields.
      state_.authorizationCodes[code] = AuthorizationGrant{
          sso.googleClientId, redirectUri, challenge, nonce, sso.googleSubject, sso.googleEmail};
    }
    // Only the returned state is bent, "abc" to "abcx"; the code beside it is real and stored, so
    // it is up to the client to notice.
    const std::string returned = sso.authorizeMode == "wrongState" ? state + "x" : state;
    query = "code=" + queryComponent(code) + "&state=" + queryComponent(returned);
  }
  Response response;
  response.status = 302;
  response.headers.emplace_back("Location", redirectUri + "?" + query);
  return response;
}

Response FakeOIDCProvider::token(const Request& request) {
  // Parsed before the lock is taken, but a bad form is reported only after the modes below, which
  // answer whatever the body holds.
  const auto fields = formFields(request.body);
  MutexLock lock(state_.mutex);
  const std::string mode = state_.sso.tokenMode;
  // The forced modes return before the code is looked up, so they do not use it up: once the mode
  // is back to "ok", the same code can still be redeemed.
  if (mode == "error") return oauthError(400, "invalid_grant", "Bad Request");
  if (mode == "errorOnly") return Response::json(400, {{"error", "invalid_grant"}});
  if (mode == "notJson") return Response::bytes(200, "<html>ok</html>", "text/html");
  if (mode == "notJsonFailure") return Response::bytes(500, "<html>oops</html>", "text/html");
  if (mode == "noIdToken") {
    return Response::json(200, {{"access_token", "ya29.dev"}, {"token_type", "Bearer"}});
  }

  if (!fields) return oauthError(400, "invalid_request", "the body is not a form");
  const auto field = [&](const char* name) {
    const auto it = fields->find(name);
    return it == fields->end() ? std::string() : it->second;
  };
  // The presence of the field is enough to refuse, even when its value is empty.
  if (fields->contains("client_secret")) {
    return oauthError(400, "invalid_request", "a public client sends no client_secret");
  }
  if (field("grant_type") != "authorization_code") {
    return oauthError(400, "unsupported_grant_type", "grant_type must be authorization_code");
  }
  const auto found = state_.authorizationCodes.find(field("code"));
  if (found == state_.authorizationCodes.end()) {
    return oauthError(400, "invalid_grant", "unknown or used code");
  }
  // A code is good for one attempt, whatever its outcome.
  const AuthorizationGrant grant = found->second;
  // The grant was copied because erasing ends the life of the map's entry. Erasing before the
  // checks below means that a wrong redirect_uri or verifier uses the code up too.
  state_.authorizationCodes.erase(found);
  if (field("client_id") != grant.clientId || field("redirect_uri") != grant.redirectUri) {
    return oauthError(400, "invalid_grant", "client_id or redirect_uri mismatch");
  }
  // Repeats the client's S256 step: the base64url of the verifier's SHA-256 must equal the
  // challenge authorize stored, character for character.
  if (wire::base64UrlEncode(crypto::sha256(field("code_verifier"))) != grant.codeChallenge) {
    return oauthError(400, "invalid_grant", "code_verifier does not match the challenge");
  }
  // Audience, subject, email and nonce come from the grant, so the token belongs to the sign-in
  // that got the code and not to the current settings.
  const std::string idToken =
      issueIdentityToken(identityIssuer(state_, "google"), grant.clientId, grant.subject,
                         grant.email, grant.nonce, kIdentityTokenLifetime);
  return Response::json(200, {{"access_token", "ya29.dev"},
                              {"expires_in", kIdentityTokenLifetime},
                              {"scope", "openid email"},
                              {"token_type", "Bearer"},
                              {"id_token", idToken}});
}

Response FakeOIDCProvider::settings() {
  // Takes the mutex itself, so a caller must not be holding it.
  MutexLock lock(state_.mutex);
  const SSOSettings sso = state_.sso;
  return Response::json(200, {{"googleClientId", sso.googleClientId},
                              {"googleSubject", sso.googleSubject},
                              {"googleEmail", sso.googleEmail ? json(*sso.googleEmail) : json()},
                              {"authorizeMode", sso.authorizeMode},
                              {"tokenMode", sso.tokenMode},
                              {"noAccountDetails", sso.noAccountDetails}});
}

Response FakeOIDCProvider::updateSettings(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  // Gives the chosen mode, or nullopt when the key is absent, which leaves the setting as it was.
  // Modes are checked against these lists here, so a new one has to be added to its list as well
  // as to the handler that acts on it.
  const auto oneOf = [&](const char* key, std::initializer_list<const char*> allowed) {
    const auto value = body.optionalString(key, 32);
    if (value &&
        std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return *value == a; })) {
      body.fail(key, "unknown mode");
    }
    return value;
  };
  const auto authorizeMode =
      oneOf("authorizeMode", {"ok", "deny", "error", "wrongState", "emptyCode"});
  const auto tokenMode =
      oneOf("tokenMode", {"ok", "error", "errorOnly", "notJson", "notJsonFailure", "noIdToken"});
  const auto details = body.value("noAccountDetails");
  // null is allowed and is stored as such; mentions tells it apart from a key that is absent.
  if (body.mentions("noAccountDetails") && !details.is_null() && !details.is_object()) {
    body.fail("noAccountDetails", "expected an object or null");
  }
  {
    MutexLock lock(state_.mutex);
    // Changes go to a copy that replaces the settings only at the end. A request with a good
    // googleClientId and an empty googleSubject therefore changes neither.
    SSOSettings sso = state_.sso;
    if (const auto id = body.optionalString("googleClientId", 512)) sso.googleClientId = *id;
    if (const auto subject = body.optionalString("googleSubject", 255)) {
      if (subject->empty()) body.fail("googleSubject", "must not be empty");
      sso.googleSubject = *subject;
    }
    // Assigned whenever the key is present, so that null clears the email; the fields above can
    // only be replaced.
    if (body.mentions("googleEmail")) sso.googleEmail = body.optionalString("googleEmail", 254);
    if (authorizeMode) sso.authorizeMode = *authorizeMode;
    if (tokenMode) sso.tokenMode = *tokenMode;
    if (body.mentions("noAccountDetails")) sso.noAccountDetails = details;
    state_.sso = std::move(sso);
  }
  // Called after the block above has released the mutex, because settings locks it again.
  return settings();
}

Response FakeOIDCProvider::mint(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string provider = readProvider(body);
  const std::string subject = body.string("subject", 255);
  const auto email = body.optionalString("email", 254);
  const std::string nonce = body.string("nonce", 1024);
  // The range is not limited, so that a test can ask for an expired token: -60 puts exp one minute
  // before iat.
  const std::int64_t expiresIn = body.optionalInteger("expiresIn").value_or(kIdentityTokenLifetime);
  // Needed for the default issuer and audience, which are worked out from the state, and for
  // issueIdentityToken, which requires the mutex.
  MutexLock lock(state_.mutex);
  const std::string issuer =
      body.optionalString("issuer", 512).value_or(identityIssuer(state_, provider));
  const std::string audience =
      body.optionalString("audience", 512).value_or(identityAudience(state_, provider));
  return Response::json(
      201, {{"idToken", issueIdentityToken(issuer, audience, subject, email, nonce, expiresIn)}});
}

}  // namespace tw::devserver
