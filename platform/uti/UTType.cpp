/*
 * Builds uniform types from extensions and MIME types and answers which type conforms to which. A
 * type with a parent copies the parent's list of identifiers behind its own when constructed, so
 * conformance is a search in that list and no link to the parent is kept. Lookups ask the type
 * table first; what it does not know becomes a dynamic type whose identifier is computed from the
 * query and the requested parent, so equal questions give equal types.
 */
#include "platform/uti/UTType.h"

#include <algorithm>
#include <utility>

#include "platform/uti/TypeTable.h"

namespace tw::platform {
namespace {

// Identifiers hold letters, digits, "." and "-"; outside text goes in as hex.
std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // Through unsigned char, since a negative char would shift to a negative index.
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// "image/svg+xml" -> "mime.image.svg-xml".
std::string identifierForMIME(std::string_view mime) {
  std::string id = "mime.";
  for (const char c : mime) id += (c == '/') ? '.' : (c == '+') ? '-' : c;
  return id;
}

// gz and tgz share application/gzip, so either one gives both, in table order.
std::vector<std::string> extensionsWithMIME(std::string_view mime) {
  std::vector<std::string> extensions;
  for (const auto& entry : TypeTable::entries()) {
    if (entry.mime == mime) extensions.emplace_back(entry.extension);
  }
  return extensions;
}

}  // namespace

UTType::UTType(std::string identifier, std::optional<std::string> mimeType,
               std::vector<std::string> extensions, const UTType* parent)
    : identifier_(std::move(identifier)),
      mimeType_(std::move(mimeType)),
      extensions_(std::move(extensions)) {
  lineage_.push_back(identifier_);
  // For jpg the list becomes mime.image.jpeg, public.data, public.item.
  if (parent != nullptr)
    lineage_.insert(lineage_.end(), parent->lineage_.begin(), parent->lineage_.end());
}

const UTType& UTType::item() {
  static const UTType type("public.item", std::nullopt, {}, nullptr);
  return type;
}

const UTType& UTType::data() {
  // Calling item() here builds the parent first, whichever type is used first.
  static const UTType type("public.data", "application/octet-stream", {}, &item());
  return type;
}

const UTType& UTType::directory() {
  static const UTType type("public.directory", std::nullopt, {}, &item());
  return type;
}

const UTType& UTType::folder() {
  static const UTType type("public.folder", std::nullopt, {}, &directory());
  return type;
}

const UTType& UTType::package() {
  static const UTType type("com.apple.package", std::nullopt, {}, &directory());
  return type;
}

const UTType& UTType::symbolicLink() {
  static const UTType type("public.symlink", std::nullopt, {}, &item());
  return type;
}

const UTType& UTType::aliasFile() {
  static const UTType type("com.apple.alias-file", std::nullopt, {}, &data());
  return type;
}

std::optional<UTType> UTType::forExtension(std::string_view extension, const UTType& conformingTo) {
  if (extension.empty()) return std::nullopt;
  if (const TypeTable::Entry* entry = TypeTable::forExtension(extension)) {
    if (entry->kind == TypeTable::Kind::package) {
      return UTType("package." + std::string(entry->extension), std::nullopt,
                    {std::string(entry->extension)}, &package());
    }
    // The identifier comes from the MIME type, so jpg and jpeg give equal types.
    return UTType(identifierForMIME(entry->mime), std::string(entry->mime),
                  extensionsWithMIME(entry->mime), &data());
  }
  const std::string lower = TypeTable::asciiLowercased(extension);
  // For abc under data this is dyn.public.data.ext.616263; the parent's name makes the same
  // extension under folder a different type.
  return UTType("dyn." + conformingTo.identifier() + ".ext." + hex(lower), std::nullopt, {lower},
                &conformingTo);
}

std::optional<UTType> UTType::forMIMEType(std::string_view mimeType, const UTType& conformingTo) {
  // An empty text would otherwise match the first package row, whose MIME text is empty.
  if (mimeType.empty()) return std::nullopt;
  const std::string lower = TypeTable::asciiLowercased(mimeType);
  // The table has no row for application/octet-stream, which would otherwise become dynamic.
  if (lower == data().preferredMIMEType()) return data();
  const auto& entries = TypeTable::entries();
  const auto known =
      std::find_if(entries.begin(), entries.end(),
                   [&](const TypeTable::Entry& entry) { return entry.mime == lower; });
  // Each extension of a MIME type gives the same type, so the first one found will do.
  if (known != entries.end()) return forExtension(known->extension);
  return UTType("dyn." + conformingTo.identifier() + ".mime." + hex(lower), lower, {},
                &conformingTo);
}

// The list starts with the type's own identifier, so a type conforms to itself.
bool UTType::conforms(const UTType& other) const {
  return std::find(lineage_.begin(), lineage_.end(), other.identifier_) != lineage_.end();
}

}  // namespace tw::platform
