/*
 * Checks both ways of reading an invite, from a link and from typed digits, against keys whose
 * digits are computed by the same `pairingDigits` that the parser uses. It then feeds the link and
 * code produced by a PairingSession back through the parsers, so the writing and reading sides
 * must agree. Message texts of PairingError are pinned at the end.
 */
#include "core/pairing/PairingInvite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pairing/PairingService.h"
#include "crypto/B64.h"
#include "crypto/PairingCrypto.h"
#include "crypto/PairingKeyPair.h"

namespace tw {
namespace {

// A fixed key and a second one, with their digits.
struct Keys {
  Bytes key = Bytes(32, 0x11);
  Bytes other = Bytes(32, 0x22);
  // Computed from `key` during initialisation, so the keys must stay declared above the digits and
  // the encoded forms.
  std::string digits = pairingDigits(key);
  std::string otherDigits = pairingDigits(other);
  std::string pub = B64::encodeURL(key);
  std::string otherPub = B64::encodeURL(other);
};

TEST(PairingInviteTest, ScannedLinks) {
  const Keys k;
  const std::string code = k.digits.substr(0, 8);
  struct Case {
    std::string text;
    std::optional<PairingInvite> expected;
  };
  // Expected result for a good link: only the id varies, and `digits` is absent because that field
  // is filled from typed input.
  const auto invite = [&](std::optional<std::string> id) {
    return PairingInvite{std::move(id), code, k.key, std::nullopt};
  };
  // The codes of 7 and 9 digits are genuine prefixes of the key's digits and fail on length alone,
  // while the other key's code has the right length and fails on the digits. "%%%" is a broken
  // escape; "a" decodes as an escape-free value but is no base64url, since one character holds
  // only 6 bits, less than a byte.
  const std::vector<Case> cases = {
      {"tarnwell://pair?id=p1&code=" + code + "&pub=" + k.pub, invite("p1")},
      {" \n tarnwell://pair?code=" + code + "&pub=" + k.pub + "\n", invite(std::nullopt)},
      // A repeated item keeps its first value.
      {"tarnwell://pair?id=p1&code=" + code + "&code=" + k.otherDigits.substr(0, 8) +
           "&pub=" + k.pub,
       invite("p1")},
      {"tarnwell://pair?id=p1&code=" + code + "&pub=" + k.pub + "&pub=" + k.otherPub, invite("p1")},
      // An id without value is the empty id.
      {"tarnwell://pair?id&code=" + code + "&pub=" + k.pub, invite("")},
      {"tarnwell://pair?id=&code=" + code + "&pub=" + k.pub, invite("")},
      {"tarnwell://pair?id=p%2F1&code=" + code + "&pub=" + k.pub, invite("p/1")},
      // Codes of 7 or 9 digits, or another key's.
      {"tarnwell://pair?code=" + k.digits.substr(0, 7) + "&pub=" + k.pub, std::nullopt},
      {"tarnwell://pair?code=" + k.digits.substr(0, 9) + "&pub=" + k.pub, std::nullopt},
      {"tarnwell://pair?code=" + k.otherDigits.substr(0, 8) + "&pub=" + k.pub, std::nullopt},
      // Missing items, bad key text, other schemes and hosts, text that is no URL.
      {"tarnwell://pair?code=" + code, std::nullopt},
      {"tarnwell://pair?pub=" + k.pub, std::nullopt},
      {"tarnwell://pair?code=" + code + "&pub=%%%", std::nullopt},
      {"tarnwell://pair?code=" + code + "&pub=a", std::nullopt},
      {"Tarnwell://pair?code=" + code + "&pub=" + k.pub, std::nullopt},
      {"tarnwell://Pair?code=" + code + "&pub=" + k.pub, std::nullopt},
      {"https://pair?code=" + code + "&pub=" + k.pub, std::nullopt},
      {"tarnwell://pair code", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseScanned(c.text), c.expected) << c.text;
}

TEST(PairingInviteTest, TypedDigits) {
  const std::string d = "1234567890123456";
  // Typed input fills the code and the full digits, leaving id and key absent.
  const PairingInvite typed{std::nullopt, "12345678", std::nullopt, d};
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {d, true},
      {"1234 5678 - 9012 3456", true},
      {"12345678-90123456", true},
      {"  1234 5678 9012 3456\n", true},
      {"\t1234\u00a05678\u20029012 3456\r\n", true},  // Unicode white space
      {"123456789012345", false},
      {"12345678901234567", false},
      {"1234 5678 9012 345a", false},
      {"12345678\u201390123456", false},  // en dash
      {"1234567890123４56", false},       // full-width digit
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseTyped(c.text), c.parses ? std::optional(typed) : std::nullopt) << c.text;
  }
}

TEST(PairingInviteTest, FormatGroupsByFour) {
  EXPECT_EQ(PairingInvite::format("1234567890123456"), "1234 5678 9012 3456");
  // A length that is no multiple of four leaves a shorter last group, with no trailing blank.
  EXPECT_EQ(PairingInvite::format("123456"), "1234 56");
  EXPECT_EQ(PairingInvite::format(""), "");

  PendingPairing pending;
  pending.devicePublicKey = Bytes(32, 0x11);
  EXPECT_EQ(formattedCode(pending), PairingInvite::format(pairingDigits(pending.devicePublicKey)));
  // The blanks between the groups are dropped on reading, so the displayed form can be typed back
  // as it stands.
  EXPECT_EQ(parseTyped(formattedCode(pending))->digits, pairingDigits(pending.devicePublicKey));
}

TEST(PairingInviteTest, SessionLinkAndCodeReadBack) {
  const PairingKeyPair pair = PairingKeyPair::generate();
  const std::string digits = pairingDigits(pair.publicKey());
  // The id holds a blank and a slash to test escaping: the link writes the blank as %20 and leaves
  // the slash, and parsing must restore both.
  const PairingSession session("a b/c", digits.substr(0, 8), std::nullopt, pair, "secret");
  EXPECT_EQ(session.formattedCode(), PairingInvite::format(digits));
  // Compared only up to "code=", because the key pair is freshly generated and the rest of the
  // link depends on it.
  EXPECT_TRUE(session.qrString().starts_with("tarnwell://pair?id=a%20b/c&code="));
  // The code was cut from this pair's own digits, so it passes the parser's check against the key
  // in the link.
  EXPECT_EQ(parseScanned(session.qrString()),
            (PairingInvite{"a b/c", digits.substr(0, 8), pair.publicKey(), std::nullopt}));
  EXPECT_EQ(parseTyped(session.formattedCode())->digits, digits);
}

TEST(PairingInviteTest, ErrorTexts) {
  // Exact comparison, so a change of wording has to be made here too.
  EXPECT_STREQ(PairingError::expired().what(),
               "The pairing request expired. Start again on the new device.");
  EXPECT_STREQ(PairingError::notFound().what(), "No pending pairing request matches that code.");
  EXPECT_STREQ(PairingError::keyMismatch().what(),
               "The pairing request doesn't match the scanned code. Don't approve it.");
  EXPECT_STREQ(PairingError::rejected().what(), "Pairing was rejected.");
  EXPECT_STREQ(PairingError::serverMismatch().what(),
               "The server's pairing response doesn't match this device's key. Please try again.");
  // Errors of the same kind compare equal even when created separately.
  EXPECT_EQ(PairingError::rejected(), PairingError::rejected());
  EXPECT_FALSE(PairingError::rejected() == PairingError::expired());
}

}  // namespace
}  // namespace tw
