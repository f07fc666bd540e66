/*
 * Turns File Provider values into JSON and back, without any state of its own. The larger values
 * are built from the smaller ones: an item contains a type and a version, and a version contains
 * two byte strings as Base64. The decoders check presence, type and range as they read, and throw
 * ChannelMessageError for a value that does not fit. A null item or error is JSON null in both
 * directions.
 */
#include "platform/fileprovider/FileProviderChannel.h"

#include <nlohmann/json.hpp>

#include "core/foundation/Encoding.h"
#include "platform/extension/JsonLineChannel.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/FileProviderItemRecord.h"

namespace tw::platform::FileProviderChannel {

using nlohmann::json;

namespace {

// Compares against a fixed set of types and returns a copy, so these need no lookup by MIME type
// or extension.
std::optional<UTType> builtIn(std::string_view identifier) {
  for (const UTType* type :
       {&UTType::item(), &UTType::data(), &UTType::directory(), &UTType::folder(),
        &UTType::package(), &UTType::symbolicLink(), &UTType::aliasFile()}) {
    if (type->identifier() == identifier) return *type;
  }
  return std::nullopt;
}

// A dynamic type's identifier is "dyn.<conforming type>.<ext|mime>.<hex of the text>".
std::optional<UTType> dynamicType(std::string_view identifier) {
  for (const std::string_view kind : {".ext.", ".mime."}) {
    // The last marker counts, since the conforming type's identifier has dots of its own while the
    // hex text has none. In "dyn.T.ext.782e79" the marker is at 5, which leaves "T" as the
    // conforming type and "x.y" as the extension.
    const auto at = identifier.rfind(kind);
    // In "dyn.ext.78" the marker is at 3 and overlaps the prefix; at - 4 would wrap around, as the
    // type is unsigned.
    if (at == std::string_view::npos || at < 4) continue;
    // A conforming type that is not built in is replaced by data, so the dynamic type is still
    // made.
    const auto conforming = builtIn(identifier.substr(4, at - 4)).value_or(UTType::data());
    const auto text = Hex::decode(identifier.substr(at + kind.size()));
    if (!text) return std::nullopt;
    const std::string plain(text->begin(), text->end());
    return kind == ".ext." ? UTType::forExtension(plain, conforming)
                           : UTType::forMIMEType(plain, conforming);
  }
  return std::nullopt;
}

std::optional<Date> optionalDate(const json& value, std::string_view key) {
  const auto found = value.find(key);
  // Missing and null both mean no date, while a present value that is not a number throws.
  if (found == value.end() || found->is_null()) return std::nullopt;
  return Date{ChannelField::number(value, key)};
}

}  // namespace

json encodeBytes(const Bytes& bytes) { return Base64::encode(bytes); }

Bytes decodeBytes(const json& value, const std::string& what) {
  if (value.is_string()) {
    // Text that fails to decode falls through to the same error as a value that is not a string;
    // `what` serves only to name the field in it.
    if (auto bytes = Base64::decodeStrict(value.get<std::string>())) return *bytes;
  }
  throw ChannelMessageError("The field \"" + what + "\" is not Base64 text.");
}

json encodeVersion(const FileProviderItemVersion& version) {
  return {{"content", encodeBytes(version.contentVersion)},
          {"metadata", encodeBytes(version.metadataVersion)}};
}

FileProviderItemVersion decodeVersion(const json& value) {
  if (!value.is_object()) throw ChannelMessageError("A version is not an object.");
  return {decodeBytes(ChannelField::string(value, "content"), "content"),
          decodeBytes(ChannelField::string(value, "metadata"), "metadata")};
}

json encodeType(const UTType& type) {
  json value = {{"identifier", type.identifier()}};
  if (type.preferredMIMEType()) value["mime"] = *type.preferredMIMEType();
  // The first extension is enough, as decodeType uses it just to look the type up again.
  if (!type.fileExtensions().empty()) value["extension"] = type.fileExtensions().front();
  return value;
}

UTType decodeType(const json& value) {
  if (!value.is_object()) throw ChannelMessageError("A type is not an object.");
  const auto identifier = ChannelField::string(value, "identifier");
  // The identifier alone settles built-in and dynamic types; the other fields are consulted only
  // when it does not.
  std::optional<UTType> type = builtIn(identifier);
  if (!type && identifier.starts_with("dyn.")) type = dynamicType(identifier);
  if (!type) {
    // Types of the table: found again through their MIME type or their extension.
    if (const auto mime = ChannelField::optionalString(value, "mime")) {
      type = UTType::forMIMEType(*mime);
    } else if (const auto extension = ChannelField::optionalString(value, "extension")) {
      // Tried only when "mime" is absent or null, not when the lookup by MIME type finds nothing.
      type = UTType::forExtension(*extension);
    }
  }
  // The lookup goes by a hint and may find a different type from the one sent, so the identifier
  // has to match. An "org.example.unknown" sent with the extension "png" thus becomes data, not
  // the type of png files.
  return type && type->identifier() == identifier ? *type : UTType::data();
}

json encodeItem(const FileProviderItemRef& item) {
  if (!item) return nullptr;
  json value = {
      {"identifier", item->itemIdentifier()}, {"parent", item->parentItemIdentifier()},
      {"filename", item->filename()},         {"contentType", encodeType(item->contentType())},
      {"capabilities", item->capabilities()}, {"version", encodeVersion(item->itemVersion())}};
  // Absent values are left out of the object, which decodeItem reads as none, so an unknown size
  // stays distinct from 0.
  if (const auto size = item->documentSize()) value["size"] = *size;
  if (const auto created = item->creationDate()) value["created"] = created->secondsSince1970;
  if (const auto modified = item->contentModificationDate()) {
    value["modified"] = modified->secondsSince1970;
  }
  return value;
}

FileProviderItemRef decodeItem(const json& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) throw ChannelMessageError("An item is not an object.");
  auto item = std::make_shared<FileProviderItemRecord>();
  item->identifier = ChannelField::string(value, "identifier");
  item->parent = ChannelField::string(value, "parent");
  item->name = ChannelField::string(value, "filename");
  item->type = decodeType(ChannelField::object(value, "contentType"));
  const auto capabilities = ChannelField::integer(value, "capabilities");
  // Checked while still a 64-bit integer, before the cast below: 4294967295 passes, -1 and
  // 4294967296 are refused.
  if (capabilities < 0 || capabilities > UINT32_MAX) {
    throw ChannelMessageError("The field \"capabilities\" is out of range.");
  }
  item->itemCapabilities = static_cast<FileProviderItemCapabilities>(capabilities);
  item->version = decodeVersion(ChannelField::object(value, "version"));
  item->size = ChannelField::optionalInteger(value, "size");
  item->created = optionalDate(value, "created");
  item->modified = optionalDate(value, "modified");
  return item;
}

json encodeTemplate(const FileProviderItemTemplate& itemTemplate) {
  json value = {{"filename", itemTemplate.filename}, {"parent", itemTemplate.parentItemIdentifier}};
  if (itemTemplate.contentType) value["contentType"] = encodeType(*itemTemplate.contentType);
  return value;
}

FileProviderItemTemplate decodeTemplate(const json& value) {
  if (!value.is_object()) throw ChannelMessageError("A template is not an object.");
  FileProviderItemTemplate itemTemplate;
  itemTemplate.filename = ChannelField::string(value, "filename");
  itemTemplate.parentItemIdentifier = ChannelField::string(value, "parent");
  const auto type = value.find("contentType");
  // An explicit null is treated like a missing type.
  if (type != value.end() && !type->is_null()) itemTemplate.contentType = decodeType(*type);
  return itemTemplate;
}

json encodeError(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    // Rethrowing is the way to learn what an exception_ptr holds. Domain and code survive only for
    // a FileProviderError; other standard exceptions keep their text, and anything else gets a
    // fixed one.
    std::rethrow_exception(error);
  } catch (const FileProviderError& e) {
    json value = {{"domain", e.domain()}, {"code", e.code()}};
    if (e.localizedDescription()) value["message"] = *e.localizedDescription();
    return value;
  } catch (const std::exception& e) {
    return {{"message", e.what()}};
  } catch (...) {
    return {{"message", "An unknown error occurred."}};
  }
}

// The decoded error is returned, not thrown; what this function throws is a ChannelMessageError
// about a malformed value. The presence of "domain" decides the kind: with it "code" is required,
// without it the result is a RemoteError.
std::exception_ptr decodeError(const json& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) throw ChannelMessageError("An error is not an object.");
  const auto message = ChannelField::optionalString(value, "message");
  if (const auto domain = ChannelField::optionalString(value, "domain")) {
    const auto code = ChannelField::integer(value, "code");
    // The code is read as 64 bits and must fit an int before it is narrowed.
    if (code < INT32_MIN || code > INT32_MAX) {
      throw ChannelMessageError("The field \"code\" is out of range.");
    }
    return std::make_exception_ptr(FileProviderError(*domain, static_cast<int>(code), message));
  }
  return std::make_exception_ptr(RemoteError(message.value_or("An unknown error occurred.")));
}

}  // namespace tw::platform::FileProviderChannel
