#include "core/api/JWT.h"

#include <gtest/gtest.h>

#include "core/foundation/Encoding.h"
#include "core/foundation/TWJSON.h"

namespace tw {
namespace {

// base64url without padding, as tokens carry it.
std::string segment(const std::string& json) {
  std::string text = Base64::encode(bytesOf(json));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string token(const std::string& payload) {
  return segment(R"({"alg":"HS256"})") + "." + segment(payload) + ".c2ln";
}

TEST(JWTTest, ExpirationDate) {
  struct Case {
    std::string token;
    std::optional<Date> expiry;
  };
  const std::vector<Case> cases = {
      {token(R"({"exp":1700000000})"), Date{1700000000}},
      {token(R"({"exp":1700000000.25})"), Date{1700000000.25}},
      {token(R"({"exp":"1700000000"})"), std::nullopt},
      {token(R"({"sub":"u"})"), std::nullopt},
      {token(R"([1,2])"), std::nullopt},
      {token("not json"), std::nullopt},
      {segment(R"({"exp":5})"), std::nullopt},  // one segment
      // The empty piece between the first two dots is dropped: the payload follows the second.
      {"a.." + segment(R"({"exp":5})") + ".sig", Date{5}},
      {"x.e$30=.y", std::nullopt},  // outside the base64url alphabet
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(JWT::expirationDate(c.token), c.expiry) << c.token;
}

TEST(JWTTest, PaddingIsRestored) {
  // {"a":1} is 7 bytes: 10 base64 characters, remainder 2, needs "==".
  const std::string payload = segment(R"({"a":1})");
  ASSERT_EQ(payload.size() % 4, 2u);
  const auto claims = JWT::payload("h." + payload + ".s");
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["a"], 1);
}

TEST(JWTTest, UrlSafeAlphabet) {
  // "?>" in a string encodes to characters that differ between the two alphabets.
  const std::string json = R"({"email":"a?>b@x.io"})";
  const auto text = segment(json);
  ASSERT_NE(text.find_first_of("-_"), std::string::npos);
  EXPECT_EQ(JWT::stringClaim("email", "h." + text + ".s"), "a?>b@x.io");
}

TEST(JWTTest, StringClaim) {
  const auto t = token(R"({"email":"a@b.c","n":5})");
  EXPECT_EQ(JWT::stringClaim("email", t), "a@b.c");
  EXPECT_EQ(JWT::stringClaim("n", t), std::nullopt);
  EXPECT_EQ(JWT::stringClaim("missing", t), std::nullopt);
}

}  // namespace
}  // namespace tw
