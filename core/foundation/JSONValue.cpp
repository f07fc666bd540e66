/*
 * Holds a JSON value as a tag plus one payload, and converts it to and from the parser's own type.
 * The factories set the tag and the matching payload and leave the other payloads at their
 * defaults. The readers that return an optional look at the tag first, so a mismatch comes back as
 * absent, not as a default payload. Decoding and encoding both recurse through arrays and objects,
 * so the nesting depth of the data becomes call depth.
 */
#include "core/foundation/JSONValue.h"

#include <cmath>

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"

namespace tw {

JSONValue JSONValue::boolean(bool v) {
  JSONValue value;
  value.kind_ = Kind::boolean;
  value.bool_ = v;
  return value;
}

JSONValue JSONValue::number(double v) {
  JSONValue value;
  value.kind_ = Kind::number;
  value.number_ = v;
  return value;
}

JSONValue JSONValue::string(std::string v) {
  JSONValue value;
  value.kind_ = Kind::string;
  value.string_ = std::move(v);
  return value;
}

JSONValue JSONValue::array(Array v) {
  JSONValue value;
  value.kind_ = Kind::array;
  value.array_ = std::move(v);
  return value;
}

JSONValue JSONValue::object(Object v) {
  JSONValue value;
  value.kind_ = Kind::object;
  value.object_ = std::move(v);
  return value;
}

std::optional<JSONValue> JSONValue::operator[](const std::string& key) const {
  if (kind_ != Kind::object) return std::nullopt;
  const auto it = object_.find(key);
  if (it == object_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> JSONValue::stringValue() const {
  if (kind_ != Kind::string) return std::nullopt;
  return string_;
}

std::optional<std::vector<std::int64_t>> JSONValue::intArray() const {
  if (kind_ != Kind::array) return std::nullopt;
  std::vector<std::int64_t> out;
  for (const auto& element : array_) {
    if (element.kind_ != Kind::number) continue;
    // Truncation comes before the range test. The upper bound is exclusive because 2^63 is one
    // past the largest 64-bit integer, while -2^63 itself fits. Casting a double outside that
    // range would be undefined behaviour.
    const double t = std::trunc(element.number_);
    // Numbers without an integer reading (non-finite, beyond 64 bits) are left out.
    if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) continue;
    out.push_back(static_cast<std::int64_t>(t));
  }
  return out;
}

std::optional<bool> JSONValue::boolValue() const {
  switch (kind_) {
    case Kind::boolean:
      return bool_;
    case Kind::number:
      // A NaN is not equal to zero and so reads as true; -0.0 equals zero and reads as false.
      return number_ != 0;
    case Kind::string:
      if (string_ == "true") return true;
      if (string_ == "false") return false;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool JSONValue::operator==(const JSONValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return bool_ == other.bool_;
    case Kind::number:
      return number_ == other.number_;
    case Kind::string:
      return Text::canonicallyEqual(string_, other.string_);
    case Kind::array:
      return array_ == other.array_;
    case Kind::object:
      // Map keys are compared byte by byte, unlike string payloads: two spellings of é as a key
      // make the objects unequal.
      return object_ == other.object_;
  }
  return false;
}

JSONValue JSONValue::fromJSON(const JSONReader& reader) {
  const JSON& raw = reader.raw();
  if (raw.is_null()) return JSONValue();
  if (raw.is_boolean()) return boolean(raw.get<bool>());
  // Integers are widened to double too, so beyond 2^53 neighbouring integers can become the same
  // value.
  if (raw.is_number()) return number(raw.get<double>());
  if (raw.is_string()) return string(raw.get<std::string>());
  if (raw.is_array()) {
    Array elements;
    for (const auto& element : reader.elements()) elements.push_back(fromJSON(element));
    return array(std::move(elements));
  }
  if (raw.is_object()) {
    Object members;
    for (const auto& [key, member] : reader.members())
      members.insert_or_assign(key, fromJSON(member));
    return object(std::move(members));
  }
  // No return follows, so this relies on fail never coming back to its caller.
  reader.fail(JSONDecodingError::Kind::typeMismatch, "Expected a JSON value.");
}

JSON JSONValue::toJSON() const {
  switch (kind_) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return bool_;
    case Kind::number:
      return JSONCoding<double>::encode(number_);
    case Kind::string:
      return string_;
    case Kind::array:
      return JSONCoding<Array>::encode(array_);
    case Kind::object: {
      JSON object = JSON::object();
      for (const auto& [key, member] : object_) object[key] = member.toJSON();
      return object;
    }
  }
  return nullptr;
}

}  // namespace tw
