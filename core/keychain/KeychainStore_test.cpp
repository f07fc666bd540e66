/*
 * Runs KeychainStore against a scripted item store in memory, then checks its in-memory and
 * failing variants, the key and error helpers, and one round trip through the system keychain. The
 * fixture shares one ScriptedKeychain with the store under test, so a test scripts a status, makes
 * a store call and then inspects the recorded calls, the remaining items and the log lines
 * captured from stderr. The call list keeps growing until a test clears it, and a script stays in
 * force until it is replaced, so the order of these steps matters within a test.
 */
#include "core/keychain/KeychainStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

namespace tw {
namespace {

namespace Status = platform::KeychainStatus;
using Key = KeychainStore::Key;
using platform::KeychainQuery;
using platform::KeychainWriteAttributes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An item store in memory whose answers a test can script, and which records every call as
// "<operation> <form> <group> <account>" (form "dp" or "file", group "-" when absent).
class ScriptedKeychain : public platform::KeychainItems {
 public:
  // Returns a status to answer instead of doing the operation, or nullopt to do it.
  using Script = std::function<std::optional<std::int32_t>(const std::string& operation,
                                                           const KeychainQuery& query)>;
  // Empty by default, which lets operations through to `items`. A scripted status is returned
  // before the map is touched, so a refused write leaves the old value in place.
  Script script;
  // Holds refused calls too, because recording happens before the script is asked.
  std::vector<std::string> calls;
  // Attributes of updates and adds that got past the script, in one list. An update that then
  // finds no item still counts, so a first write leaves two entries.
  std::vector<KeychainWriteAttributes> writeAttributes;

  // Changes only an existing item. The itemNotFound answer for a fresh key is what sends the store
  // on to `add`.
  std::int32_t update(const KeychainQuery& q, const Bytes& data,
                      const KeychainWriteAttributes& attributes) override {
    if (auto status = record("update", q)) return *status;
    writeAttributes.push_back(attributes);
    const auto found = items.find(keyOf(q));
    if (found == items.end()) return Status::itemNotFound;
    found->second = data;
    return Status::success;
  }
  // `emplace` does not overwrite, so a second add of the same key keeps the old data and reports a
  // duplicate.
  std::int32_t add(const KeychainQuery& q, const Bytes& data,
                   const KeychainWriteAttributes& attributes) override {
    if (auto status = record("add", q)) return *status;
    writeAttributes.push_back(attributes);
    if (!items.emplace(keyOf(q), data).second) return Status::duplicateItem;
    return Status::success;
  }
  // `data` is assigned only on success; on a scripted status or a missing item the caller's buffer
  // keeps its contents.
  std::int32_t copy(const KeychainQuery& q, Bytes& data) override {
    if (auto status = record("copy", q)) return *status;
    const auto found = items.find(keyOf(q));
    if (found == items.end()) return Status::itemNotFound;
    data = found->second;
    return Status::success;
  }
  // `erase` returns the number of items removed, 0 or 1 in a map, so zero becomes itemNotFound.
  std::int32_t remove(const KeychainQuery& q) override {
    if (auto status = record("remove", q)) return *status;
    return items.erase(keyOf(q)) ? Status::success : Status::itemNotFound;
  }

  using ItemKey = std::tuple<bool, std::optional<std::string>, std::string, std::string>;
  // Form and group are part of the identity: the same account under "dp" with a group, "dp"
  // without one and "file" gives three separate items.
  static ItemKey keyOf(const KeychainQuery& q) {
    return {q.dataProtection, q.accessGroup, q.service, q.account};
  }
  std::map<ItemKey, Bytes> items;

 private:
  std::optional<std::int32_t> record(const std::string& operation, const KeychainQuery& q) {
    calls.push_back(operation + " " + (q.dataProtection ? "dp" : "file") + " " +
                    q.accessGroup.value_or("-") + " " + q.account);
    // Calling an empty std::function throws, so the test for a script comes first; nullopt tells
    // the caller to do the real operation.
    return script ? script(operation, q) : std::nullopt;
  }
};

class KeychainStoreTest : public ::testing::Test {
 protected:
  // Declared before `store_` because members are initialised in declaration order and the store is
  // built from this pointer.
  std::shared_ptr<ScriptedKeychain> items_ = std::make_shared<ScriptedKeychain>();
  KeychainStore store_{"com.velkor.tarnwell", "TEAM.group", items_};
};

// The log lines of the category "keychain" written while `body` runs.
std::vector<std::string> keychainLogLines(const std::function<void()>& body) {
  ::testing::internal::CaptureStderr();
  body();
  std::istringstream output(::testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(output, line);) {
    // The marker is 30 characters long: 19 for the name, 10 for the bracketed category and 1
    // blank. Skipping 30 therefore leaves a line starting at its level, such as "error: ", and the
    // number must change along with the marker. Lines without the marker are dropped, so other
    // output on stderr does not disturb the comparison.
    const auto at = line.find("com.velkor.tarnwell[keychain] ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 30));
  }
  return lines;
}

TEST_F(KeychainStoreTest, WriteAddsTheItemInTheDataProtectionKeychain) {
  const auto log = keychainLogLines([&] { store_.set(Bytes{1, 2}, Key::masterKey); });
  EXPECT_TRUE(log.empty());
  EXPECT_THAT(items_->calls,
              ElementsAre("update dp TEAM.group master-key", "add dp TEAM.group master-key"));
  // One entry for the update and one for the add, in that order; the second flag is set for the
  // add alone.
  EXPECT_THAT(items_->writeAttributes, ElementsAre(KeychainWriteAttributes{true, false},
                                                   KeychainWriteAttributes{true, true}));
  items_->calls.clear();
  EXPECT_EQ(store_.data(Key::masterKey), (Bytes{1, 2}));
  EXPECT_THAT(items_->calls, ElementsAre("copy dp TEAM.group master-key"));
  EXPECT_FALSE(store_.hasVolatileValues());
}

TEST_F(KeychainStoreTest, MissingEntitlementFallsBackToTheFileKeychainSilently) {
  items_->script = [](const std::string&, const KeychainQuery& q) -> std::optional<std::int32_t> {
    // Refuses just the data-protection form with a group, so the file form still works.
    if (q.dataProtection && q.accessGroup) return Status::missingEntitlement;
    return std::nullopt;
  };
  const auto log = keychainLogLines([&] { store_.setString("token", Key::accessToken); });
  EXPECT_TRUE(log.empty());
  EXPECT_THAT(items_->calls, ElementsAre("update dp TEAM.group access-token",
                                         "update file - access-token", "add file - access-token"));
  // Three calls but two entries: the script answered the first update before its attributes were
  // recorded. The file form carries default attributes for both update and add.
  EXPECT_THAT(items_->writeAttributes,
              ElementsAre(KeychainWriteAttributes{}, KeychainWriteAttributes{}));
  items_->calls.clear();
  EXPECT_EQ(store_.string(Key::accessToken), "token");
  // A read repeats the order of the write, so it meets the same refusal before it finds the value
  // in the file form.
  EXPECT_THAT(items_->calls,
              ElementsAre("copy dp TEAM.group access-token", "copy file - access-token"));
}

TEST_F(KeychainStoreTest, EntitlementRefusedInBothFormsRetriesInTheDefaultGroup) {
  items_->script = [](const std::string&, const KeychainQuery& q) -> std::optional<std::int32_t> {
    // Leaves a single way through: the data-protection form without a group.
    if (q.accessGroup || !q.dataProtection) return Status::missingEntitlement;
    return std::nullopt;
  };
  const auto log = keychainLogLines([&] { store_.set(Bytes{9}, Key::session); });
  // Unlike the silent fallback to the file form, giving up the group is logged, once for the whole
  // write.
  EXPECT_THAT(log, ElementsAre("error: Keychain write session to group TEAM.group failed with "
                               "OSStatus -34018; retrying in the default group"));
  // The retry without a group comes only after both forms have refused, and it starts over with an
  // update before the add.
  EXPECT_THAT(items_->calls, ElementsAre("update dp TEAM.group session", "update file - session",
                                         "update dp - session", "add dp - session"));
  items_->calls.clear();
  EXPECT_EQ(store_.data(Key::session), (Bytes{9}));
  EXPECT_THAT(items_->calls, ElementsAre("copy dp TEAM.group session", "copy file - session",
                                         "copy dp - session"));
  EXPECT_FALSE(store_.hasVolatileValues());
}

TEST_F(KeychainStoreTest, UnavailableKeychainKeepsTheValueInThisProcess) {
  // Plants an older value under the very key that the store's first query uses, so the later read
  // has a stale item it could wrongly return.
  items_
      ->items[ScriptedKeychain::keyOf({"com.velkor.tarnwell", "master-key", "TEAM.group", true})] =
      Bytes{0xAA};
  items_->script = [](const std::string& operation,
                      const KeychainQuery&) -> std::optional<std::int32_t> {
    // Only writes are refused; `copy` still works, which keeps the older value readable.
    if (operation == "update" || operation == "add") return Status::notAvailable;
    return std::nullopt;
  };
  std::optional<KeychainError> thrown;
  const auto log = keychainLogLines([&] {
    // Caught inside the body so that `keychainLogLines` runs to its end and returns the captured
    // lines.
    try {
      store_.set(Bytes{0xBB}, Key::masterKey);
    } catch (const KeychainError& error) {
      thrown = error;
    }
  });
  ASSERT_TRUE(thrown);
  EXPECT_EQ(*thrown, KeychainError::unexpectedStatus(-25291));
  EXPECT_THAT(log, ElementsAre("fault: Keychain write master-key FAILED (OSStatus -25291, service "
                               "com.velkor.tarnwell, group TEAM.group); keeping it in memory only "
                               "for this process"));
  // notAvailable also moves the write on to the file form, but there is no retry without a group
  // as there is for missingEntitlement. No add appears because only itemNotFound leads to one.
  EXPECT_THAT(items_->calls,
              ElementsAre("update dp TEAM.group master-key", "update file - master-key"));
  // The volatile copy wins over the older keychain value.
  EXPECT_EQ(store_.data(Key::masterKey), (Bytes{0xBB}));
  EXPECT_TRUE(store_.hasVolatileValues());

  // A later successful write of that key ends its volatile life.
  items_->script = nullptr;
  // With the script gone, the update finds the planted 0xAA item and replaces it, so the value
  // read below comes from the keychain again.
  store_.set(Bytes{0xCC}, Key::masterKey);
  EXPECT_FALSE(store_.hasVolatileValues());
  EXPECT_EQ(store_.data(Key::masterKey), (Bytes{0xCC}));
}

TEST_F(KeychainStoreTest, FaultLineWithoutGroupShowsADash) {
  items_->script = [](const std::string&, const KeychainQuery&) -> std::optional<std::int32_t> {
    return Status::notAvailable;
  };
  // Uses its own store because the fixture's has a group; the scripted items are shared.
  KeychainStore store("com.velkor.tarnwell.debug", std::nullopt, items_);
  const auto log = keychainLogLines(
      [&] { EXPECT_THROW(store.setString("x", Key::refreshToken), KeychainError); });
  EXPECT_THAT(
      log, ElementsAre(HasSubstr("(OSStatus -25291, service com.velkor.tarnwell.debug, group -)")));
}

TEST_F(KeychainStoreTest, RemoveClearsEveryFormAndTheVolatileCopy) {
  items_->script = [](const std::string& operation,
                      const KeychainQuery&) -> std::optional<std::int32_t> {
    // Makes the write below fail, so its value exists only as a volatile copy, while removals
    // reach the map.
    if (operation != "remove") return Status::notAvailable;
    return std::nullopt;
  };
  keychainLogLines([&] { EXPECT_THROW(store_.set(Bytes{1}, Key::accessToken), KeychainError); });
  ASSERT_TRUE(store_.hasVolatileValues());
  items_->calls.clear();
  store_.remove(Key::accessToken);
  EXPECT_FALSE(store_.hasVolatileValues());
  // Removal does not stop at itemNotFound: nothing is stored here, yet each place is tried, with
  // the group and then without. The file form carries no group, so its query appears twice.
  EXPECT_THAT(items_->calls,
              ElementsAre("remove dp TEAM.group access-token", "remove file - access-token",
                          "remove dp - access-token", "remove file - access-token"));

  items_->calls.clear();
  store_.removeAll();
  // 4 keys with 4 removals each make 16 calls, so indexes 0, 4, 8 and 12 are the first call of
  // each key.
  ASSERT_EQ(items_->calls.size(), 16u);
  EXPECT_EQ(items_->calls[0], "remove dp TEAM.group access-token");
  EXPECT_EQ(items_->calls[4], "remove dp TEAM.group refresh-token");
  EXPECT_EQ(items_->calls[8], "remove dp TEAM.group master-key");
  EXPECT_EQ(items_->calls[12], "remove dp TEAM.group session");
}

TEST_F(KeychainStoreTest, StringsReplaceInvalidUTF8) {
  // 0xFF cannot occur in UTF-8, so it turns into U+FFFD, the bytes EF BF BD. The expected literal
  // is split because "\xBDb" would take the b as a further hex digit.
  store_.set(Bytes{'a', 0xFF, 'b'}, Key::accessToken);
  EXPECT_EQ(store_.string(Key::accessToken),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(store_.string(Key::refreshToken), std::nullopt);
}

TEST_F(KeychainStoreTest, TokensComeAsAPair) {
  EXPECT_EQ(store_.tokens(), std::nullopt);
  store_.setString("access", Key::accessToken);
  EXPECT_EQ(store_.tokens(), std::nullopt);  // only one of the two
  store_.setString("refresh", Key::refreshToken);
  EXPECT_EQ(store_.tokens(), (TokenPair{"access", "refresh"}));
  // Overwrites both values, so neither the old access token nor the old refresh token may survive
  // in the pair.
  store_.saveTokens({"a2", "r2"});
  EXPECT_EQ(store_.tokens(), (TokenPair{"a2", "r2"}));
}

TEST_F(KeychainStoreTest, SaveTokensWritesTheRefreshTokenEvenWhenTheAccessTokenFails) {
  const auto refreshItem =
      ScriptedKeychain::keyOf({"com.velkor.tarnwell", "refresh-token", "TEAM.group", true});
  struct Case {
    bool refreshFails;
    bool refreshInKeychain;
  };
  // The access token's write fails in both rounds. The refresh token is stored in the first and
  // fails in the second with a different status, so the thrown status shows whose error was
  // reported: -25291 for the access token, -34018 for the refresh token.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    items_->items.clear();
    items_->script = [c](const std::string& operation,
                         const KeychainQuery& q) -> std::optional<std::int32_t> {
      if (operation != "update" && operation != "add") return std::nullopt;
      if (q.account == "access-token") return Status::notAvailable;
      if (c.refreshFails) return Status::missingEntitlement;
      return std::nullopt;
    };
    std::optional<std::int32_t> thrown;
    keychainLogLines([&] {
      try {
        store_.saveTokens({"a", "r"});
      } catch (const KeychainError& error) {
        thrown = error.status();
      }
    });
    EXPECT_EQ(thrown, -25291);  // the access token's failure comes first
    EXPECT_EQ(items_->items.contains(refreshItem), c.refreshInKeychain);
    // The pair is complete either way: the access token comes from memory, the refresh token from
    // the keychain in the first round and from memory in the second.
    EXPECT_EQ(store_.tokens(), (TokenPair{"a", "r"}));
    items_->script = nullptr;
    // Also drops the volatile copies, which `items.clear()` cannot reach; otherwise they would
    // carry over into the next round.
    store_.removeAll();
    EXPECT_FALSE(store_.hasVolatileValues());
  }
}

TEST_F(KeychainStoreTest, MasterKeyNeedsExactly32Bytes) {
  EXPECT_EQ(store_.masterKey(), std::nullopt);
  // 31 and 33 sit on either side of the limit. `set` accepts any of these lengths; it is
  // `masterKey()` that treats a wrong length as absent.
  for (const std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
    store_.set(Bytes(length, 7), Key::masterKey);
    EXPECT_EQ(store_.masterKey(), std::nullopt) << length;
  }
  const MasterKey key(Bytes(32, 7));
  store_.saveMasterKey(key);
  // The item holds the 32 raw bytes, with no encoding or header around them.
  EXPECT_EQ(store_.data(Key::masterKey), Bytes(32, 7));
  EXPECT_EQ(store_.masterKey(), key);
}

TEST(KeychainStoreVariantsTest, InMemoryStoreKeepsValuesAndNeverTouchesTheKeychain) {
  const auto store = KeychainStore::inMemory();
  EXPECT_EQ(store->service(), "memory");
  store->setString("a", Key::accessToken);
  store->set(Bytes(32, 1), Key::masterKey);
  EXPECT_EQ(store->string(Key::accessToken), "a");
  EXPECT_EQ(store->data(Key::masterKey), Bytes(32, 1));
  // Volatile means kept in memory because a keychain write failed, so ordinary values of an
  // in-memory store do not count.
  EXPECT_FALSE(store->hasVolatileValues());
  store->removeAll();
  EXPECT_EQ(store->data(Key::accessToken), std::nullopt);
  EXPECT_EQ(store->data(Key::masterKey), std::nullopt);
}

TEST(KeychainStoreVariantsTest, FailingWritesStoreThrowsAndRemembersOnlyItsOwnWrites) {
  const auto store = KeychainStore::failingWrites();
  EXPECT_EQ(store->service(), "failing");
  EXPECT_EQ(store->data(Key::session), std::nullopt);
  // Runs under capture to keep the expected fault line out of the test output.
  keychainLogLines([&] {
    try {
      store->setString("t", Key::accessToken);
      ADD_FAILURE() << "the write did not fail";
    } catch (const KeychainError& error) {
      EXPECT_EQ(error.status(), -25291);
    }
  });
  // The write threw, yet the value can be read back for the life of this store.
  EXPECT_EQ(store->string(Key::accessToken), "t");
  EXPECT_TRUE(store->hasVolatileValues());
  store->remove(Key::accessToken);
  EXPECT_FALSE(store->hasVolatileValues());
  EXPECT_EQ(store->data(Key::accessToken), std::nullopt);
}

TEST(KeychainStoreKeyTest, AccountNames) {
  const std::vector<std::pair<Key, std::string>> cases = {{Key::accessToken, "access-token"},
                                                          {Key::refreshToken, "refresh-token"},
                                                          {Key::masterKey, "master-key"},
                                                          {Key::session, "session"}};
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(KeychainStore::account(key), name);
    EXPECT_EQ(KeychainStore::keyFromAccount(name), key);
  }
  // Lookup is case-sensitive, and an unknown name gives nullopt, not a default key.
  EXPECT_EQ(KeychainStore::keyFromAccount("Session"), std::nullopt);
  EXPECT_EQ(KeychainStore::keyFromAccount(""), std::nullopt);
}

TEST(KeychainErrorTest, Description) {
  const auto unavailable = KeychainError::unexpectedStatus(-25291);
  // Only the start and the end are compared, because the text between them is not fixed by this
  // test; -1234 has no known description, so its whole message can be.
  EXPECT_TRUE(std::string(unavailable.what())
                  .starts_with("The Keychain could not store your sign-in details ("));
  EXPECT_TRUE(std::string(unavailable.what()).ends_with(", OSStatus -25291)."));
  EXPECT_STREQ(KeychainError::unexpectedStatus(-1234).what(),
               "The Keychain could not store your sign-in details (unknown error, OSStatus "
               "-1234).");
  EXPECT_EQ(KeychainError::unexpectedStatus(-34018), KeychainError::unexpectedStatus(-34018));
  EXPECT_FALSE(KeychainError::unexpectedStatus(-34018) == unavailable);
}

TEST(KeychainStoreKernelTest, RoundTripThroughTheSystemKeychain) {
  // The process id in the service name keeps the items of test runs going on at the same time
  // apart.
  KeychainStore store("test.tarnwell.store." + std::to_string(::getpid()), std::nullopt);
  try {
    keychainLogLines([&] { store.setString("refresh", Key::refreshToken); });
  } catch (const KeychainError& error) {
    // A machine without a usable keyring skips the test; any other status is rethrown and fails
    // it.
    if (error.status() == Status::notAvailable) GTEST_SKIP() << "no kernel keyring here";
    throw;
  }
  EXPECT_FALSE(store.hasVolatileValues());
  EXPECT_EQ(store.string(Key::refreshToken), "refresh");
  // Leaves no item behind in the system keychain, besides testing removal.
  store.remove(Key::refreshToken);
  EXPECT_EQ(store.data(Key::refreshToken), std::nullopt);
}

}  // namespace
}  // namespace tw
