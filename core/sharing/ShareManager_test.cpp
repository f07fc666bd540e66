#include "core/sharing/ShareManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/TWJSON.h"
#include "crypto/B64.h"

namespace tw {
namespace {

ShareManager::LocalShareKey sampleKey() {
  ShareManager::LocalShareKey key;
  key.token = "tok_en-1.2~";
  key.linkKey = SecretBytes(32, 0xfb);
  key.entryKey = SecretBytes(32, 0x01);
  key.entityId = "a/b";
  key.entityType = "folder";
  return key;
}

TEST(LocalShareKeyTest, WritesOneCompactObjectWithExactlyItsKeys) {
  const auto key = sampleKey();
  const std::string json = key.serialized();
  EXPECT_EQ(json.find_first_of(" \n"), std::string::npos) << json;
  const JSON document = TWJSON::parse(json);
  std::vector<std::string> names;
  for (const auto& [name, value] : document.items()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"token", "linkKey", "entryKey", "entityId", "entityType"}));
  // Padded standard base64: 32 bytes of 0xfb need "+" or "/" and one "=".
  EXPECT_EQ(document["linkKey"], B64::encode(key.linkKey));
  EXPECT_EQ(document["linkKey"].get<std::string>().back(), '=');
  EXPECT_EQ(ShareManager::LocalShareKey::parse(json), key);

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
}

}  // namespace
}  // namespace tw
