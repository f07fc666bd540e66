#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Bytes.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/keychain/KeychainError.h"
#include "core/keychain/SessionInfo.h"
#include "core/wire/AccountBodies.h"
#include "crypto/MasterKey.h"
#include "platform/keychain/KeychainItems.h"

namespace tw {

// The account's four secrets in the keychain, shared by all processes through the configured
// service and access group: the access and refresh tokens, the master key and the session
// record. Processes that cannot reach the shared keychain fall back: a write refused for a
// missing entitlement or an unavailable data-protection keychain goes to the fall-back form
// (no group, file-based keychain), then to the default group; a write that fails everywhere is
// kept in this process's memory (the volatile store), logged, and thrown as `KeychainError`.
//
// Diagnostics go to the log category "keychain" and name the account, the status, the service
// and the group, never item data.
//
// Thread safety: no lock of its own; every method may be called from any thread (the item store
// is safe for concurrent use and each memory store guards its map). Shared by reference.
class KeychainStore {
 public:
  enum class Key { accessToken, refreshToken, masterKey, session };
  static constexpr std::array<Key, 4> allKeys = {Key::accessToken, Key::refreshToken,
                                                 Key::masterKey, Key::session};
  // "access-token", "refresh-token", "master-key", "session".
  static std::string_view account(Key key);
  static std::optional<Key> keyFromAccount(std::string_view account);

  // Values by account name, guarded by a mutex. Values are wiped from memory when replaced or
  // removed.
  class MemoryStore {
   public:
    MemoryStore() = default;
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;
    ~MemoryStore();

    std::optional<Bytes> get(const std::string& account) const;
    void put(const std::string& account, Bytes value);
    void remove(const std::string& account);
    bool isEmpty() const;

   private:
    mutable Mutex mutex_;  // guards everything below
    std::map<std::string, Bytes> items_ GUARDED_BY(mutex_);
  };

  // Items of the system keychain.
  KeychainStore(std::string service, std::optional<std::string> accessGroup);
  // Items of `items`.
  KeychainStore(std::string service, std::optional<std::string> accessGroup,
                std::shared_ptr<platform::KeychainItems> items);

  // A store whose values live only in its own memory; it never touches the keychain.
  static std::shared_ptr<KeychainStore> inMemory();
  // A store whose every write fails with status -25291 (the value going to the volatile store)
  // and whose reads see nothing but those values.
  static std::shared_ptr<KeychainStore> failingWrites();

  const std::string& service() const { return service_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }

  // Throws KeychainError; after a throw the value is still readable in this process.
  void set(const Bytes& data, Key key);
  // Never throws: missing, unreadable and undecodable values read as absent.
  std::optional<Bytes> data(Key key) const;
  // The bytes as UTF-8, invalid sequences replaced by U+FFFD.
  std::optional<std::string> string(Key key) const;
  void setString(std::string_view value, Key key);
  // Deletes the key everywhere (both forms, configured and default group) and from the
  // volatile store; never throws.
  void remove(Key key);
  // `remove` of the four keys in their order.
  void removeAll();
  // True while a value whose write failed is held only in this process.
  bool hasVolatileValues() const;

  // Both tokens, or nullopt unless both are stored.
  std::optional<TokenPair> tokens() const;
  // Writes the access token, then the refresh token, the second even when the first fails;
  // throws the first failure.
  void saveTokens(const TokenPair& tokens);

  // The master key built from the stored bytes; nullopt when there are none or they are not a
  // valid key.
  std::optional<MasterKey> masterKey() const;
  // Stores the key's 32 bytes; throws KeychainError.
  void saveMasterKey(const MasterKey& key);

  std::optional<SessionInfo> session() const;
  // Throws JSONEncodingError for text that is not valid UTF-8, or KeychainError.
  void saveSession(const SessionInfo& session);

 private:
  struct InMemory {};
  struct FailingWrites {};
  KeychainStore(InMemory);
  KeychainStore(FailingWrites);

  platform::KeychainQuery query(Key key, const std::optional<std::string>& group) const;
  platform::KeychainQuery fallbackQuery(Key key) const;
  // One write with group `group`, falling back to the file-based form; the final status.
  std::int32_t writeItem(Key key, const Bytes& data, const std::optional<std::string>& group);
  // One read with group `group`, then in the fall-back form.
  std::optional<Bytes> readItem(Key key, const std::optional<std::string>& group) const;

  // Constant after construction.
  const std::string service_;
  const std::optional<std::string> accessGroup_;
  const std::shared_ptr<platform::KeychainItems> items_;  // nullptr: never used
  const std::unique_ptr<MemoryStore> memory_;             // only in `inMemory()` stores
  const bool failWrites_ = false;

  mutable MemoryStore volatile_;  // values whose write did not reach the keychain
};

}  // namespace tw
