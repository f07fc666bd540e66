#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Strict reading of a JSON request body under the API's conventions: a required key must be
// present, not null and of its type; an optional key that is missing or null is absent, and one
// of the wrong type is an error; byte strings are strict standard base64, integers whole 64-bit
// numbers, dates ISO-8601 texts. Every violation throws the 400 "bad_request" ApiError naming
// the key, so bad input never reaches the state.
//
// A value type over one parsed object; not shared between threads.
namespace tw::devserver {

class BodyReader {
 public:
  // Parses `text`; malformed JSON or a top level that is not an object is a 400.
  static BodyReader parse(const std::string& text);
  explicit BodyReader(nlohmann::json object, std::string path = {});

  bool has(const std::string& key) const;              // present and not null
  bool mentions(const std::string& key) const;         // present, null included
  nlohmann::json value(const std::string& key) const;  // any JSON value; null when missing

  std::string string(const std::string& key, std::size_t maxLength = 4096) const;
  std::optional<std::string> optionalString(const std::string& key,
                                            std::size_t maxLength = 4096) const;
  std::int64_t integer(const std::string& key) const;
  std::optional<std::int64_t> optionalInteger(const std::string& key) const;
  // Decoded bytes of a base64 string, at most `maxBytes` of them.
  std::string bytes(const std::string& key, std::size_t maxBytes = 65536) const;
  std::optional<std::string> optionalBytes(const std::string& key,
                                           std::size_t maxBytes = 65536) const;
  std::int64_t date(const std::string& key) const;  // milliseconds since 1970
  std::optional<std::int64_t> optionalDate(const std::string& key) const;
  // A lower-case UUID (every id of the API); `hex` is a lower-case hex text of at most 128
  // digits (blob ids, blind indexes, hashes).
  std::string id(const std::string& key) const;
  std::optional<std::string> optionalId(const std::string& key) const;
  std::string hex(const std::string& key) const;
  std::optional<std::string> optionalHex(const std::string& key) const;

  const nlohmann::json& array(const std::string& key, std::size_t maxElements) const;
  // A reader over element `index` of the array under `key`, which must be an object.
  BodyReader element(const std::string& key, std::size_t index) const;

  [[noreturn]] void fail(const std::string& key, const std::string& problem) const;

 private:
  const nlohmann::json* find(const std::string& key) const;
  const nlohmann::json& required(const std::string& key) const;

  nlohmann::json object_;
  std::string path_;  // prefix of key names in messages, e.g. "entries[3]."
};

}  // namespace tw::devserver
