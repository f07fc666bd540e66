#pragma once

// The names of the system's JSON coding for headers that only declare with them: the document
// type, the reader, the coding templates, the decoding errors and the raw texts of enumerations.
// A file that builds, reads or writes JSON values includes core/foundation/TWJSON.h, which holds
// the full JSON library (the largest single cost of compiling a file).

#include <array>
#include <concepts>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundation/Error.h"

namespace tw {

// The JSON document type of the whole system. Objects keep their keys in insertion order, so a
// record's writer decides the order of its keys on the wire.
using JSON = nlohmann::ordered_json;

// Why a JSON body could not be read. `path` leads to the failing value ("files[3].blobId").
class JSONDecodingError : public Error {
 public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
  JSONDecodingError(Kind kind, std::string path, std::string debugDescription);
  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& debugDescription() const { return debugDescription_; }

 private:
  Kind kind_;
  std::string path_;
  std::string debugDescription_;
};

// A value that JSON cannot hold (a NaN or an infinity).
class JSONEncodingError : public Error {
 public:
  explicit JSONEncodingError(std::string description) : Error(std::move(description)) {}
};

// How a type is read from and written to JSON. Records define
// `static T fromJSON(const JSONReader&)` and `JSON toJSON() const`; core/foundation/TWJSON.h codes
// them through those and specialises the basic types.
template <class T>
struct JSONCoding;

class JSONReader;

// A record may be decodable only (an answer the client never writes), encodable only, or both.
template <class T>
concept JSONDecodableRecord = requires(const JSONReader& reader) {
  { T::fromJSON(reader) } -> std::same_as<T>;
};
template <class T>
concept JSONEncodableRecord = requires(const T& value) {
  { value.toJSON() } -> std::same_as<JSON>;
};
template <class T>
concept JSONRecord = JSONDecodableRecord<T> && JSONEncodableRecord<T>;

// Enumerations that travel as their raw texts. A type opts in by specialising JSONRawTexts:
//
//   template <>
//   struct JSONRawTexts<Platform> {
//     static constexpr std::string_view typeName = "Platform";
//     static constexpr std::array cases{std::pair{Platform::macos, std::string_view("macos")}};
//   };
//
// Decoding a text that names no case fails as data corrupted, unless the specialisation also
// names `static constexpr E unknownCase`: then every other string reads as that case (a value
// that is not a string still fails).
template <class E>
struct JSONRawTexts;

template <class E>
concept JSONRawTextEnum = std::is_enum_v<E> && requires {
  JSONRawTexts<E>::typeName;
  JSONRawTexts<E>::cases;
};

template <class E>
concept JSONTolerantRawTextEnum = JSONRawTextEnum<E> && requires {
  { JSONRawTexts<E>::unknownCase } -> std::convertible_to<E>;
};

// The raw text of a case.
template <JSONRawTextEnum E>
constexpr std::string_view rawText(E value) {
  for (const auto& [c, text] : JSONRawTexts<E>::cases) {
    if (c == value) return text;
  }
  return {};
}

// The case whose raw text is exactly `text` (case-sensitive), else absent. The fallback case
// of a tolerant enumeration is not used here.
template <JSONRawTextEnum E>
constexpr std::optional<E> fromRawText(std::string_view text) {
  for (const auto& [c, raw] : JSONRawTexts<E>::cases) {
    if (raw == text) return c;
  }
  return std::nullopt;
}

// Every case, in declaration order.
template <JSONRawTextEnum E>
std::vector<E> allCases() {
  std::vector<E> out;
  for (const auto& entry : JSONRawTexts<E>::cases) out.push_back(entry.first);
  return out;
}

}  // namespace tw
