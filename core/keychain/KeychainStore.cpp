/*
 * Keeps the account's secrets by trying several places in turn. A write that the configured group,
 * the fall-back form and the default group do not take ends in the volatile store. A read asks the
 * volatile store first, because a value there is newer than what the keychain holds. The token,
 * master key and session methods convert to or from bytes and go through `set` and `data`, so they
 * share that order. In-memory stores skip the whole chain.
 */
#include "core/keychain/KeychainStore.h"

#include <string.h>

#include "core/foundation/BestEffort.h"
#include "core/foundation/Log.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

namespace Status = platform::KeychainStatus;

const Logger& logger() {
  static const Logger log("keychain");
  return log;
}

// Uses explicit_bzero because the compiler may drop a plain memset on a buffer that is about to be
// freed. The size stays as it was.
void wipe(Bytes& bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace

std::string_view KeychainStore::account(Key key) {
  switch (key) {
    case Key::accessToken:
      return "access-token";
    case Key::refreshToken:
      return "refresh-token";
    case Key::masterKey:
      return "master-key";
    case Key::session:
      return "session";
  }
  return "";
}

std::optional<KeychainStore::Key> KeychainStore::keyFromAccount(std::string_view account) {
  // Searches with `account` itself, so the names are spelled in one place only.
  for (const auto key : allKeys) {
    if (KeychainStore::account(key) == account) return key;
  }
  return std::nullopt;
}

KeychainStore::MemoryStore::~MemoryStore() {
  for (auto& [account, value] : items_) wipe(value);
}

std::optional<Bytes> KeychainStore::MemoryStore::get(const std::string& account) const {
  MutexLock lock(mutex_);
  const auto found = items_.find(account);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void KeychainStore::MemoryStore::put(const std::string& account, Bytes value) {
  MutexLock lock(mutex_);
  auto& slot = items_[account];
  // Wiped before the assignment, which may free the old buffer with the secret still in it. A new
  // slot is empty and needs no wiping.
  wipe(slot);
  slot = std::move(value);
}

void KeychainStore::MemoryStore::remove(const std::string& account) {
  MutexLock lock(mutex_);
  const auto found = items_.find(account);
  if (found == items_.end()) return;
  wipe(found->second);
  items_.erase(found);
}

bool KeychainStore::MemoryStore::isEmpty() const {
  MutexLock lock(mutex_);
  return items_.empty();
}

KeychainStore::KeychainStore(std::string service, std::optional<std::string> accessGroup)
    : KeychainStore(std::move(service), std::move(accessGroup), platform::systemKeychain()) {}

KeychainStore::KeychainStore(std::string service, std::optional<std::string> accessGroup,
                             std::shared_ptr<platform::KeychainItems> items)
    : service_(std::move(service)),
      accessGroup_(std::move(accessGroup)),
      items_(std::move(items)) {}

// `items_` stays null here and in the failing store, so methods must test `memory_` and
// `failWrites_` before they use it.
KeychainStore::KeychainStore(InMemory)
    : service_("memory"), memory_(std::make_unique<MemoryStore>()) {}

KeychainStore::KeychainStore(FailingWrites) : service_("failing"), failWrites_(true) {}

std::shared_ptr<KeychainStore> KeychainStore::inMemory() {
  return std::shared_ptr<KeychainStore>(new KeychainStore(InMemory{}));
}

std::shared_ptr<KeychainStore> KeychainStore::failingWrites() {
  return std::shared_ptr<KeychainStore>(new KeychainStore(FailingWrites{}));
}

platform::KeychainQuery KeychainStore::query(Key key,
                                             const std::optional<std::string>& group) const {
  return {service_, std::string(account(key)), group, true};
}

platform::KeychainQuery KeychainStore::fallbackQuery(Key key) const {
  return {service_, std::string(account(key)), std::nullopt, false};
}

std::int32_t KeychainStore::writeItem(Key key, const Bytes& data,
                                      const std::optional<std::string>& group) {
  const auto item = query(key, group);
  constexpr platform::KeychainWriteAttributes protection{true, false};
  constexpr platform::KeychainWriteAttributes added{true, true};
  // Updating first replaces an existing item in place; `add` runs only when there is none.
  std::int32_t status = items_->update(item, data, protection);
  if (status == Status::itemNotFound) status = items_->add(item, data, added);
  // Only these two statuses lead to the fall-back form. The status returned is then that of the
  // fall-back attempt, not of the first one.
  if (status == Status::notAvailable || status == Status::missingEntitlement) {
    const auto fallback = fallbackQuery(key);
    status = items_->update(fallback, data, {});
    if (status == Status::itemNotFound) status = items_->add(fallback, data, {});
  }
  return status;
}

void KeychainStore::set(const Bytes& data, Key key) {
  const std::string name(account(key));
  if (memory_) return memory_->put(name, data);

  // This is the status a store with failing writes reports, since it skips the block below.
  std::int32_t error = Status::notAvailable;
  if (!failWrites_) {
    error = writeItem(key, data, accessGroup_);
    // Success must also drop a value left by an earlier failed write, or `data` would go on
    // returning the old one.
    if (error == Status::success) return volatile_.remove(name);
    // Without a configured group the first attempt already used the default one, so a retry would
    // only repeat it.
    if (error == Status::missingEntitlement && accessGroup_) {
      logger().error("Keychain write " + name + " to group " + *accessGroup_ +
                     " failed with OSStatus " + std::to_string(error) +
                     "; retrying in the default group");
      error = writeItem(key, data, std::nullopt);
      if (error == Status::success) return volatile_.remove(name);
    }
  }
  // Stored before the throw, so that a caller who catches the error can still read the value.
  volatile_.put(name, data);
  logger().fault("Keychain write " + name + " FAILED (OSStatus " + std::to_string(error) +
                 ", service " + service_ + ", group " + accessGroup_.value_or("-") +
                 "); keeping it in memory only for this process");
  throw KeychainError::unexpectedStatus(error);
}

std::optional<Bytes> KeychainStore::readItem(Key key,
                                             const std::optional<std::string>& group) const {
  Bytes data;
  // A status other than success counts as no item here, so a refused read moves on to the next
  // place just as a missing item does.
  if (items_->copy(query(key, group), data) == Status::success) return data;
  if (items_->copy(fallbackQuery(key), data) == Status::success) return data;
  return std::nullopt;
}

std::optional<Bytes> KeychainStore::data(Key key) const {
  const std::string name(account(key));
  if (memory_) return memory_->get(name);
  if (auto held = volatile_.get(name)) return held;
  if (failWrites_) return std::nullopt;
  if (auto found = readItem(key, accessGroup_)) return found;
  if (accessGroup_) return readItem(key, std::nullopt);
  return std::nullopt;
}

std::optional<std::string> KeychainStore::string(Key key) const {
  const auto bytes = data(key);
  if (!bytes) return std::nullopt;
  return Text::fromCodePoints(Text::codePoints(stringOf(*bytes)));
}

void KeychainStore::setString(std::string_view value, Key key) { set(bytesOf(value), key); }

void KeychainStore::remove(Key key) {
  const std::string name(account(key));
  if (memory_) return memory_->remove(name);
  volatile_.remove(name);
  if (failWrites_) return;
  // Earlier writes may have landed in different places, and one left behind would be found by a
  // later `data`. The statuses are ignored because a missing item is an expected result.
  items_->remove(query(key, accessGroup_));
  items_->remove(fallbackQuery(key));
  items_->remove(query(key, std::nullopt));
  items_->remove(fallbackQuery(key));
}

void KeychainStore::removeAll() {
  for (const auto key : allKeys) remove(key);
}

bool KeychainStore::hasVolatileValues() const { return !volatile_.isEmpty(); }

std::optional<TokenPair> KeychainStore::tokens() const {
  auto access = string(Key::accessToken);
  auto refresh = string(Key::refreshToken);
  if (!access || !refresh) return std::nullopt;
  return TokenPair{std::move(*access), std::move(*refresh)};
}

void KeychainStore::saveTokens(const TokenPair& tokens) {
  // Holding the error back lets the second write run. Even if both fail, the two new tokens are
  // readable together, instead of a new access token beside an old refresh token.
  std::optional<KeychainError> first;
  try {
    setString(tokens.accessToken, Key::accessToken);
  } catch (const KeychainError& error) {
    first = error;
  }
  try {
    setString(tokens.refreshToken, Key::refreshToken);
  } catch (const KeychainError& error) {
    if (!first) first = error;
  }
  if (first) throw *first;
}

std::optional<MasterKey> KeychainStore::masterKey() const {
  auto bytes = data(Key::masterKey);
  if (!bytes) return std::nullopt;
  // A stored key of the wrong length reads as no key: the account signs in again.
  std::optional<MasterKey> key;
  // Building the key throws when the length is wrong, for example 31 bytes. `key` then stays empty
  // and the wipe below still runs.
  bestEffort(logger(), "reading the stored master key", [&] { key.emplace(*bytes); });
  wipe(*bytes);
  return key;
}

void KeychainStore::saveMasterKey(const MasterKey& key) {
  // This copy of the secret belongs to this method, so it is wiped on both the normal and the
  // throwing path.
  Bytes bytes(key.bytes().begin(), key.bytes().end());
  try {
    set(bytes, Key::masterKey);
  } catch (...) {
    wipe(bytes);
    throw;
  }
  wipe(bytes);
}

std::optional<SessionInfo> KeychainStore::session() const {
  const auto bytes = data(Key::session);
  if (!bytes) return std::nullopt;
  try {
    // A session record that does not decode reads as no session, so callers need not tell damaged
    // from absent.
    return TWJSON::decode<SessionInfo>(stringOf(*bytes));
  } catch (const Error&) {
    return std::nullopt;
  }
}

void KeychainStore::saveSession(const SessionInfo& session) {
  std::string text;
  try {
    // Encoding comes before the write, so text that cannot be encoded leaves the stored session
    // unchanged.
    text = session.toJSON().dump();
  } catch (const JSON::exception& error) {
    throw JSONEncodingError(std::string("SessionInfo: ") + error.what());
  }
  set(bytesOf(text), Key::session);
}

}  // namespace tw
