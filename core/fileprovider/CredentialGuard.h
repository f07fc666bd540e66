#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/foundation/concurrency/Mutex.h"
#include "core/keychain/SessionInfo.h"
#include "crypto/MasterKey.h"

namespace tw {

class TarnwellService;

// Keeps the master key cached by a service's key vault and the token pair cached by its client
// those of the account that the keychain's session names. A File Provider extension lives on
// while the containing app signs out and another user signs in; without this check its vault
// would go on handing out the first user's key and its client sending the first user's tokens.
//
// Each read looks at the keychain: when the session is absent or names another user than the
// one the caches were loaded for, or the "master-key" item is gone, the vault's key
// (`KeyVault::lock`) and the client's pair (`APIClient::setTokens(nullopt)`, which leaves the
// keychain alone) are dropped, so both are read again from the keychain.
//
// Thread safety: every method may be called from any thread. The remembered user id sits under
// `mutex_`, which is never held while the keychain, the vault or the client is called.
class CredentialGuard {
 public:
  explicit CredentialGuard(std::shared_ptr<TarnwellService> service);

  // The stored session, with the caches dropped first when they may belong to another account.
  std::optional<SessionInfo> session() EXCLUDES(mutex_);
  // The vault's master key for the stored session's account; none while signed out or when the
  // device holds no key.
  std::optional<MasterKey> masterKey() EXCLUDES(mutex_);

 private:
  const std::shared_ptr<TarnwellService> service_;  // constant after construction

  Mutex mutex_;  // guards everything below
  // The user whose key and tokens the caches may hold; none after a drop until a check passes.
  std::optional<std::string> loadedUserId_ GUARDED_BY(mutex_);
};

}  // namespace tw
