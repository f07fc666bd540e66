/*
 * Checks decoding, round trips, equality and the typed readers. Values mostly start as JSON text,
 * so the text parser and fromJSON run together, while values built with the factories serve as
 * independent expectations.
 */
#include "core/foundation/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/foundation/TWJSON.h"

namespace tw {
namespace {

JSONValue parse(const std::string& text) { return TWJSON::decode<JSONValue>(text); }

TEST(JSONValueTest, DecodesEachFormToItsCase) {
  EXPECT_EQ(parse("1").kind(), JSONValue::Kind::number);
  EXPECT_EQ(parse("true").kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(parse("\"1\"").kind(), JSONValue::Kind::string);
  EXPECT_EQ(parse("null").kind(), JSONValue::Kind::null);
  // The tags differ, so equality is refused before a payload is compared, although 1 and true
  // would convert to each other in C++.
  EXPECT_NE(parse("1"), parse("true"));
  EXPECT_NE(parse("0"), parse("false"));
  const auto nested = parse(R"({"a":[1,[2,{"b":null}]],"c":"x"})");
  EXPECT_EQ(
      nested,
      JSONValue::object({
          {"a", JSONValue::array({JSONValue::number(1),
                                  JSONValue::array({JSONValue::number(2),
                                                    JSONValue::object({{"b", JSONValue()}})})})},
          {"c", JSONValue::string("x")},
      }));
}

TEST(JSONValueTest, EncodingAndDecodingGiveBackAnEqualValue) {
  for (const char* text :
       {R"({"a":[1,2.5,-3],"b":{"c":true,"d":null},"e":"é"})", "[]", "{}", "\"\"", "0"}) {
    const auto value = parse(text);
    // The comparison is between values, not texts, so the encoder may choose another number
    // spelling or key order without failing the test.
    EXPECT_EQ(parse(TWJSON::encode(value)), value) << text;
  }
}

TEST(JSONValueTest, EqualityIsCanonicalForTextsAndNumericForNumbers) {
  EXPECT_EQ(JSONValue::string("\xC3\xA9"), JSONValue::string("e\xCC\x81"));  // é, e + U+0301
  EXPECT_NE(JSONValue::string("e"), JSONValue::string("E"));
  EXPECT_EQ(parse("1"), parse("1.0"));
  // The tags match here, so the inequality comes from the floating-point comparison of the
  // payloads.
  EXPECT_NE(JSONValue::number(std::nan("")), JSONValue::number(std::nan("")));
  EXPECT_NE(parse("[1,2]"), parse("[2,1]"));
  EXPECT_EQ(parse(R"({"a":1,"b":2})"), parse(R"({"b":2,"a":1})"));
  EXPECT_NE(parse(R"({"a":1})"), parse(R"({"a":1,"b":2})"));
}

TEST(JSONValueTest, Readers) {
  // The text "2" and the null are skipped without failing the call, 3.9 becomes 3 and -2.5 becomes
  // -2, so three of five elements remain.
  EXPECT_EQ(parse(R"([1, "2", 3.9, null, -2.5])").intArray(),
            (std::vector<std::int64_t>{1, 3, -2}));
  EXPECT_EQ(parse(R"({"a":1})").intArray(), std::nullopt);
  EXPECT_EQ(parse(R"("s")").stringValue(), "s");
  EXPECT_EQ(parse("1").stringValue(), std::nullopt);
  EXPECT_EQ(parse(R"({"a":{"b":1}})")["a"], parse(R"({"b":1})"));
  EXPECT_EQ(parse(R"({"a":1})")["z"], std::nullopt);
  EXPECT_EQ(parse(R"([1])")["a"], std::nullopt);

  // Texts must match exactly, so "True" is absent, while a fraction such as 0.5 counts as true
  // because it is not converted to an integer first.
  const std::vector<std::pair<std::string, std::optional<bool>>> bools = {
      {"true", true},
      {"false", false},
      {"0", false},
      {"-0.0", false},
      {"2", true},
      {"0.5", true},
      {"\"true\"", true},
      {"\"false\"", false},
      {"\"True\"", std::nullopt},
      {"\"yes\"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [text, expected] : bools) EXPECT_EQ(parse(text).boolValue(), expected) << text;
}

}  // namespace
}  // namespace tw
