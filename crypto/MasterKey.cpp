/*
 * Holds the master key and does the sealing and keyed hashing that rest on it. Generating and both
 * unwraps end in the constructor, which checks the length and derives the two hashing keys. File
 * keys and metadata are sealed directly under the master key, whereas app data and Quick Send
 * payloads use keys derived from it. Metadata and payloads are encoded as JSON before sealing and
 * decoded only once opening has succeeded.
 */
#include "crypto/MasterKey.h"

#include "core/foundation/Text.h"
#include "crypto/B64.h"
#include "crypto/CryptoContext.h"
#include "crypto/MetaJSON.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

// An empty name still leaves the slash, so a label never equals the bare context from which
// appDataKey derives the key. Changing this format would make records sealed earlier impossible to
// open.
std::string appDataLabel(std::string_view name) {
  std::string label(CryptoContext::appData);
  label += '/';
  label += name;
  return label;
}

}  // namespace

MasterKey::MasterKey(ByteView bytes) {
  if (bytes.size() != 32)
    throw TWCryptoError::invalidKeyLength(static_cast<std::int64_t>(bytes.size()));
  bytes_ = toSecret(bytes);
  // Both sub-keys depend on the master key alone, so equal master keys compare equal in all three
  // fields, and hashing a name or digest needs no HKDF run.
  blindKey_ = TWCrypto::hkdf(bytes_, CryptoContext::blind, 32);
  dedupeKey_ = TWCrypto::hkdf(bytes_, CryptoContext::dedupe, 32);
}

MasterKey MasterKey::generate() {
  SecretBytes bytes(32);
  TWCrypto::fillRandom(bytes);
  return MasterKey(bytes);
}

Bytes MasterKey::wrapWithKek(ByteView kek) const {
  return TWCrypto::seal(kek, bytes_, CryptoContext::mkWrap);
}

MasterKey MasterKey::unwrapWithKek(ByteView kek, ByteView wrapped) {
  return MasterKey(TWCrypto::open(kek, wrapped, CryptoContext::mkWrap));
}

Bytes MasterKey::wrapWithRecovery(ByteView rk) const {
  return TWCrypto::seal(rk, bytes_, CryptoContext::mkRecoveryWrap);
}

MasterKey MasterKey::unwrapWithRecovery(ByteView rk, ByteView wrapped) {
  return MasterKey(TWCrypto::open(rk, wrapped, CryptoContext::mkRecoveryWrap));
}

Bytes MasterKey::wrapFileKey(ByteView fk) const {
  return TWCrypto::seal(bytes_, fk, CryptoContext::fkWrap);
}

SecretBytes MasterKey::unwrapFileKey(ByteView wrapped) const {
  SecretBytes fk = TWCrypto::open(bytes_, wrapped, CryptoContext::fkWrap);
  // Authentication says nothing about length, so this check is what assures callers of 32 bytes.
  if (fk.size() != 32) throw TWCryptoError::invalidKeyLength(static_cast<std::int64_t>(fk.size()));
  return fk;
}

std::string MasterKey::blindIndexInput(std::string_view name) { return Text::canonicalLower(name); }

std::string MasterKey::nameBlindIndex(std::string_view name) const {
  // Names that differ only in case or in Unicode composition share an index: "A.TXT" and "a.txt"
  // hash alike. The temporary string lives to the end of the full expression, so the view of it
  // stays valid during the hash.
  return hexString(TWCrypto::hmacSHA256(blindKey_, viewOf(blindIndexInput(name))));
}

std::string MasterKey::blobId(ByteView plaintextSHA256) const {
  // Equal content gives an equal id under one master key, while another master key gives a
  // different one.
  return hexString(TWCrypto::hmacSHA256(dedupeKey_, plaintextSHA256));
}

SecretBytes MasterKey::appDataKey() const {
  return TWCrypto::hkdf(bytes_, CryptoContext::appData, 32);
}

Bytes MasterKey::sealAppData(std::string_view name, ByteView value) const {
  return TWCrypto::seal(appDataKey(), value, appDataLabel(name));
}

SecretBytes MasterKey::openAppData(std::string_view name, ByteView sealed) const {
  return TWCrypto::open(appDataKey(), sealed, appDataLabel(name));
}

Bytes MasterKey::sealMeta(const FileMeta& meta) const {
  MetaJSON::validate(EntryMeta::file(meta));
  return TWCrypto::seal(bytes_, MetaJSON::encode(meta), CryptoContext::meta);
}

Bytes MasterKey::sealMeta(const FolderMeta& meta) const {
  return TWCrypto::seal(bytes_, MetaJSON::encode(meta), CryptoContext::meta);
}

Bytes MasterKey::sealMeta(const EntryMeta& meta) const {
  MetaJSON::validate(meta);
  return TWCrypto::seal(bytes_, MetaJSON::encode(meta), CryptoContext::meta);
}

EntryMeta MasterKey::openMeta(ByteView sealed) const {
  return MetaJSON::decode(TWCrypto::open(bytes_, sealed, CryptoContext::meta));
}

SecretBytes MasterKey::quickSendKey() const {
  return TWCrypto::hkdf(bytes_, CryptoContext::quickSend, 32);
}

Bytes MasterKey::sealQuickSend(const QuickSendPayload& payload) const {
  const Bytes json = QuickSendJSON::encode(payload);
  // Sealing adds 29 bytes, as in the 61-byte wrap of a 32-byte key, so the limit can be tested
  // before encrypting. JSON of 65507 bytes just fits at 65536; one byte more throws.
  if (static_cast<std::int64_t>(json.size()) + 29 > quickSendMaxSealed)
    throw TWCryptoError::quickSendTooLarge();
  // The same context both derives the key and binds the sealed bytes, so openQuickSend must use it
  // in both places too.
  return TWCrypto::seal(quickSendKey(), json, CryptoContext::quickSend);
}

QuickSendPayload MasterKey::openQuickSend(ByteView sealed) const {
  return QuickSendJSON::decode(TWCrypto::open(quickSendKey(), sealed, CryptoContext::quickSend));
}

}  // namespace tw
