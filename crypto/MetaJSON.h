#pragma once

#include <string>

#include "core/foundation/TWJSONForward.h"
#include "crypto/CryptoBytes.h"
#include "crypto/EntryMeta.h"

namespace tw {

// The one canonical JSON text in which metadata is sealed, shared byte for byte with every
// other client of the account:
//
//   folder: {"v":<v>,"name":<name>}
//   file:   {"v":<v>,"name":<name>,"mime":<mime>,"size":<size>,"sha256":<sha256>[,"mtime":<t>]}
//
// No white space; integers in plain decimal; the name in NFC; strings escape only quotation
// mark, backslash, \b \t \n \f \r and the other controls below U+0020 as \u00xx (lower-case
// hex); "/", U+007F and every non-ASCII scalar are written as UTF-8.
//
// Thread safety: stateless.
namespace MetaJSON {

// No check runs; see validate.
Bytes encode(const FolderMeta& meta);
Bytes encode(const FileMeta& meta);
Bytes encode(const EntryMeta& meta);

// Strict reading; every failure is TWCryptoError::invalidMeta. An object without "mime" is a
// folder. The result is neither validated nor normalised.
EntryMeta decode(ByteView json);

// A folder must have v == 1; a file v == 1, size >= 0 and a 64-character lower-case hex
// sha256. Anything else throws invalidMeta.
void validate(const EntryMeta& meta);

// The canonical text of any JSON value, with the escaping above. Invalid UTF-8 in a string is
// written as U+FFFD. Also the writer of Quick Send payloads and drop-link secrets.
std::string canonicalText(const JSON& value);

}  // namespace MetaJSON
}  // namespace tw
