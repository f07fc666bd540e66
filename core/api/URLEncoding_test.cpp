/*
 * Pins the exact text that the URL functions produce, mostly as tables of input and expected
 * output. The encoder tests cover both sides of each rule: characters that stay and characters
 * that are escaped. The tests for reading queries, building request URLs and granting permission
 * mix accepted input with input that must be turned away. Each case stands alone, and most table
 * loops print their input when a row fails.
 */
#include "core/api/URLEncoding.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(URLEncodingTest, PathSegment) {
  EXPECT_EQ(encodePathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(encodePathSegment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encodePathSegment("!$&'()*+,;=:@"), "!$&'()*+,;=:@");
  // "%" is escaped too, so text that is already encoded would be encoded twice: "%2F" would become
  // "%252F".
  EXPECT_EQ(encodePathSegment("?#%"), "%3F%23%25");
  // One character of two UTF-8 bytes gives two escapes.
  EXPECT_EQ(encodePathSegment("\xc3\xa9"), "%C3%A9");
}

TEST(URLEncodingTest, Query) {
  EXPECT_EQ(encodeQuery({{"email", "a+b@x.io"}}), "email=a%2Bb@x.io");
  EXPECT_EQ(encodeQuery({{"q", "a b"}}), "q=a%20b");
  EXPECT_EQ(encodeQuery({{"c", "x&y=z#w"}, {"limit", "5"}}), "c=x%26y%3Dz%23w&limit=5");
  // An absent value leaves out the "=", an empty one keeps it; a reader can tell the two apart.
  EXPECT_EQ(encodeQuery({{"flag", std::nullopt}, {"e", ""}}), "flag&e=");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(URLEncodingTest, PlatformQuery) {
  // The first row holds the punctuation that must survive. The others must be escaped byte by
  // byte: "&" and "=", brackets and quotes, characters of two and three UTF-8 bytes, and the
  // control bytes 01 and 7F.
  const std::pair<const char*, const char*> cases[] = {
      {"AZaz09-._~!$'()*+,;:@/?", "AZaz09-._~!$'()*+,;:@/?"},
      {"a b", "a%20b"},
      {"&=#%[]", "%26%3D%23%25%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/r/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "/r/%C3%A9t%C3%A9%20%E2%82%AC"},
      {"\x01\x7F", "%01%7F"},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) {
    EXPECT_EQ(encodePlatformQuery({{"path", value}}), std::string("path=") + encoded) << value;
  }
  // Names go through the same encoding as values.
  EXPECT_EQ(encodePlatformQuery({{"a b", std::nullopt}, {"c", "d"}}), "a%20b&c=d");
  EXPECT_EQ(encodePlatformQuery({}), "");
}

TEST(URLEncodingTest, FormValue) {
  EXPECT_EQ(encodeFormValue("aZ09-._~"), "aZ09-._~");
  // The ":" and "/" that `encodeQuery` would keep are escaped here.
  EXPECT_EQ(encodeFormValue("com.x:/oauth2redirect"), "com.x%3A%2Foauth2redirect");
  EXPECT_EQ(encodeFormValue("a b+c&d=e?f@g\xC3\xA9"), "a%20b%2Bc%26d%3De%3Ff%40g%C3%A9");
  EXPECT_EQ(encodeFormValue(""), "");
}

TEST(URLEncodingTest, QueryItemsOfAURL) {
  // The first row has an escaped slash, a plus sign that must not become a blank, an empty value
  // and a missing one. The second shows that repeated names stay separate and in order, and that
  // the fragment is not read as part of the last value.
  const std::pair<const char*, std::vector<QueryItem>> cases[] = {
      {"com.x:/cb?code=4%2F0A&state=s+t&empty=&flag",
       {{"code", "4/0A"}, {"state", "s+t"}, {"empty", ""}, {"flag", std::nullopt}}},
      {"https://h/p?a=1&a=2#frag", {{"a", "1"}, {"a", "2"}}},
      {"https://h/p?e=%C3%A9%20x", {{"e", "\xC3\xA9 x"}}},
      {"https://h/p", {}},
      {"https://h/p?%zz=1", {}},  // does not parse
      {"no scheme at all", {}},
  };
  for (const auto& [url, items] : cases) EXPECT_EQ(queryItems(url), items) << url;
}

TEST(URLEncodingTest, RequestURL) {
  struct Case {
    std::string base;
    std::string path;
    std::vector<QueryItem> query;
    std::optional<std::string> url;
  };
  // The first five rows build a URL: a trailing slash on the base makes no difference, and "%2F"
  // stays escaped inside its segment. The others must give nothing. A "?" in the path is among
  // them because a query may come only through the items.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8787", "/auth/me", {}, "http://127.0.0.1:8787/v1/auth/me"},
      {"http://127.0.0.1:8787/", "/auth/me", {}, "http://127.0.0.1:8787/v1/auth/me"},
      {"https://api.example.com/base/",
       "/folders/f1/children",
       {{"limit", "50"}},
       "https://api.example.com/base/v1/folders/f1/children?limit=50"},
      {"https://api.example.com/base?x=1#frag",
       "/auth/me",
       {},
       "https://api.example.com/base/v1/auth/me"},
      {"https://h", "/folders/a%2Fb", {}, "https://h/v1/folders/a%2Fb"},
      {"https://h", "/folders//children", {}, std::nullopt},
      {"https://h", "/folders/./children", {}, std::nullopt},
      {"https://h", "/folders/../auth", {}, std::nullopt},
      {"https://h", "/folders/..", {}, std::nullopt},
      {"https://h", "/folders/", {}, std::nullopt},
      {"https://h", "/folders/a b", {}, std::nullopt},
      {"https://h", "/folders/a?b", {}, std::nullopt},
      {"https://h", "auth/me", {}, std::nullopt},
      {"not a url", "/auth/me", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apiRequestURL(c.base, c.path, c.query), c.url) << c.base << c.path;
}

TEST(URLEncodingTest, Permission) {
  struct Case {
    std::string url;
    URLPermission permission;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/x", URLPermission::permitted},
      {"HTTPS://api.example.com/", URLPermission::permitted},
      {"http://127.0.0.1:8787/v1", URLPermission::permitted},
      {"http://127.1.2.3/", URLPermission::permitted},
      {"http://localhost:1/", URLPermission::permitted},
      {"http://[::1]:80/", URLPermission::permitted},
      {"http://api.example.com/", URLPermission::refused},
      {"http://128.0.0.1/", URLPermission::refused},
      {"http://localhost.example.com/", URLPermission::refused},
      {"file:///etc/passwd", URLPermission::refused},
      {"ftp://example.com/x", URLPermission::refused},
      {"gopher://127.0.0.1/", URLPermission::refused},
      {"::nonsense", URLPermission::malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(urlPermission(c.url), c.permission) << c.url;

  // WebSocket URLs follow the same rule with their own schemes, and only those.
  const std::vector<Case> sockets = {
      {"wss://api.example.com/v1/sync", URLPermission::permitted},
      {"WSS://api.example.com/", URLPermission::permitted},
      {"ws://127.0.0.1:8787/v1/sync", URLPermission::permitted},
      {"ws://[::1]/", URLPermission::permitted},
      {"ws://api.example.com/v1/sync", URLPermission::refused},
      {"https://api.example.com/", URLPermission::refused},
      {"http://127.0.0.1/", URLPermission::refused},
      {"::nonsense", URLPermission::malformed},
  };
  // Even https is refused here, since a WebSocket URL needs its own scheme.
  for (const auto& c : sockets) EXPECT_EQ(webSocketURLPermission(c.url), c.permission) << c.url;
}

}  // namespace
}  // namespace tw
