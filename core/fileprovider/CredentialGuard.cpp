/*
 * Compares the keychain's session with the remembered user on each call and drops the cached key
 * and tokens on a mismatch. masterKey() goes through session() first, so the vault is read only
 * after that check.
 */
#include "core/fileprovider/CredentialGuard.h"

#include <utility>

#include "core/keychain/KeyVault.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/TarnwellService.h"

namespace tw {

CredentialGuard::CredentialGuard(std::shared_ptr<TarnwellService> service)
    : service_(std::move(service)) {}

std::optional<SessionInfo> CredentialGuard::session() {
  auto stored = service_->session();
  const bool keyStored = service_->keychain()->data(KeychainStore::Key::masterKey).has_value();
  const std::optional<std::string> current =
      stored && keyStored ? std::optional(stored->userId) : std::nullopt;
  {
    MutexLock lock(mutex_);
    // `current` is tested by itself because two empty optionals compare equal, which would let a
    // signed-out state pass as checked.
    if (current && loadedUserId_ == current) return stored;
    // Until the drop below is done, another caller must not take the caches as checked.
    loadedUserId_.reset();
  }
  service_->vault()->lock();
  service_->api()->setTokens(std::nullopt);
  if (current) {
    MutexLock lock(mutex_);
    loadedUserId_ = current;
  }
  return stored;
}

std::optional<MasterKey> CredentialGuard::masterKey() {
  if (!session()) return std::nullopt;
  return service_->vault()->masterKey();
}

}  // namespace tw
