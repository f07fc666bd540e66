#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/CryptoBytes.h"
#include "crypto/EntryMeta.h"
#include "crypto/QuickSendPayload.h"

namespace tw {

// The account's master key, the root of every key of its data, with the two sub-keys that are
// derived whenever one is made: `blindKey` (HKDF with CryptoContext::blind) behind the keyed
// hashes of names, and `dedupeKey` (CryptoContext::dedupe) behind blob ids. A value; all three
// keys live in SecretBytes and are wiped when the value dies. The server only ever sees it
// sealed (61-byte wraps under the password's kek and under the recovery key).
//
// Thread safety: immutable; every method may run on any thread.
class MasterKey {
 public:
  // invalidKeyLength unless exactly 32 bytes.
  explicit MasterKey(ByteView bytes);
  static MasterKey fromBytes(ByteView bytes) { return MasterKey(bytes); }
  static MasterKey generate();

  const SecretBytes& bytes() const { return bytes_; }
  const SecretBytes& blindKey() const { return blindKey_; }
  const SecretBytes& dedupeKey() const { return dedupeKey_; }

  bool operator==(const MasterKey&) const = default;

  // The master key sealed under the password's key-encryption key (CryptoContext::mkWrap) or
  // the recovery key (CryptoContext::mkRecoveryWrap). Unwrapping with the wrong key or from the
  // other wrap is authenticationFailed; an opened key of another length is invalidKeyLength.
  Bytes wrapWithKek(ByteView kek) const;
  static MasterKey unwrapWithKek(ByteView kek, ByteView wrapped);
  Bytes wrapWithRecovery(ByteView rk) const;
  static MasterKey unwrapWithRecovery(ByteView rk, ByteView wrapped);

  // A file key sealed under the master key (CryptoContext::fkWrap). Unwrapping refuses an
  // opened key that is not 32 bytes with invalidKeyLength.
  Bytes wrapFileKey(ByteView fk) const;
  SecretBytes unwrapFileKey(ByteView wrapped) const;

  // What the blind index hashes: the name in NFC, then lower-cased per code point with the
  // root locale (no final-sigma rule).
  static std::string blindIndexInput(std::string_view name);
  // HMAC-SHA256 of blindIndexInput(name) under blindKey, as 64 lower-case hex characters.
  std::string nameBlindIndex(std::string_view name) const;
  // HMAC-SHA256 of the raw 32-byte plaintext digest under dedupeKey, as lower-case hex.
  std::string blobId(ByteView plaintextSHA256) const;

  // Small records of the client's own, sealed under a key derived afresh for every call
  // (CryptoContext::appData); a record opens only under the name it was sealed with.
  SecretBytes appDataKey() const;
  Bytes sealAppData(std::string_view name, ByteView value) const;
  SecretBytes openAppData(std::string_view name, ByteView sealed) const;

  // Metadata sealed with CryptoContext::meta over the canonical JSON of MetaJSON. A file is
  // validated first (invalidMeta); a folder sealed as FolderMeta is not checked; an EntryMeta
  // is validated for either case. Opening decodes without validating or normalising.
  Bytes sealMeta(const FileMeta& meta) const;
  Bytes sealMeta(const FolderMeta& meta) const;
  Bytes sealMeta(const EntryMeta& meta) const;
  EntryMeta openMeta(ByteView sealed) const;

  // Quick Send: payloads sealed under a key derived afresh for every call
  // (CryptoContext::quickSend). A payload whose sealed form would pass quickSendMaxSealed
  // bytes throws quickSendTooLarge; opening applies no limit.
  static constexpr std::int64_t quickSendMaxSealed = 65536;
  SecretBytes quickSendKey() const;
  Bytes sealQuickSend(const QuickSendPayload& payload) const;
  QuickSendPayload openQuickSend(ByteView sealed) const;

 private:
  SecretBytes bytes_;
  SecretBytes blindKey_;
  SecretBytes dedupeKey_;
};

}  // namespace tw
