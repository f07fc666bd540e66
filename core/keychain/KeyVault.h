#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/foundation/concurrency/Mutex.h"
#include "core/keychain/KeychainStore.h"
#include "crypto/MasterKey.h"

namespace tw {

// How a component that encrypts or decrypts gets the account's master key: asked at each use,
// absent while signed out. A KeyVault serves it (`[vault] { return vault->masterKey(); }`);
// components take the provider, not the vault.
using MasterKeyProvider = std::function<std::optional<MasterKey>()>;

// Keeps the account's master key in memory once it has been read from the keychain and hands
// it out per call. The key persists only in the keychain item "master-key".
//
// Thread safety: every method may be called from any thread. The state lock is never held
// while the keychain is used: a read that raced with `set` answers what was set, and one that
// raced with `lock` does not put the key back into the cache. Calls of `set` run one at a time, so
// the keychain ends up holding the key that was set last.
class KeyVault {
 public:
  explicit KeyVault(std::shared_ptr<KeychainStore> keychain);

  // The cached key, else the key read from the keychain (then cached). An absent or invalid
  // item gives nullopt, which is not remembered: the next call reads the keychain again.
  std::optional<MasterKey> masterKey();

  // Caches `key` first, then writes it to the keychain, or removes the item when `key` is
  // nullopt. A failed write throws KeychainError; the cache keeps the new key and the keychain
  // store holds it in this process's memory.
  void set(const std::optional<MasterKey>& key);

  // Forgets the cached key; the keychain item stays, so the next `masterKey()` reads it again.
  void lock();

 private:
  const std::shared_ptr<KeychainStore> keychain_;  // constant after construction

  Mutex writeMutex_;  // serialises `set`

  Mutex mutex_ ACQUIRED_AFTER(writeMutex_);  // guards everything below
  std::optional<MasterKey> mk_ GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;     // changes with every `set` and `lock`
  std::uint64_t setGeneration_ GUARDED_BY(mutex_) = 0;  // changes with every `set`
};

}  // namespace tw
