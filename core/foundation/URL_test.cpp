/*
 * Checks URL parsing, writing and path extension, along with loopback host detection, mostly
 * through tables of texts.
 */
#include "core/foundation/URL.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(URLTest, ParsesComponents) {
  const auto url = URL::parse("https://user:pw@api.example.com:8443/base/v1?x=1&y=%20#frag/ment");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userInfo, "user:pw");
  EXPECT_EQ(url->host, "api.example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/base/v1");
  EXPECT_EQ(url->query, "x=1&y=%20");
  EXPECT_EQ(url->fragment, "frag/ment");

  // The port colon must be told apart from those in the literal, and a missing path reads as
  // empty.
  const auto v6 = URL::parse("http://[::1]:8787");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8787);
  EXPECT_EQ(v6->path, "");
}

// Covers an empty host, a missing authority, an IPv6 literal and a doubled slash, each of which
// needs its delimiters restored exactly.
TEST(URLTest, RoundTripsText) {
  for (const std::string text :
       {"https://api.example.com", "http://127.0.0.1:8787/", "http://[::1]:8787/a/b?q#f",
        "https://web.example.com/s/AbC-_9#k=v", "mailto:someone@example.com", "relative/path",
        "/absolute?q", "https://x//", "file:///tmp/a"}) {
    const auto url = URL::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->string(), text);
  }
}

// Each text breaks a single rule, such as a raw blank, a port out of range, an unclosed bracket, a
// cut-off escape or a repeated "@" or "#".
TEST(URLTest, RejectsTextOutsideTheGrammar) {
  for (const std::string text :
       {"https://exa mple.com", "https://example.com/a b", "https://example.com:99999",
        "https://example.com:8a", "https://[::g]/", "https://[::1", "1http://x",
        "https://example.com/%zz", "https://example.com/%4", "https://\xC3\xA9.com",
        "https://example.com/\n", "https://a@b@c/", "https://example.com/#a#b"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

TEST(URLTest, HostPresence) {
  EXPECT_TRUE(URL::parse("https://h")->hasHost());
  // Here the host is present but empty, whereas "https:h" below has no authority, so "h" is its
  // path.
  EXPECT_FALSE(URL::parse("https://")->hasHost());
  EXPECT_FALSE(URL::parse("https:///path")->hasHost());
  EXPECT_FALSE(URL::parse("https:h")->hasHost());
}

TEST(URLTest, AppendsPathComponent) {
  // Bases with and without a trailing slash must give one separator, and a query has to stay
  // behind the extended path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h", "https://h/v1/sync"},
      {"https://h/", "https://h/v1/sync"},
      {"https://h/api", "https://h/api/v1/sync"},
      {"https://h/api/?q=1", "https://h/api/v1/sync?q=1"},
  };
  for (const auto& [base, expected] : cases)
    EXPECT_EQ(URL::parse(base)->appendingPathComponent("v1/sync").string(), expected) << base;
}

TEST(URLTest, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  // A name that merely starts with "localhost" does not count, nor does an IPv6 address still in
  // brackets.
  for (const char* host : {"128.0.0.1", "localhost.example.com", "::2", "[::1]", "", "10.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace tw
