/*
 * Checks that access tokens and signed URLs are accepted by the instance that made them and
 * refused once foreign, altered or out of date. Every time is passed in as a plain number of
 * seconds, so both sides of an expiry can be tried without waiting. Two Tokens objects do not
 * accept each other's tokens, because each draws its own secret.
 */
#include "devserver/Tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace {

TEST(TokensTest, AccessTokenIsAJwtWithExpiry) {
  const Tokens tokens;
  const std::string token = tokens.issueAccess({"user", "device", "session", 2000}, 1000);
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  ASSERT_NE(first, last);
  // What the client reads without verifying: the "exp" claim of the base64url payload.
  const auto payload = wire::base64UrlDecode(token.substr(first + 1, last - first - 1));
  ASSERT_TRUE(payload);
  EXPECT_EQ(nlohmann::json::parse(*payload)["exp"], 2000);

  AccessClaims claims;
  EXPECT_EQ(tokens.checkAccess(token, 1999, claims), Tokens::Check::valid);
  EXPECT_EQ(claims.userId, "user");
  EXPECT_EQ(claims.deviceId, "device");
  EXPECT_EQ(claims.sessionId, "session");
  // The expiry second itself no longer counts: with expiresAt 2000 the token holds at 1999 and is
  // expired at 2000.
  EXPECT_EQ(tokens.checkAccess(token, 2000, claims), Tokens::Check::expired);
}

TEST(TokensTest, ForeignOrAlteredTokensAreMalformed) {
  const Tokens tokens, other;
  const std::string token = tokens.issueAccess({"user", "device", "session", 2000}, 1000);
  std::string altered = token;
  // Flips one bit in the third character of the payload and leaves the signature as it was, so the
  // two no longer match.
  altered[token.find('.') + 3] ^= 1;
  AccessClaims claims;
  for (const std::string& bad :
       {other.issueAccess({"user", "device", "session", 2000}, 1000), altered, std::string("abc"),
        std::string("a.b"), token.substr(0, token.rfind('.') + 1)}) {
    EXPECT_EQ(tokens.checkAccess(bad, 1000, claims), Tokens::Check::malformed) << bad;
  }
}

TEST(TokensTest, SignedUrlsBindMethodPathAndExpiry) {
  const Tokens tokens;
  const std::string query = tokens.signUrl("PUT", "/storage/uploads/u/1", 500);
  // Skips the 8 characters of "expires=" and stops at the ampersand, which gives "500" here.
  const auto expires = query.substr(8, query.find('&') - 8);
  const auto signature = query.substr(query.find("signature=") + 10);
  const std::map<std::string, std::string> good = {{"expires", expires}, {"signature", signature}};
  EXPECT_EQ(tokens.checkUrl("PUT", "/storage/uploads/u/1", good, 499), Tokens::Check::valid);
  EXPECT_EQ(tokens.checkUrl("PUT", "/storage/uploads/u/1", good, 500), Tokens::Check::expired);
  EXPECT_EQ(tokens.checkUrl("GET", "/storage/uploads/u/1", good, 0), Tokens::Check::malformed);
  EXPECT_EQ(tokens.checkUrl("PUT", "/storage/uploads/u/2", good, 0), Tokens::Check::malformed);
  // Pushing the expiry from 500 to 900 under the old signature must fail, as the HMAC covers the
  // expiry too.
  const std::map<std::string, std::string> later = {{"expires", "900"}, {"signature", signature}};
  EXPECT_EQ(tokens.checkUrl("PUT", "/storage/uploads/u/1", later, 0), Tokens::Check::malformed);
  EXPECT_EQ(tokens.checkUrl("PUT", "/storage/uploads/u/1", {}, 0), Tokens::Check::malformed);
}

}  // namespace
}  // namespace tw::devserver
