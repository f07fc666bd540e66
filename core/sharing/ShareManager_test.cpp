/*
 * Checks the JSON record that holds one share's keys: how LocalShareKey writes it, how it reads it
 * back and which text the reader refuses. Sample keys with fixed bytes feed round trips, tolerant
 * reading and rejection cases. The last two tests look for pieces of the keys in freed memory. The
 * first of them proves that the watch notices a leftover copy, since a count of zero in the second
 * would otherwise mean nothing.
 */
#include "core/sharing/ShareManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/TWJSON.h"
#include "crypto/B64.h"
#include "crypto/testing/FreedMemoryWatch.h"

namespace tw {
namespace {

ShareManager::LocalShareKey sampleKey() {
  ShareManager::LocalShareKey key;
  key.token = "tok_en-1.2~";
  // Repeated 0xfb encodes as "+/v7" groups, so the text holds both characters in which standard
  // and URL-safe base64 differ.
  key.linkKey = SecretBytes(32, 0xfb);
  key.entryKey = SecretBytes(32, 0x01);
  key.entityId = "a/b";
  key.entityType = "folder";
  return key;
}

TEST(LocalShareKeyTest, WritesOneCompactObjectWithExactlyItsKeys) {
  const auto key = sampleKey();
  const std::string json = key.serialized();
  // No sample value contains a space or line break, so a match could only come from formatting
  // between the values.
  EXPECT_EQ(json.find_first_of(" \n"), std::string::npos) << json;
  const JSON document = TWJSON::parse(json);
  std::vector<std::string> names;
  for (const auto& [name, value] : document.items()) names.push_back(name);
  // Comparing vectors fixes the order as well as the names. The expected order is not
  // alphabetical, so the check relies on JSON iterating in the order of the text.
  EXPECT_EQ(names,
            (std::vector<std::string>{"token", "linkKey", "entryKey", "entityId", "entityType"}));
  // Padded standard base64: 32 bytes of 0xfb need "+" or "/" and one "=".
  EXPECT_EQ(document["linkKey"], B64::encode(key.linkKey));
  EXPECT_EQ(document["linkKey"].get<std::string>().back(), '=');
  EXPECT_EQ(ShareManager::LocalShareKey::parse(json), key);

  // A missing token is left out of the record, not written as null, and reads back as an empty
  // optional.
  auto withoutToken = key;
  withoutToken.token.reset();
  const std::string shorter = withoutToken.serialized();
  EXPECT_FALSE(TWJSON::parse(shorter).contains("token"));
  EXPECT_EQ(ShareManager::LocalShareKey::parse(shorter), withoutToken);
}

TEST(LocalShareKeyTest, ReaderTakesAnyOrderEscapingAndUnknownKeys) {
  const std::string link = B64::encode(SecretBytes(32, 7));
  const std::string entry = B64::encode(SecretBytes(32, 9));
  const std::string json = R"({"extra":[1,{"x":null}],"entityType":"file","entityId":"x\/y\u0041",)"
                           R"("entryKey":")" +
                           entry + R"(","linkKey":")" + link + R"("})";
  const auto key = ShareManager::LocalShareKey::parse(json);
  EXPECT_FALSE(key.token.has_value());
  EXPECT_EQ(key.linkKey, SecretBytes(32, 7));
  EXPECT_EQ(key.entryKey, SecretBytes(32, 9));
  EXPECT_EQ(key.entityId, "x/yA");
  EXPECT_EQ(key.entityType, "file");
}

TEST(LocalShareKeyTest, ReaderRefusesMissingOrMistypedRequiredKeys) {
  const JSON complete = TWJSON::parse(sampleKey().serialized());
  // The token is absent from this list because a record without one is valid. Each round starts
  // from a fresh copy, so one key alone causes the refusal.
  for (const char* name : {"linkKey", "entryKey", "entityId", "entityType"}) {
    JSON missing = complete;
    missing.erase(name);
    EXPECT_ANY_THROW(ShareManager::LocalShareKey::parse(missing.dump())) << name;
    JSON mistyped = complete;
    mistyped[name] = 5;
    EXPECT_ANY_THROW(ShareManager::LocalShareKey::parse(mistyped.dump())) << name;
  }
  JSON badKey = complete;
  badKey["linkKey"] = "not base64!";
  EXPECT_ANY_THROW(ShareManager::LocalShareKey::parse(badKey.dump()));
  EXPECT_ANY_THROW(ShareManager::LocalShareKey::parse("[]"));
  EXPECT_ANY_THROW(ShareManager::LocalShareKey::parse("{"));
  // Text that is not JSON, wherever the fault lies.
  const std::string good = complete.dump();
  // The complete record without its closing brace. Each case below appends a tail, so the tail is
  // what makes the text unacceptable.
  const std::string body = "{" + good.substr(1, good.size() - 2);
  // Among the tails are lone surrogate halves, a raw tab inside a string and a number with a
  // leading zero. The last one is balanced, with 600 nested arrays, so its refusal depends on a
  // bound on nesting depth.
  const std::vector<std::string> broken = {
      body + "} x",           body + ",}",
      body + R"(,"a":"\q"})", body + R"(,"a":"\ud800"})",
      body + R"(,"a":"\udc00"})", body + R"(,"a":"\u12"})",
      body + ",\"a\":\"\t\"}", body + R"(,"a":01})",
      body + R"(,"a":-})",    body + R"(,"a":1.})",
      body + R"(,"a":1e})",   body + R"(,"a":[1,]})",
      body + R"(,"a":{"b"}})", body + R"(,"a":tru})",
      body + R"(,"a":")",     body + R"(,"a":)" + std::string(600, '[') + std::string(600, ']') + "}",
  };
  for (const std::string& text : broken) {
    EXPECT_THROW(ShareManager::LocalShareKey::parse(text), JSONDecodingError) << text;
  }
}

TEST(LocalShareKeyTest, ReaderDecodesEveryEscapeAndTakesTheLastOfARepeatedKey) {
  std::string json = sampleKey().serialized();
  json.insert(json.size() - 1,
              R"(,"entityId":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00","n":[-0.5e+3,true,null,{}])");
  const auto key = ShareManager::LocalShareKey::parse(json);
  EXPECT_EQ(key.entityId, "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(key.linkKey, sampleKey().linkKey);
}

// A key whose text is easy to find: every byte differs, and so does every 24-character piece of
// its base64 text.
ShareManager::LocalShareKey distinctKey() {
  ShareManager::LocalShareKey key = sampleKey();
  for (std::size_t i = 0; i < 32; ++i) {
    // At i = 31 the values reach 0xdd and 0xac, so nothing wraps past 0xff and no byte repeats
    // within a key.
    key.linkKey[i] = static_cast<std::uint8_t>(0x80 + i * 3);
    key.entryKey[i] = static_cast<std::uint8_t>(0x11 + i * 5);
  }
  return key;
}

// Pieces of the keys' text and bytes that no freed block may hold.
std::vector<std::string> keyNeedles(const ShareManager::LocalShareKey& key) {
  std::vector<std::string> needles;
  for (const SecretBytes* bytes : {&key.linkKey, &key.entryKey}) {
    const std::string text = B64::encode(*bytes);
    // 32 bytes give 44 characters. The slices cover 0-15, 14-29 and 28-43, overlapping by two, so
    // together they span the whole text. The 12 raw bytes catch a copy that was never encoded.
    needles.push_back(text.substr(0, 16));
    needles.push_back(text.substr(14, 16));
    needles.push_back(text.substr(28, 16));
    needles.emplace_back(bytes->begin(), bytes->begin() + 12);
  }
  return needles;
}

TEST(LocalShareKeyTest, TheWatchSeesAnUnwipedCopyInThisBuild) {
  ASSERT_TRUE(FreedMemoryWatch::available());
  const auto key = distinctKey();
  // The braces below end the string's life before the hits are read. Its text is too long for a
  // string's inline buffer, so it sits in a heap block that is freed without being wiped.
  FreedMemoryWatch watch(keyNeedles(key));
  { const std::string copy = B64::encode(key.entryKey) + " left behind"; }
  EXPECT_GE(watch.hits(), 1u);
}

TEST(LocalShareKeyTest, WritingAndReadingLeaveNoUnwipedCopyOfTheKeys) {
  ASSERT_TRUE(FreedMemoryWatch::available());
  const auto key = distinctKey();
  const std::string link = B64::encode(key.linkKey);
  const std::string entry = B64::encode(key.entryKey);
  std::string escaped;  // every "/" written as "\/", as earlier records were
  for (const char c : R"({"entityId":"a/b","entryKey":")" + entry + R"(","linkKey":")" + link +
                          R"(","entityType":"folder","token":"tok_en-1.2~","x":[{"y":"z"}]})") {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  // Started after the test's own plain strings are built, so blocks freed while building them are
  // not counted. They are also destroyed after the watch, being declared before it.
  FreedMemoryWatch watch(keyNeedles(key));
  {
    std::string json = key.serialized();
    EXPECT_EQ(ShareManager::LocalShareKey::parse(json), key);
    EXPECT_EQ(ShareManager::LocalShareKey::parse(escaped), key);
    // This string belongs to the test, so the test has to wipe it. Otherwise its release at the
    // closing brace would count as a leftover copy.
    cleanse(json.data(), json.size());
  }
  EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace
}  // namespace tw
