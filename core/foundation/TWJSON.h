#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"

namespace tw {

// Records, through their own members.
template <class T>
requires JSONDecodableRecord<T> || JSONEncodableRecord<T>
struct JSONCoding<T> {
  static T decode(const JSONReader& reader) requires JSONDecodableRecord<T> {
    return T::fromJSON(reader);
  }
  static JSON encode(const T& value) requires JSONEncodableRecord<T> { return value.toJSON(); }
};

// A checked view of one JSON value and the key path that led to it. Every read checks the JSON
// type: a number is never a truth value, true is never 1, 1.5 is never an integer.
class JSONReader {
 public:
  explicit JSONReader(const JSON& value, std::string path = "")
      : value_(&value), path_(std::move(path)) {}

  const JSON& raw() const { return *value_; }
  const std::string& path() const { return path_; }
  bool isNull() const { return value_->is_null(); }

  // This value read as T.
  template <class T>
  T as() const {
    return JSONCoding<T>::decode(*this);
  }

  // Members of an object. `required` fails when the key is missing or null; `optional` reads a
  // missing key and a null alike as absent.
  bool contains(std::string_view key) const;
  JSONReader member(std::string_view key) const;
  template <class T>
  T required(std::string_view key) const {
    const auto value = member(key);
    if (value.isNull())
      value.fail(JSONDecodingError::Kind::valueNotFound, "Expected a value but found null.");
    return value.as<T>();
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const JSON* found = find(key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    return JSONReader(*found, childPath(key)).as<T>();
  }
  // Like `optional`, but a value that does not read as T is also absent instead of failing.
  template <class T>
  std::optional<T> lenient(std::string_view key) const {
    const JSON* found = find(key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    try {
      return JSONReader(*found, childPath(key)).as<T>();
    } catch (const JSONDecodingError&) {
      return std::nullopt;
    }
  }

  // Elements of an array.
  std::vector<JSONReader> elements() const;
  // Members of an object, in document order.
  std::vector<std::pair<std::string, JSONReader>> members() const;

  // Throws a decoding error at this value's path.
  [[noreturn]] void fail(JSONDecodingError::Kind kind, std::string debugDescription) const;
  // Throws a type mismatch naming the expected JSON type unless `ok`.
  void expectType(bool ok, std::string_view expected) const;

 private:
  const JSON* find(std::string_view key) const;
  std::string childPath(std::string_view key) const;

  const JSON* value_;
  std::string path_;
};

// Builds one JSON object in the order of the `put` calls.
class JSONObjectWriter {
 public:
  JSONObjectWriter() : object_(JSON::object()) {}
  template <class T>
  JSONObjectWriter& put(std::string_view key, const T& value) {
    object_[std::string(key)] = JSONCoding<T>::encode(value);
    return *this;
  }
  // Leaves the key out when the value is absent.
  template <class T>
  JSONObjectWriter& putIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
    return *this;
  }
  // Writes null when the value is absent.
  template <class T>
  JSONObjectWriter& putOrNull(std::string_view key, const std::optional<T>& value) {
    if (value) return put(key, *value);
    object_[std::string(key)] = nullptr;
    return *this;
  }
  JSON take() { return std::move(object_); }

 private:
  JSON object_;
};

template <>
struct JSONCoding<bool> {
  static bool decode(const JSONReader& r);
  static JSON encode(bool v) { return v; }
};
template <>
struct JSONCoding<std::int64_t> {
  // Whole numbers only: 2 and 2.0 read as 2; 2.5, 2^63 and a real of -2^63 fail.
  static std::int64_t decode(const JSONReader& r);
  static JSON encode(std::int64_t v) { return v; }
};
template <>
struct JSONCoding<int> {
  static int decode(const JSONReader& r);
  static JSON encode(int v) { return v; }
};
template <>
struct JSONCoding<double> {
  static double decode(const JSONReader& r);
  // Non-finite values throw JSONEncodingError.
  static JSON encode(double v);
};
template <>
struct JSONCoding<std::string> {
  static std::string decode(const JSONReader& r);
  static JSON encode(const std::string& v) { return v; }
};
template <>
struct JSONCoding<Bytes> {
  // Standard padded base64 text.
  static Bytes decode(const JSONReader& r);
  static JSON encode(const Bytes& v);
};
template <>
struct JSONCoding<Date> {
  // One of the accepted ISO-8601 forms; written in the canonical form.
  static Date decode(const JSONReader& r);
  static JSON encode(Date v);
};
template <JSONRawTextEnum E>
struct JSONCoding<E> {
  static E decode(const JSONReader& r) {
    const auto text = r.as<std::string>();
    if (const auto value = fromRawText<E>(text)) return *value;
    if constexpr (JSONTolerantRawTextEnum<E>) {
      return JSONRawTexts<E>::unknownCase;
    } else {
      r.fail(JSONDecodingError::Kind::dataCorrupted, "Cannot initialize " +
                                                         std::string(JSONRawTexts<E>::typeName) +
                                                         " from invalid String value " + text);
    }
  }
  static JSON encode(E value) { return std::string(rawText(value)); }
};
template <class T>
struct JSONCoding<std::vector<T>> {
  static std::vector<T> decode(const JSONReader& r) {
    std::vector<T> out;
    for (const auto& element : r.elements()) out.push_back(element.template as<T>());
    return out;
  }
  static JSON encode(const std::vector<T>& values) {
    JSON array = JSON::array();
    for (const auto& v : values) array.push_back(JSONCoding<T>::encode(v));
    return array;
  }
};
template <class T>
struct JSONCoding<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const JSONReader& r) {
    std::map<std::string, T> out;
    for (const auto& [key, member] : r.members())
      out.insert_or_assign(key, member.template as<T>());
    return out;
  }
  static JSON encode(const std::map<std::string, T>& values) {
    JSON object = JSON::object();
    for (const auto& [key, v] : values) object[key] = JSONCoding<T>::encode(v);
    return object;
  }
};

// The shared JSON settings: ISO-8601 dates, base64 bytes, strict types.
namespace TWJSON {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, rounded to the millisecond.
std::string formatDate(Date date);

// Accepts, with or without fractional seconds, a zone written "Z", "+HHMM" or "+HH:MM".
std::optional<Date> parseDate(std::string_view text);

// Arrays and objects nested deeper than this make a text invalid, so that no reader recurses
// without bound on outside input.
inline constexpr int kMaxNestingDepth = 512;

// The deepest nesting of arrays and objects in a JSON text, counting brackets outside strings,
// without recursion; the count stops at the first bracket deeper than `limit`. Malformed texts
// may give any number, for a parser to reject afterwards.
int nestingDepth(std::string_view text, int limit);

// Parses a whole JSON text; a malformed text, one holding a NUL byte anywhere or an integer
// (a number without fraction or exponent) beyond the 64-bit ranges, or one nested deeper than
// kMaxNestingDepth throws JSONDecodingError (dataCorrupted). Every reader of JSON from outside
// goes through here.
JSON parse(std::string_view text);

// Writes a document as compact JSON text, every "/" inside a string written as "\/" (readers
// accept both forms). Invalid UTF-8 in strings is replaced by U+FFFD.
std::string serialize(const JSON& document);

// Reads a whole JSON text as T.
template <class T>
T decode(std::string_view text) {
  const JSON document = parse(text);
  return JSONReader(document).as<T>();
}

// Writes T as compact JSON text.
template <class T>
std::string encode(const T& value) {
  return serialize(JSONCoding<T>::encode(value));
}

}  // namespace TWJSON
}  // namespace tw
