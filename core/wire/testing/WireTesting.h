#pragma once

// Helpers shared by the tests of this directory.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/TWJSON.h"
#include "core/wire/WireCoding.h"

namespace tw::testing {

inline Date date(std::string_view text) {
  const auto parsed = TWJSON::parseDate(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Date{});
}

// The same document whatever the order of its keys.
inline nlohmann::json unordered(std::string_view text) { return nlohmann::json::parse(text); }

// `value` writes a document equal to `golden` (key order aside) and, for records that can be
// read, `golden` reads back as `value`.
template <class T>
void expectGolden(const T& value, std::string_view golden) {
  const auto written = encodeWire(value);
  EXPECT_EQ(unordered(written), unordered(golden)) << written;
  if constexpr (WireRecord<T>) {
    EXPECT_EQ(decodeWire<T>(golden), value) << golden;
  }
}

// The keys that `value` writes, in order.
template <class T>
std::vector<std::string> writtenKeys(const T& value) {
  std::vector<std::string> keys;
  const JSON document = value.toJSON();
  for (const auto& [key, member] : document.items()) keys.push_back(key);
  return keys;
}

struct DecodeFailure {
  std::string json;
  JSONDecodingError::Kind kind;
  std::string path;
};

// Each body fails to read as T with the record's name, the kind and the key path.
template <WireRecord T>
void expectFailures(const std::vector<DecodeFailure>& cases) {
  for (const auto& c : cases) {
    try {
      decodeWire<T>(c.json);
      ADD_FAILURE() << T::kRecordName << " decoded " << c.json;
    } catch (const WireDecodingError& e) {
      EXPECT_EQ(e.recordName(), T::kRecordName) << c.json;
      EXPECT_EQ(e.kind(), c.kind) << c.json << "\n" << e.what();
      EXPECT_EQ(e.path(), c.path) << c.json << "\n" << e.what();
    }
  }
}

}  // namespace tw::testing
