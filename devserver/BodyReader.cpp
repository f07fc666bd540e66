/*
 * Reads typed fields out of a JSON object and turns each violation into a bad-request error that
 * names the field. The typed readers fetch the value through one lookup, check its type, then its
 * limit or format, and return it. Optional variants test for presence first and hand over to the
 * strict reader, so a field that is present but wrong still fails. Nested objects get a reader of
 * their own whose path prefix keeps error messages precise.
 */
#include "devserver/BodyReader.h"

#include <limits>

#include "devserver/Http.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {

BodyReader BodyReader::parse(const std::string& text) {
  // With exceptions turned off, the parser reports bad syntax as a discarded value, which is
  // tested next.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) throw ApiError::badRequest("malformed JSON body");
  if (!value.is_object()) throw ApiError::badRequest("the body must be a JSON object");
  return BodyReader(std::move(value));
}

BodyReader::BodyReader(nlohmann::json object, std::string path)
    : object_(std::move(object)), path_(std::move(path)) {}

// Always throws. The readers rely on this when they dereference a value right after a failed check
// would have called it.
void BodyReader::fail(const std::string& key, const std::string& problem) const {
  throw ApiError::badRequest(path_ + key + ": " + problem);
}

// Treats an explicit null like a missing key, and so do has(), required() and the optional readers
// built on it.
const nlohmann::json* BodyReader::find(const std::string& key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

// The reference points into this reader's own object, so it must not outlive the reader.
const nlohmann::json& BodyReader::required(const std::string& key) const {
  const auto* value = find(key);
  if (!value) fail(key, "required");
  return *value;
}

bool BodyReader::has(const std::string& key) const { return find(key) != nullptr; }

// Differs from has() on null: for {"a": null} this is true and has("a") is false, so a caller can
// tell a field set to null from one left out.
bool BodyReader::mentions(const std::string& key) const { return object_.contains(key); }

// Gives a JSON null both for a missing key and for an explicit null.
nlohmann::json BodyReader::value(const std::string& key) const {
  const auto* found = find(key);
  return found ? *found : nlohmann::json();
}

// The limit is inclusive and counts bytes, so a two-byte UTF-8 letter counts twice.
std::string BodyReader::string(const std::string& key, std::size_t maxLength) const {
  const auto& value = required(key);
  if (!value.is_string()) fail(key, "expected a string");
  auto text = value.get<std::string>();
  if (text.size() > maxLength) fail(key, "too long");
  return text;
}

std::optional<std::string> BodyReader::optionalString(const std::string& key,
                                                      std::size_t maxLength) const {
  if (!has(key)) return std::nullopt;
  return string(key, maxLength);
}

std::int64_t BodyReader::integer(const std::string& key) const {
  const auto& value = required(key);
  // The parser keeps non-negative numbers unsigned; past INT64_MAX they are out of range.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Without this check 9223372036854775808 would turn negative in the cast.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(key, "out of range");
    }
    return static_cast<std::int64_t>(number);
  }
  // Negative integers get past this line; 3.0 is refused, because the parser stores it as floating
  // point.
  if (!value.is_number_integer()) fail(key, "expected an integer");
  return value.get<std::int64_t>();
}

std::optional<std::int64_t> BodyReader::optionalInteger(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return integer(key);
}

// The limit holds for the decoded size: 256 bytes may arrive as 344 base64 characters.
std::string BodyReader::bytes(const std::string& key, std::size_t maxBytes) const {
  const auto& value = required(key);
  if (!value.is_string()) fail(key, "expected a base64 string");
  auto decoded = wire::base64Decode(value.get_ref<const std::string&>());
  if (!decoded) fail(key, "invalid base64");
  if (decoded->size() > maxBytes) fail(key, "too long");
  // The explicit move is needed to avoid a copy, since the string sits inside the optional.
  return std::move(*decoded);
}

std::optional<std::string> BodyReader::optionalBytes(const std::string& key,
                                                     std::size_t maxBytes) const {
  if (!has(key)) return std::nullopt;
  return bytes(key, maxBytes);
}

std::int64_t BodyReader::date(const std::string& key) const {
  const auto& value = required(key);
  if (!value.is_string()) fail(key, "expected a date string");
  const auto millis = wire::parseDate(value.get_ref<const std::string&>());
  if (!millis) fail(key, "invalid date");
  return *millis;
}

std::optional<std::int64_t> BodyReader::optionalDate(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return date(key);
}

std::string BodyReader::id(const std::string& key) const {
  auto text = string(key, 64);
  if (!wire::isUuid(text)) fail(key, "expected a lower-case UUID");
  return text;
}

std::optional<std::string> BodyReader::optionalId(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return id(key);
}

// The cap counts hex digits, so 128 of them stand for 64 bytes.
std::string BodyReader::hex(const std::string& key) const {
  auto text = string(key, 128);
  if (!wire::isLowerHex(text)) fail(key, "expected lower-case hex");
  return text;
}

std::optional<std::string> BodyReader::optionalHex(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return hex(key);
}

// Checks the container but not its elements, and returns a reference that lives as long as the
// reader.
const nlohmann::json& BodyReader::array(const std::string& key, std::size_t maxElements) const {
  const auto& value = required(key);
  if (!value.is_array()) fail(key, "expected an array");
  if (value.size() > maxElements) fail(key, "too many elements");
  return value;
}

// The index must be below the size of the array, as at() throws the JSON library's own exception
// otherwise; calling array() first establishes the size.
BodyReader BodyReader::element(const std::string& key, std::size_t index) const {
  const auto& value = required(key).at(index);
  // With an empty path, key "parts" and index 2 give "parts[2]", and a missing "size" inside is
  // then reported as "parts[2].size: required".
  const std::string where = path_ + key + "[" + std::to_string(index) + "]";
  if (!value.is_object()) throw ApiError::badRequest(where + ": expected an object");
  // The element is copied, so the new reader stays valid without its parent.
  return BodyReader(value, where + ".");
}

}  // namespace tw::devserver
