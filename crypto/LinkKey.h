#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/Argon2Params.h"
#include "crypto/CryptoBytes.h"
#include "crypto/EntryMeta.h"

namespace tw {

// The secret of a public share link: 32 random bytes that travel only in the link URL's
// fragment, "k=" + base64url (45 characters). A value; the bytes are wiped when it dies.
//
// Thread safety: immutable; every function may run on any thread.
class LinkKey {
 public:
  // invalidKeyLength(n) unless exactly 32 bytes.
  explicit LinkKey(ByteView bytes);
  static LinkKey generate();
  // Reads a fragment: one leading "#" is dropped, the text is split at "&", and the first piece
  // beginning with "k=" (case-sensitive) is decoded with B64::decodeURL. No such piece or an
  // undecodable value is invalidFragment; a wrong length is invalidKeyLength(n). Other pieces
  // are ignored; nothing is percent-decoded or trimmed.
  static LinkKey fromFragment(std::string_view fragment);

  const SecretBytes& bytes() const { return bytes_; }
  // "k=" + base64url of the bytes, without "#".
  std::string fragment() const;

  // The key that seals the link's entries: the link key itself without a password; with a
  // password and its salt, HKDF(link key, CryptoContext::linkPassword, salt: Argon2id of the
  // password's UTF-8 bytes as given). Any other combination, or an empty password or salt,
  // is invalidPassword.
  SecretBytes entryKey(const std::optional<std::string>& password,
                       const std::optional<Bytes>& passwordSalt, const Argon2Params& params) const;

  bool operator==(const LinkKey&) const = default;

 private:
  SecretBytes bytes_;
};

// Metadata of a link entry: validated (invalidMeta, for folders too), written as canonical
// metadata JSON and sealed under the entry key with CryptoContext::linkMeta.
Bytes sealLinkMeta(ByteView entryKey, const EntryMeta& meta);
EntryMeta openLinkMeta(ByteView entryKey, ByteView sealed);

// A file key sealed under the entry key with CryptoContext::linkWrap. Unwrapping returns the
// opened bytes as they are (no length check).
Bytes wrapLinkKey(ByteView entryKey, ByteView fk);
SecretBytes unwrapLinkKey(ByteView entryKey, ByteView wrapped);

}  // namespace tw
