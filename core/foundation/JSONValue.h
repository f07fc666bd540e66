#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/TWJSONForward.h"

namespace tw {

// An untyped JSON value, for bodies whose shape is not fixed (error details, identities).
// Truth values and numbers stay distinct: true is never 1. Numbers are held as reals.
class JSONValue {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue>;

  JSONValue() = default;  // null
  static JSONValue boolean(bool v);
  static JSONValue number(double v);
  static JSONValue string(std::string v);
  static JSONValue array(Array v);
  static JSONValue object(Object v);

  Kind kind() const { return kind_; }
  bool boolPayload() const { return bool_; }
  double numberPayload() const { return number_; }
  const std::string& stringPayload() const { return string_; }
  const Array& arrayPayload() const { return array_; }
  const Object& objectPayload() const { return object_; }

  // The member of an object, or absent (also on anything that is not an object).
  std::optional<JSONValue> operator[](const std::string& key) const;
  // The text of a string, else absent.
  std::optional<std::string> stringValue() const;
  // The numbers of an array, truncated toward zero, skipping every other element; absent
  // when this is not an array.
  std::optional<std::vector<std::int64_t>> intArray() const;
  // A truth value; a number (false only for zero); exactly "true" or "false"; else absent.
  std::optional<bool> boolValue() const;

  // Same case and equal payloads: numbers numerically (a NaN equals nothing), texts
  // canonically, arrays in order, objects by key.
  bool operator==(const JSONValue& other) const;

  static JSONValue fromJSON(const JSONReader& reader);
  JSON toJSON() const;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  Array array_;
  Object object_;
};

}  // namespace tw
