/*
 * Turns metadata records into the canonical bytes that get sealed, and reads such bytes back.
 * Encoding copies the record, normalises the name and writes compact text without checking fields;
 * decoding checks structure and version. Digest and size rules live in validate, which callers run
 * separately.
 */
#include "crypto/MetaJSON.h"

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "crypto/TWCryptoError.h"

namespace tw::MetaJSON {
namespace {

Bytes bytesOfText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Upper-case digits are refused, so a digest has one accepted spelling.
bool isLowerHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string canonicalText(const JSON& value) {
  // nlohmann's compact form is exactly the canonical form: no blanks, the short escapes for
  // \b \t \n \f \r, "\u%04x" for the other controls, and nothing else escaped.
  return value.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

Bytes encode(const FolderMeta& meta) {
  // The name may have been assigned after construction, so it is normalised on a copy here.
  FolderMeta canonical = meta;
  canonical.name = Text::nfc(meta.name);
  return bytesOfText(canonicalText(canonical.toJSON()));
}

Bytes encode(const FileMeta& meta) {
  FileMeta canonical = meta;
  canonical.name = Text::nfc(meta.name);
  return bytesOfText(canonicalText(canonical.toJSON()));
}

Bytes encode(const EntryMeta& meta) {
  // Picks the overload for the record held, so names are normalised there.
  return std::visit([](const auto& m) { return encode(m); }, meta.value());
}

EntryMeta decode(ByteView json) {
  try {
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    const JSON document = TWJSON::parse(text);
    const JSONReader reader(document);
    reader.expectType(document.is_object(), "object");
    if (reader.required<std::int64_t>("v") != 1) throw TWCryptoError::invalidMeta();
    // The value is dropped; the read just refuses a missing or non-string name.
    reader.required<std::string>("name");
    // Presence decides, so "mime":null still means a file.
    if (reader.contains("mime")) return EntryMeta::file(FileMeta::fromJSON(reader));
    return EntryMeta::folder(FolderMeta::fromJSON(reader));
  } catch (const JSONDecodingError&) {
    throw TWCryptoError::invalidMeta();
  }
}

void validate(const EntryMeta& meta) {
  if (const auto file = meta.fileMeta()) {
    if (file->v != 1 || file->size < 0 || !isLowerHexDigest(file->sha256))
      throw TWCryptoError::invalidMeta();
  } else if (std::get<FolderMeta>(meta.value()).v != 1) {
    throw TWCryptoError::invalidMeta();
  }
}

}  // namespace tw::MetaJSON
