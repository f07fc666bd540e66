/*
 * Checks the parts of the sign-in that need no server: reading the client id, deriving the
 * redirect URI, random texts and hashes, the exact text of the authorization URL and token
 * request, the order in which a callback is judged, and the error texts. Most tests run a table of
 * inputs and report a failed row without stopping the others. The last two drive signIn and
 * exchange to an early failure, a closed window and a refused endpoint, so they wait for no token
 * reply.
 */
#include "core/service/GoogleOIDC.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/api/CurlHTTPSession.h"
#include "core/foundation/Bytes.h"
#include "core/foundation/TWJSON.h"
#include "core/service/WebAuthPresentationContext.h"
#include "platform/webauth/testing/HeadlessWebAuthenticator.h"

namespace tw {
namespace {

constexpr const char* kClientID = "1234-abc.apps.googleusercontent.com";

TEST(GoogleOIDCTest, ClientIDFromTheBundle) {
  // Surrounding white space is trimmed before the other checks, so a blank value counts as empty.
  // The placeholder test looks at the beginning and respects case, which is why "placeholder-1234"
  // is accepted, while "$(" is refused anywhere in the text. A number is refused rather than
  // converted.
  const std::pair<nlohmann::ordered_json, std::optional<std::string>> cases[] = {
      {{{"TWGoogleClientID", kClientID}}, kClientID},
      {{{"TWGoogleClientID", " \n\t1234-abc.apps.googleusercontent.com\r\n "}}, kClientID},
      {{{"TWGoogleClientID", ""}}, std::nullopt},
      {{{"TWGoogleClientID", " \n "}}, std::nullopt},
      {{{"TWGoogleClientID", "PLACEHOLDER"}}, std::nullopt},
      {{{"TWGoogleClientID", "PLACEHOLDER-1234.apps.googleusercontent.com"}}, std::nullopt},
      {{{"TWGoogleClientID", "placeholder-1234"}}, "placeholder-1234"},
      {{{"TWGoogleClientID", "$(GOOGLE_CLIENT_ID)"}}, std::nullopt},
      {{{"TWGoogleClientID", "abc$(X)def"}}, std::nullopt},
      {{{"TWGoogleClientID", 1234}}, std::nullopt},
      {nlohmann::ordered_json::object(), std::nullopt},
  };
  for (const auto& [info, expected] : cases) {
    const platform::Bundle bundle(info);
    EXPECT_EQ(GoogleOIDC::clientIDFrom(bundle), expected) << info.dump();
    const auto oidc = GoogleOIDC::fromBundle(bundle);
    // fromBundle must accept and refuse the same values as clientIDFrom, and must keep the trimmed
    // id.
    EXPECT_EQ(oidc ? std::optional(oidc->clientID) : std::nullopt, expected) << info.dump();
  }
}

TEST(GoogleOIDCTest, ReversedClientIDAndRedirectURI) {
  // The suffix is removed only at the very end of the id. An id without it, or with more text
  // behind it, is put whole after the prefix, and an id that is just the suffix leaves the bare
  // prefix.
  const std::pair<const char*, const char*> cases[] = {
      {kClientID, "com.googleusercontent.apps.1234-abc"},
      {"1234-abc", "com.googleusercontent.apps.1234-abc"},
      {"x.apps.googleusercontent.com.evil",
       "com.googleusercontent.apps.x.apps.googleusercontent.com.evil"},
      {".apps.googleusercontent.com", "com.googleusercontent.apps."},
  };
  for (const auto& [id, reversed] : cases) {
    const GoogleOIDC oidc(id);
    EXPECT_EQ(oidc.reversedClientID(), reversed) << id;
    EXPECT_EQ(oidc.redirectURI(), std::string(reversed) + ":/oauth2redirect") << id;
  }
}

TEST(GoogleOIDCTest, RandomTextsAreURLSafe) {
  // Unpadded base64url needs the bits divided by 6, rounded up: 256 / 6 gives 43 and 128 / 6 gives
  // 22.
  for (const auto& [bytes, length] : {std::pair{32u, 43u}, std::pair{16u, 22u}}) {
    const std::string a = SSONonce::generate(bytes);
    const std::string b = SSONonce::randomURLSafe(bytes);
    for (const std::string& text : {a, b}) {
      EXPECT_EQ(text.size(), length);
      // The parameter is unsigned because isalnum is undefined for negative values, which a plain
      // char can hold.
      EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
      })) << text;
    }
    EXPECT_NE(a, b);
  }
}

TEST(GoogleOIDCTest, CodeChallengeAndHash) {
  // The verifier and challenge are the worked example of RFC 7636, so a wrong alphabet, leftover
  // padding or hashing of decoded bytes would show here.
  EXPECT_EQ(GoogleOIDC::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(SSONonce::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GoogleOIDCTest, AuthorizationURLText) {
  const GoogleOIDC oidc(kClientID);
  // The nonce holds the three characters that tell the escaping rules apart: in the URL "+"
  // becomes %2B and "=" becomes %3D, but "/" stays as it is.
  const auto request = oidc.makeAuthorizationRequest("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                                                     "st-1", "nonce+/=1");
  EXPECT_EQ(request.codeVerifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(request.state, "st-1");
  EXPECT_EQ(request.nonce, "nonce+/=1");
  // Comparing the whole text also fixes the order of the items. The redirect URI keeps its colon
  // and slash here, unlike in the token request body.
  EXPECT_EQ(request.url,
            "https://accounts.google.com/o/oauth2/v2/auth"
            "?client_id=1234-abc.apps.googleusercontent.com"
            "&redirect_uri=com.googleusercontent.apps.1234-abc:/oauth2redirect"
            "&response_type=code"
            "&scope=openid%20email"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256"
            "&state=st-1"
            "&nonce=nonce%2B/%3D1"
            "&prompt=select_account");

  // Another endpoint's own query is replaced.
  const GoogleOIDC local("id", "http://127.0.0.1:9/oauth2/auth?old=1", "http://127.0.0.1:9/t");
  EXPECT_TRUE(local.makeAuthorizationRequest("v", "s", "n")
                  .url.starts_with("http://127.0.0.1:9/oauth2/auth?client_id=id&redirect_uri="));
  // In turn: no URL at all, plain http to a host that is not loopback, a scheme other than http or
  // https, and an empty text. The constructor accepts them; the error comes when the request is
  // made.
  for (const char* endpoint : {"not a url", "http://accounts.example/auth", "file:///auth", ""}) {
    const GoogleOIDC bad("id", endpoint, "https://t.example/");
    try {
      bad.makeAuthorizationRequest("v", "s", "n");
      ADD_FAILURE() << endpoint;
    } catch (const GoogleOIDCError& error) {
      EXPECT_EQ(error, GoogleOIDCError::badCallback("could not build the authorization URL"));
    }
  }
}

TEST(GoogleOIDCTest, CallbackPrecedence) {
  // A row sets either code or error, and the other stays empty.
  struct Case {
    const char* url;
    std::optional<std::string> code;
    std::optional<GoogleOIDCError> error;
  };
  // The rows pin the order of the checks. access_denied with a wrong state is still a
  // cancellation, because the error item is read before the state. A missing code is reported only
  // once the state matches, so a text that is no URL, having no items, ends as a state mismatch.
  // The state is compared with case, and of two codes the first counts.
  const Case cases[] = {
      {"com.x:/oauth2redirect?code=4%2F0Ab&state=S", "4/0Ab", std::nullopt},
      {"com.x:/oauth2redirect?state=S&code=c1&code=c2", "c1", std::nullopt},
      {"com.x:/oauth2redirect?error=access_denied&state=wrong", std::nullopt,
       GoogleOIDCError::cancelled()},
      {"com.x:/oauth2redirect?error=server_error", std::nullopt,
       GoogleOIDCError::badCallback("server_error")},
      {"com.x:/oauth2redirect?error&code=c&state=S", "c", std::nullopt},  // no value: absent
      {"com.x:/oauth2redirect?code=c&state=s", std::nullopt, GoogleOIDCError::stateMismatch()},
      {"com.x:/oauth2redirect?code=c", std::nullopt, GoogleOIDCError::stateMismatch()},
      {"com.x:/oauth2redirect?code=&state=S", std::nullopt,
       GoogleOIDCError::badCallback("no authorization code")},
      {"com.x:/oauth2redirect?state=S", std::nullopt,
       GoogleOIDCError::badCallback("no authorization code")},
      {"not a url", std::nullopt, GoogleOIDCError::stateMismatch()},
  };
  for (const Case& c : cases) {
    try {
      // If a row that should fail returns a code, both expectations fail; if a row that should
      // succeed throws, the comparison in the handler fails against an empty error.
      EXPECT_EQ(GoogleOIDC::authorizationCode(c.url, "S"), c.code) << c.url;
      EXPECT_FALSE(c.error) << c.url;
    } catch (const GoogleOIDCError& error) {
      EXPECT_EQ(std::optional(error), c.error) << c.url << ": " << error.what();
    }
  }
}

TEST(GoogleOIDCTest, TokenRequestBodyBytes) {
  const GoogleOIDC oidc(kClientID);
  // Form values are escaped more strictly than the URL's query: "/" becomes %2F, a space %20 and
  // "+" %2B, while the verifier's "~", "." , "_" and "-" stay plain.
  EXPECT_EQ(stringOf(oidc.tokenRequestBody("4/0Ab c+d", "v~._-x")),
            "client_id=1234-abc.apps.googleusercontent.com"
            "&code=4%2F0Ab%20c%2Bd"
            "&code_verifier=v~._-x"
            "&grant_type=authorization_code"
            "&redirect_uri=com.googleusercontent.apps.1234-abc%3A%2Foauth2redirect");
}

TEST(GoogleOIDCTest, ErrorDescriptions) {
  // The detail or message is given without a full stop and the text adds it. A token failure
  // without a message drops the colon and keeps the status.
  const std::pair<GoogleOIDCError, const char*> cases[] = {
      {GoogleOIDCError::badCallback("no callback URL"), "Google sign-in failed: no callback URL."},
      {GoogleOIDCError::tokenExchange(400, "invalid_grant"),
       "Google sign-in failed (400): invalid_grant."},
      {GoogleOIDCError::tokenExchange(500, std::nullopt), "Google sign-in failed (500)."},
      {GoogleOIDCError::notConfigured(), "Google sign-in isn't configured for this app."},
      {GoogleOIDCError::cancelled(), "Cancelled"},
      {GoogleOIDCError::stateMismatch(),
       "Google sign-in failed: the response didn't match the request."},
      {GoogleOIDCError::missingIDToken(), "Google didn't return an identity token."},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.errorDescription(), text);
    EXPECT_STREQ(error.what(), text);
  }
  // Each pair differs in one field, the message or the status, so equality has to look at both.
  EXPECT_NE(GoogleOIDCError::tokenExchange(400, "a"), GoogleOIDCError::tokenExchange(400, "b"));
  EXPECT_NE(GoogleOIDCError::tokenExchange(400, std::nullopt),
            GoogleOIDCError::tokenExchange(401, std::nullopt));
}

TEST(GoogleOIDCTest, ClosingTheWindowCancels) {
  auto authenticator =
      std::make_shared<testing::HeadlessWebAuthenticator>(std::make_shared<CurlHTTPSession>());
  // Stands for a user who closes the window instead of signing in; that must be reported as a
  // cancellation and leave no session in the context.
  authenticator->closeWindows(true);
  WebAuthPresentationContext context(authenticator);
  const GoogleOIDC oidc(kClientID);
  CurlHTTPSession http;
  try {
    oidc.signIn(context, http);
    ADD_FAILURE() << "signed in";
  } catch (const GoogleOIDCError& error) {
    EXPECT_EQ(error, GoogleOIDCError::cancelled());
    EXPECT_STREQ(error.what(), "Cancelled");
  }
  EXPECT_FALSE(context.hasActiveSession());
}

TEST(GoogleOIDCTest, ATokenEndpointThatIsNotAllowedIsABadEndpoint) {
  CurlHTTPSession http;
  // The constructor takes these endpoints, and exchange refuses them with its own error. The
  // authorization endpoint plays no part in the call.
  for (const char* endpoint : {"http://oauth2.example/token", "ftp://x/", "nonsense"}) {
    const GoogleOIDC oidc("id", "https://a.example/", endpoint);
    try {
      oidc.exchange("code", "verifier", http);
      ADD_FAILURE() << endpoint;
    } catch (const GoogleOIDCError& error) {
      EXPECT_EQ(error, GoogleOIDCError::badCallback("bad token endpoint")) << endpoint;
    }
  }
}

}  // namespace
}  // namespace tw
