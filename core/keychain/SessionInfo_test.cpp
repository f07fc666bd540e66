/*
 * Checks the JSON form of SessionInfo directly, then its way through an in-memory KeychainStore,
 * where an incomplete or malformed record reads as no session and an unencodable one is not
 * stored.
 */
#include "core/keychain/SessionInfo.h"

#include <gtest/gtest.h>

#include "core/foundation/TWJSON.h"
#include "core/keychain/KeychainStore.h"

namespace tw {
namespace {

const SessionInfo session{"u-1", "ann@example.com", "d-2", "Ann's Mac/Studio", "f-3"};

TEST(SessionInfoTest, JSONHasExactlyTheFiveStringMembers) {
  const auto json = session.toJSON();
  EXPECT_EQ(json, JSON::parse(R"({"userId":"u-1","email":"ann@example.com","deviceId":"d-2",
                                  "deviceName":"Ann's Mac/Studio","rootFolderId":"f-3"})"));
  // Decodes from dumped text, so the text form is covered as well as the JSON value.
  EXPECT_EQ(TWJSON::decode<SessionInfo>(json.dump()), session);
  // Key order carries no meaning; extra members are ignored.
  EXPECT_EQ(TWJSON::decode<SessionInfo>(R"({"rootFolderId":"f-3","deviceName":"Ann's Mac/Studio",
      "deviceId":"d-2","email":"ann@example.com","userId":"u-1","extra":1})"),
            session);
}

TEST(SessionInfoTest, KeychainReadsOnlyACompleteRecord) {
  const auto store = KeychainStore::inMemory();
  EXPECT_EQ(store->session(), std::nullopt);
  store->saveSession(session);
  EXPECT_EQ(store->session(), session);

  // One member missing, null or of the wrong type, then a non-object, non-JSON text and empty
  // text.
  for (const std::string text :
       {R"({"userId":"u","email":"e","deviceId":"d","deviceName":"n"})",
        R"({"userId":"u","email":"e","deviceId":"d","deviceName":"n","rootFolderId":null})",
        R"({"userId":"u","email":"e","deviceId":"d","deviceName":"n","rootFolderId":7})",
        R"(["u"])", "not json", ""}) {
    // Writes the raw text under the session key, bypassing the encoding in `saveSession`.
    store->setString(text, KeychainStore::Key::session);
    EXPECT_EQ(store->session(), std::nullopt) << text;
  }
}

TEST(SessionInfoTest, TextThatIsNotUTF8CannotBeSaved) {
  const auto store = KeychainStore::inMemory();
  auto broken = session;
  broken.deviceName = "\xFF";
  EXPECT_THROW(store->saveSession(broken), JSONEncodingError);
  // Encoding fails before anything is written, so no partial record remains.
  EXPECT_EQ(store->data(KeychainStore::Key::session), std::nullopt);
}

}  // namespace
}  // namespace tw
