#include "core/keychain/KeyVault.h"

namespace tw {

KeyVault::KeyVault(std::shared_ptr<KeychainStore> keychain) : keychain_(std::move(keychain)) {}

std::optional<MasterKey> KeyVault::masterKey() {
  std::uint64_t generation = 0, setGeneration = 0;
  {
    MutexLock lock(mutex_);
    if (mk_) return mk_;
    generation = generation_;
    setGeneration = setGeneration_;
  }
  auto read = keychain_->masterKey();
  MutexLock lock(mutex_);
  // A `set` while the keychain was read decides the answer; after a `lock` the key read is
  // still the stored one, but it is not cached again.
  if (setGeneration_ != setGeneration) return mk_;
  if (generation_ == generation && read) mk_ = read;
  return read;
}

void KeyVault::set(const std::optional<MasterKey>& key) {
  MutexLock writing(writeMutex_);
  {
    MutexLock lock(mutex_);
    mk_ = key;
    ++generation_;
    ++setGeneration_;
  }
  if (key) {
    keychain_->saveMasterKey(*key);
  } else {
    keychain_->remove(KeychainStore::Key::masterKey);
  }
}

void KeyVault::lock() {
  MutexLock lock(mutex_);
  mk_.reset();
  ++generation_;
}

}  // namespace tw
