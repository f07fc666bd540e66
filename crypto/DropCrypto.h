#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/Argon2Params.h"
#include "crypto/CryptoBytes.h"
#include "crypto/EntryMeta.h"
#include "crypto/PairingKeyPair.h"

namespace tw {

// Key material of drop links, through which anyone can upload files into the owner's inbox.
// The account's X25519 drop pair lives on the server with its private key sealed under the
// master key; an uploader protects each item with a key agreed between an ephemeral pair of
// its own and the owner's public key.
//
// Everything an item carries comes from strangers: sanitizeName, sanitizeMime and
// sanitizeMeta are the safety line between it and the drive, and callers apply them before
// using any received name or type.
//
// Thread safety: stateless.
namespace DropCrypto {

// Every blob id of a received file begins with this (exact, case-sensitive); the client never
// makes such ids.
inline constexpr std::string_view blobPrefix = "d40bb10b";
// The longest label, in Unicode scalars.
inline constexpr std::int64_t labelMax = 80;

bool isReceivedBlob(std::string_view blobId);

// The raw private key sealed under the master-key bytes with CryptoContext::dropPrivate.
Bytes wrapPrivateKey(ByteView mk, ByteView privateKey);
// Opens the wrapped private key and checks that its public key is the stored one
// (invalidPublicKey otherwise).
PairingKeyPair openKeyPair(ByteView mk, ByteView wrappedPrivateKey, ByteView publicKey);

// The first 32 hex characters of SHA-256(CryptoContext::dropFingerprint | public key).
std::string fingerprint(ByteView publicKey);
// "pk=<base64url key>&fp=<fingerprint>" and "&l=<base64url of the cleaned label>" when the
// cleaned label is not empty. Nothing is percent-encoded.
std::string fragment(ByteView publicKey, std::string_view label);

// NFC, removal of controls and invisible formatting characters, exotic spaces to U+0020, runs
// of spaces collapsed, trimmed, at most labelMax scalars. May be empty.
std::string sanitizeLabel(std::string_view label);

// HKDF(X25519(myPriv, theirPub), CryptoContext::dropKey, salt: ephemeralPub | ownerPub); the
// same on the owner's and the uploader's side. invalidPublicKey for an unusable peer key.
SecretBytes dropKey(const PairingKeyPair& myPriv, ByteView theirPub, ByteView ephemeralPub,
                    ByteView ownerPub);

// A received item opened with the owner's pair: the 32-byte file key (invalidKeyLength
// otherwise) and the validated file metadata, exactly as received (invalidMeta for a folder
// or metadata that fails MetaJSON::validate). Clean it with sanitizeMeta before use.
struct ReceivedItem {
  SecretBytes fileKey;
  FileMeta meta;
};
ReceivedItem openItem(const PairingKeyPair& owner, ByteView ephemeralPublicKey, ByteView wrappedKey,
                      ByteView metaEnc);

// The owner's record of one drop link, sealed under the master key with
// CryptoContext::dropLink as {"v":1,"token":..,"label":..,"folderId":..}.
struct LinkSecret {
  std::int64_t v = 1;
  std::string token;
  std::string label;
  std::string folderId;

  LinkSecret() = default;
  LinkSecret(std::string token, std::string label, std::string folderId)
      : token(std::move(token)), label(std::move(label)), folderId(std::move(folderId)) {}
  bool operator==(const LinkSecret&) const = default;
};
Bytes sealLink(ByteView mk, const LinkSecret& link);
// invalidMeta when the JSON does not decode or its version is not 1.
LinkSecret openLink(ByteView mk, ByteView sealed);

// HKDF(Argon2id(password as given, salt), CryptoContext::dropPassword). An empty password is
// invalidPassword before any Argon2 work.
SecretBytes derivePasswordKey(std::string_view password, ByteView salt, const Argon2Params& params);

// The name of a received file as one safe path component, never empty, made from the name's
// first 4 KiB (cut before a code point): the last non-empty path piece, no controls, bidi or invisible characters, no characters that are reserved in
// file names, no leading or trailing dots and blanks, no reserved device names, at most 200
// UTF-8 bytes (keeping a short extension). "Received file" when nothing usable is left.
std::string sanitizeName(std::string_view name);
// A lower-case "type/subtype" of letters, digits, "+", "-" and "." that names no active
// content (html, svg, xml, javascript, ecmascript); anything else is
// "application/octet-stream".
std::string sanitizeMime(std::string_view mime);
// Version 1, cleaned name and type, size and digest unchanged, and the modification time kept
// only in the form YYYY-MM-DDTHH:MM:SS[.f{1,3}]Z.
FileMeta sanitizeMeta(const FileMeta& meta);

}  // namespace DropCrypto
}  // namespace tw
