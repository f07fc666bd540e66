/*
 * Checks how values from a bundle's info and stored overrides combine into a configuration, and
 * what is derived from it: web socket and link URLs, the build flavour, the keychain service and
 * the prefix of the defaults keys. The fixture puts a fresh in-memory store behind SharedDefaults
 * before each test, so what a test writes there is what its next fromBundle call reads. The
 * table-driven tests add the row's name or input to a failure message, since one loop covers many
 * rows.
 */
#include "core/foundation/TWConfiguration.h"

#include <gtest/gtest.h>

#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/TWJSON.h"
#include "platform/bundle/Bundle.h"

namespace tw {
namespace {

using platform::Bundle;

class TWConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept in a member as well, so that a test can read raw keys beneath the prefix that
    // SharedDefaults adds.
    defaults_ = std::make_shared<platform::MemoryDefaults>();
    SharedDefaults::setTestOverride(defaults_);
  }
  // Without this, tests outside the fixture in the same process would go on using the in-memory
  // store.
  void TearDown() override { SharedDefaults::setTestOverride(nullptr); }

  std::shared_ptr<platform::MemoryDefaults> defaults_;
};

Bundle bundleWith(const JSON& info) { return Bundle(info); }

TEST_F(TWConfigurationTest, BaseURLSources) {
  struct Case {
    const char* name;
    JSON info;
    std::optional<std::string> apiOverride;
    std::optional<std::string> webOverride;
    std::string api;
    std::string web;
  };
  // Expected wherever neither an override nor the bundle gives a usable API address.
  const std::string dev = "http://127.0.0.1:8787";
  const std::vector<Case> cases = {
      {"nothing configured", JSON::object(), {}, {}, dev, dev},
      {"unexpanded build variable", {{"TWAPIBaseURL", "$(TW_API_BASE)"}}, {}, {}, dev, dev},
      {"blanks and one trailing slash",
       {{"TWAPIBaseURL", " \thttps://api.example.com/\n"}},
       {},
       {},
       "https://api.example.com",
       "https://api.example.com"},
      {"two trailing slashes keep one",
       {{"TWAPIBaseURL", "https://api.example.com//"}},
       {},
       {},
       "https://api.example.com/",
       "https://api.example.com/"},
      {"other scheme", {{"TWAPIBaseURL", "ftp://api.example.com"}}, {}, {}, dev, dev},
      {"no host", {{"TWAPIBaseURL", "https:///v1"}}, {}, {}, dev, dev},
      {"not text", {{"TWAPIBaseURL", 42}}, {}, {}, dev, dev},
      {"plain http to a remote host",
       {{"TWAPIBaseURL", "http://api.example.com"}},
       {},
       {},
       dev,
       dev},
      {"plain http to localhost",
       {{"TWAPIBaseURL", "http://LocalHost:9000"}},
       {},
       {},
       "http://LocalHost:9000",
       "http://LocalHost:9000"},
      {"plain http to IPv6 loopback",
       {{"TWAPIBaseURL", "HTTP://[::1]:8787"}},
       {},
       {},
       "HTTP://[::1]:8787",
       "HTTP://[::1]:8787"},
      {"plain http to 127/8",
       {{"TWAPIBaseURL", "http://127.9.8.7"}},
       {},
       {},
       "http://127.9.8.7",
       "http://127.9.8.7"},
      {"web value of its own",
       {{"TWAPIBaseURL", "https://api.example.com"}, {"TWWebBaseURL", "https://example.com"}},
       {},
       {},
       "https://api.example.com",
       "https://example.com"},
      {"API override moves the web base too",
       {{"TWAPIBaseURL", "https://api.example.com"}},
       "https://api.staging.example.com/",
       {},
       "https://api.staging.example.com",
       "https://api.staging.example.com"},
      {"web override beats the bundle",
       {{"TWWebBaseURL", "https://example.com"}},
       "https://api.other.example",
       "https://web.other.example",
       "https://api.other.example",
       "https://web.other.example"},
      {"invalid override is passed over",
       {{"TWAPIBaseURL", "https://api.example.com"}},
       "not a url",
       {},
       "https://api.example.com",
       "https://api.example.com"},
  };
  for (const auto& c : cases) {
    // An empty bundle has no flavour, and neither has a row's bundle, as no row sets an
    // identifier. Both therefore use the same unprefixed keys.
    const auto store = SharedDefaults::store(Bundle());
    // Both keys are written for every row, absent values included, because the store lasts for the
    // whole test and would otherwise carry one row's overrides into the next.
    store.setString(c.apiOverride, TWConfiguration::apiOverrideKey);
    store.setString(c.webOverride, TWConfiguration::webOverrideKey);
    const auto configuration = TWConfiguration::fromBundle(bundleWith(c.info));
    EXPECT_EQ(configuration.apiBaseURL.string(), c.api) << c.name;
    EXPECT_EQ(configuration.webBaseURL.string(), c.web) << c.name;
    EXPECT_EQ(configuration.appGroup, "group.com.velkor.tarnwell");
  }
}

// A group is absent when it is missing, empty, not text, still holds a "$(" variable, or starts
// with a dot and so lacks its team prefix. Other text is passed on unchanged, because a keychain
// group has to match exactly.
TEST_F(TWConfigurationTest, KeychainAccessGroup) {
  const std::vector<std::pair<JSON, std::optional<std::string>>> cases = {
      {JSON::object(), std::nullopt},
      {{{"TWKeychainAccessGroup", ""}}, std::nullopt},
      {{{"TWKeychainAccessGroup", "$(AppIdentifierPrefix)com.velkor.tarnwell"}}, std::nullopt},
      {{{"TWKeychainAccessGroup", ".com.velkor.tarnwell"}}, std::nullopt},
      {{{"TWKeychainAccessGroup", 7}}, std::nullopt},
      {{{"TWKeychainAccessGroup", "ABCDE12345.com.velkor.tarnwell"}},
       "ABCDE12345.com.velkor.tarnwell"},
      {{{"TWKeychainAccessGroup", " TEAM.group "}}, " TEAM.group "},  // not trimmed
  };
  for (const auto& [info, group] : cases)
    EXPECT_EQ(TWConfiguration::fromBundle(bundleWith(info)).keychainAccessGroup, group)
        << info.dump();
}

// The flavour is a whole dot-separated component, compared with case: "tarnwelldebug" and "Debug"
// do not count. With both words present "staging" wins in either order, so position does not
// decide.
TEST_F(TWConfigurationTest, BundleFlavour) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"com.velkor.tarnwell", std::nullopt},
      {"com.velkor.tarnwell.debug", "debug"},
      {"debug..com.velkor", "debug"},
      {"com.velkor.tarnwell.debug.staging", "staging"},
      {"com.velkor.staging.debug", "staging"},
      {"com.velkor.tarnwell.Debug", std::nullopt},
      {"com.velkor.tarnwelldebug", std::nullopt},
      {"com.velkor.stagingarea", std::nullopt},
  };
  for (const auto& [identifier, flavour] : cases)
    EXPECT_EQ(TWConfiguration::bundleFlavour(identifier), flavour) << identifier.value_or("-");
}

TEST_F(TWConfigurationTest, FlavourSeparatesKeychainServiceAndDefaultsKeys) {
  // The flavour sits in the middle of an extension's identifier. The service name drops the
  // ".fileprovider" ending, so app and extension arrive at the same keychain service.
  const auto debug = bundleWith({{"CFBundleIdentifier", "com.velkor.tarnwell.debug.fileprovider"}});
  EXPECT_EQ(TWIdentifiers::keychainService(debug), "com.velkor.tarnwell.debug");
  EXPECT_EQ(TWIdentifiers::keychainService(Bundle()), "com.velkor.tarnwell");

  const auto store = SharedDefaults::store(debug);
  EXPECT_EQ(store.keyPrefix, "debug.");
  store.setString("https://api.example.com", TWConfiguration::apiOverrideKey);
  EXPECT_EQ(defaults_->object("debug.TWAPIBaseURLOverride"), JSON("https://api.example.com"));
  // The unprefixed key stays empty, so a build without flavour does not pick up the debug build's
  // override.
  EXPECT_EQ(defaults_->object("TWAPIBaseURLOverride"), std::nullopt);
  EXPECT_EQ(SharedDefaults::store(Bundle()).keyPrefix, "");
}

TEST_F(TWConfigurationTest, SetOverrides) {
  TWConfiguration::setOverrides(" https://api.example.com/ ", "https://example.com");
  EXPECT_EQ(TWConfiguration::apiOverride(), " https://api.example.com/ ");  // stored as given
  EXPECT_EQ(TWConfiguration::webOverride(), "https://example.com");
  // Blanks and the trailing slash are removed when the configuration is read, not when the
  // override is stored.
  EXPECT_EQ(TWConfiguration::fromBundle(Bundle()).apiBaseURL.string(), "https://api.example.com");

  // An unusable value is not stored, and it also erases the web override set above instead of
  // leaving it in place.
  TWConfiguration::setOverrides("https://api.example.com", "gopher://example.com");
  EXPECT_EQ(TWConfiguration::apiOverride(), "https://api.example.com");
  EXPECT_EQ(TWConfiguration::webOverride(), std::nullopt);

  // Empty text and an absent value both clear an override, which brings back the development
  // address.
  TWConfiguration::setOverrides("", std::nullopt);
  EXPECT_EQ(TWConfiguration::apiOverride(), std::nullopt);
  EXPECT_EQ(TWConfiguration::webOverride(), std::nullopt);
  EXPECT_EQ(TWConfiguration::fromBundle(Bundle()).apiBaseURL.string(), "http://127.0.0.1:8787");
}

TEST_F(TWConfigurationTest, DerivedURLs) {
  // The socket scheme follows the base scheme, in lower case even for "HTTPS", and a base path
  // such as "/base" stays in front of "/v1/sync".
  const std::vector<std::pair<std::string, std::string>> sockets = {
      {"https://api.example.com", "wss://api.example.com/v1/sync"},
      {"HTTPS://api.example.com/base", "wss://api.example.com/base/v1/sync"},
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/v1/sync"},
  };
  for (const auto& [base, socket] : sockets) {
    const TWConfiguration configuration(*URL::parse(base), std::nullopt, std::nullopt, "g");
    // Stops the test here if there is no URL, as the next line dereferences the optional.
    ASSERT_TRUE(configuration.webSocketURL());
    EXPECT_EQ(configuration.webSocketURL()->string(), socket);
  }

  const TWConfiguration configuration(*URL::parse("https://api.example.com"),
                                      URL::parse("https://example.com"), std::nullopt, "g");
  // The second argument lands after "#", in the fragment, which HTTP clients do not send to the
  // server.
  EXPECT_EQ(configuration.shareURL("tok-1", "k=abc_")->string(),
            "https://example.com/s/tok-1#k=abc_");
  EXPECT_EQ(configuration.dropURL("tok-2", "x")->string(), "https://example.com/d/tok-2#x");
  // A token with a space yields no URL instead of being percent-encoded.
  EXPECT_FALSE(configuration.shareURL("a b", "x"));

  const TWConfiguration defaulted(*URL::parse("https://api.example.com"), std::nullopt,
                                  std::nullopt, "g");
  EXPECT_EQ(defaulted.webBaseURL, defaulted.apiBaseURL);
}

}  // namespace
}  // namespace tw
