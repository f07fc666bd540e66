/*
 * Turns a link's secret into text and back, derives the key for the link's entries from it, and
 * seals metadata and file keys under that key. Generating and parsing both end in the constructor
 * that checks the length. The free functions take the result of entryKey rather than the LinkKey
 * itself, and metadata and file keys are each sealed with a context of their own.
 */
#include "crypto/LinkKey.h"

#include "crypto/B64.h"
#include "crypto/CryptoContext.h"
#include "crypto/MetaJSON.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {

LinkKey::LinkKey(ByteView bytes) {
  if (bytes.size() != 32)
    throw TWCryptoError::invalidKeyLength(static_cast<std::int64_t>(bytes.size()));
  bytes_ = toSecret(bytes);
}

LinkKey LinkKey::generate() {
  SecretBytes bytes(32);
  TWCrypto::fillRandom(bytes);
  return LinkKey(bytes);
}

LinkKey LinkKey::fromFragment(std::string_view fragment) {
  if (!fragment.empty() && fragment.front() == '#') fragment.remove_prefix(1);
  while (!fragment.empty()) {
    const std::size_t amp = fragment.find('&');
    const std::string_view piece = fragment.substr(0, amp);
    // Without another "&" the piece is the whole rest and the fragment becomes empty, which ends
    // the loop. "x=1&&k=..." gives "x=1", an empty piece, then the key.
    fragment = amp == std::string_view::npos ? std::string_view() : fragment.substr(amp + 1);
    if (piece.substr(0, 2) != "k=") continue;
    SecretBytes decoded;
    try {
      decoded = B64::decodeURL(piece.substr(2));
    } catch (const TWCryptoError&) {
      throw TWCryptoError::invalidFragment();
    }
    return LinkKey(decoded);
  }
  throw TWCryptoError::invalidFragment();
}

std::string LinkKey::fragment() const { return "k=" + B64::encodeURL(bytes_); }

SecretBytes LinkKey::entryKey(const std::optional<std::string>& password,
                              const std::optional<Bytes>& passwordSalt,
                              const Argon2Params& params) const {
  if (!password && !passwordSalt) return bytes_;
  if (!password || password->empty() || !passwordSalt || passwordSalt->empty())
    throw TWCryptoError::invalidPassword();
  const SecretBytes stretched = TWCrypto::argon2id(*password, *passwordSalt, params);
  // The link key stays the input and the stretched password is only the salt, so the password
  // alone does not yield the entry key.
  return TWCrypto::hkdf(bytes_, CryptoContext::linkPassword, 32, stretched);
}

Bytes sealLinkMeta(ByteView entryKey, const EntryMeta& meta) {
  MetaJSON::validate(meta);
  return TWCrypto::seal(entryKey, MetaJSON::encode(meta), CryptoContext::linkMeta);
}

EntryMeta openLinkMeta(ByteView entryKey, ByteView sealed) {
  // A wrong key or altered bytes throw in open, before the decoder sees anything.
  return MetaJSON::decode(TWCrypto::open(entryKey, sealed, CryptoContext::linkMeta));
}

Bytes wrapLinkKey(ByteView entryKey, ByteView fk) {
  return TWCrypto::seal(entryKey, fk, CryptoContext::linkWrap);
}

SecretBytes unwrapLinkKey(ByteView entryKey, ByteView wrapped) {
  return TWCrypto::open(entryKey, wrapped, CryptoContext::linkWrap);
}

}  // namespace tw
