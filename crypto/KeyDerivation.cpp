/*
 * Derives pairs of 32-byte keys by running HKDF twice over one secret under different contexts; a
 * password is first stretched with Argon2id, once for both keys, while a recovery secret goes in
 * directly.
 */
#include "crypto/KeyDerivation.h"

#include "crypto/CryptoContext.h"
#include "crypto/TWCrypto.h"

namespace tw {

PasswordKeys deriveFromPassword(std::string_view password, ByteView kdfSalt,
                                const Argon2Params& params) {
  const SecretBytes stretched = TWCrypto::argon2id(password, kdfSalt, params);
  return PasswordKeys{TWCrypto::hkdf(stretched, CryptoContext::kek, 32),
                      TWCrypto::hkdf(stretched, CryptoContext::auth, 32)};
}

RecoveryKeys deriveRecoveryKeys(ByteView secret) {
  return RecoveryKeys{TWCrypto::hkdf(secret, CryptoContext::rk, 32),
                      TWCrypto::hkdf(secret, CryptoContext::rkAuth, 32)};
}

}  // namespace tw
