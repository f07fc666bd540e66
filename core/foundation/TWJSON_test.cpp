/*
 * Pins down the JSON coding by running texts through decode and parse, and values through encode
 * and serialize, then comparing exact texts, values and error kinds. One small record carries the
 * checks on key order, absent members and error paths; its reading half takes members from a
 * JSONReader and its writing half builds the object with JSONObjectWriter. Two enumerations, one
 * with a fallback case and one without, carry the raw-text checks. Refused input must surface as
 * JSONDecodingError and unencodable numbers as JSONEncodingError. The tests share no mutable
 * state, so they may run in any order.
 */
#include "core/foundation/TWJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/foundation/JSONValue.h"

namespace tw {
namespace {

// A small record written the way every wire record is.
struct Sample {
  std::string name;
  std::int64_t size = 0;
  std::optional<Date> modifiedAt;
  std::optional<Bytes> key;
  // Absent and empty are the same here: a missing key reads as an empty list, and an empty list is
  // still written as [].
  std::vector<std::int64_t> parts;

  bool operator==(const Sample&) const = default;

  // A missing or null required member throws, while an optional one reads as absent. An optional
  // member that is present with a bad value still throws, as the modifiedAt and key cases below
  // show.
  static Sample fromJSON(const JSONReader& r) {
    Sample s;
    s.name = r.required<std::string>("name");
    s.size = r.required<std::int64_t>("size");
    s.modifiedAt = r.optional<Date>("modifiedAt");
    s.key = r.optional<Bytes>("key");
    s.parts = r.optional<std::vector<std::int64_t>>("parts").value_or(std::vector<std::int64_t>{});
    return s;
  }
  JSON toJSON() const {
    // The order of these calls is the order of the keys on the wire, which the round-trip test
    // compares byte for byte. putIfPresent leaves the key out instead of writing null.
    return JSONObjectWriter()
        .put("name", name)
        .put("size", size)
        .putIfPresent("modifiedAt", modifiedAt)
        .putIfPresent("key", key)
        .put("parts", parts)
        .take();
  }
};

TEST(TWJSONTest, FormatDateWritesMillisecondsInUTC) {
  // Rounding to the nearest millisecond matters: the double nearest 1700000000.123 lies slightly
  // below it, so cutting digits off would print .122. Before 1970 the fraction still counts
  // forward: -1.5 is second -2 plus .500, hence 23:59:58.500. The last case is the final
  // millisecond of a four-digit year.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1700000000.123, "2023-11-14T22:13:20.123Z"},
      {1700000000.1234567, "2023-11-14T22:13:20.123Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},
      {-1.5, "1969-12-31T23:59:58.500Z"},
      {253402300799.999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(TWJSON::formatDate(Date{seconds}), text) << seconds;
  }
}

TEST(TWJSONTest, FormattedDatesReadBackToTheSameMillisecond) {
  // The step is not a whole number of milliseconds, so the samples fall at varied points between
  // two of them.
  for (double seconds = 1600000000.0; seconds < 1600000001.0; seconds += 0.0137) {
    const auto text = TWJSON::formatDate(Date{seconds});
    const auto parsed = TWJSON::parseDate(text);
    ASSERT_TRUE(parsed) << text;
    // Writing the parsed date again must not drift, as it would if a value stored just under a
    // millisecond were cut down.
    EXPECT_EQ(TWJSON::formatDate(*parsed), text);
    // Rounding to the nearest millisecond moves a time by at most half of one, which is this
    // tolerance.
    EXPECT_NEAR(parsed->secondsSince1970, seconds, 0.0005);
  }
}

TEST(TWJSONTest, ParseDateAcceptsTheFourForms) {
  const double base = 1700000000;  // 2023-11-14T22:13:20Z
  // An offset is subtracted to reach UTC: 03:43:20 at +05:30 is 22:13:20 on the day before.
  // Fraction digits are decimal places, so ".5" is half a second and not 5 milliseconds.
  const std::vector<std::pair<std::string, double>> cases = {
      {"2023-11-14T22:13:20.250Z", base + 0.25},        {"2023-11-14T22:13:20Z", base},
      {"2023-11-14T23:13:20.5+0100", base + 0.5},       {"2023-11-14T21:13:20-0100", base},
      {"2023-11-15T03:43:20.000+05:30", base},          {"2023-11-14T17:13:20-05:00", base},
      {"2023-11-14T22:13:20.123456Z", base + 0.123456},
  };
  for (const auto& [text, seconds] : cases) {
    const auto date = TWJSON::parseDate(text);
    ASSERT_TRUE(date) << text;
    // Tight enough to notice if .123456 were cut to milliseconds, yet wider than the spacing of
    // doubles near 1.7e9, about 2.4e-7.
    EXPECT_NEAR(date->secondsSince1970, seconds, 1e-6) << text;
  }
}

TEST(TWJSONTest, ParseDateRefusesOtherTexts) {
  for (const char* text :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-11-14t22:13:20z",
        "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+1", "2023-11-14T22:13:20Z ", "1700000000",
        "2023-11-14T22:13:20.1234567890Z"}) {
    EXPECT_EQ(TWJSON::parseDate(text), std::nullopt) << '"' << text << '"';
  }
  // Counterpart of the refused 2023-02-29: the day is checked against the length of that month in
  // that year.
  EXPECT_TRUE(TWJSON::parseDate("2024-02-29T00:00:00Z"));
}

TEST(TWJSONTest, RecordRoundTripKeepsKeyOrderAndLeavesOutAbsentKeys) {
  const Sample sample{"a.txt", 5, Date{1700000000.5}, Bytes{0, 1, 255}, {1, 2}};
  const auto text = TWJSON::encode(sample);
  // The bytes 00 01 FF give the base64 text AAH/, whose slash is then escaped as \/ like any slash
  // in a string.
  EXPECT_EQ(text,
            R"({"name":"a.txt","size":5,"modifiedAt":"2023-11-14T22:13:20.500Z","key":"AAH\/",)"
            R"("parts":[1,2]})");
  EXPECT_EQ(TWJSON::decode<Sample>(text), sample);
  EXPECT_EQ(TWJSON::encode(Sample{"b", 1, std::nullopt, std::nullopt, {}}),
            R"({"name":"b","size":1,"parts":[]})");
  // Explicit nulls read like missing keys, and the missing parts key reads as an empty list.
  const auto withNulls =
      TWJSON::decode<Sample>(R"({"name":"b","size":1,"modifiedAt":null,"key":null})");
  EXPECT_EQ(withNulls, (Sample{"b", 1, std::nullopt, std::nullopt, {}}));
}

// A refused text and the error it must raise. An empty path means that the failure is reported at
// the top-level value.
struct DecodeFailure {
  std::string json;
  JSONDecodingError::Kind kind;
  std::string path;
  std::string debug;  // empty: not checked
};

TEST(TWJSONTest, DecodingIsStrictAndNamesThePath) {
  using K = JSONDecodingError::Kind;
  // A missing key is reported on the object that lacks it, so its path is empty, while a null is
  // reported on the member itself. A number that does not fit an integer (1.5, or 2^63) is
  // corrupted data; a boolean or a string in its place is a type mismatch. Indices in paths count
  // from zero.
  const std::vector<DecodeFailure> cases = {
      {R"({"size":1})", K::keyNotFound, "", "No value associated with key \"name\"."},
      {R"({"name":null,"size":1})", K::valueNotFound, "name", ""},
      {R"({"name":1,"size":1})", K::typeMismatch, "name", ""},
      {R"({"name":"a","size":1.5})", K::dataCorrupted, "size", ""},
      {R"({"name":"a","size":true})", K::typeMismatch, "size", ""},
      {R"({"name":"a","size":"1"})", K::typeMismatch, "size", ""},
      {R"({"name":"a","size":9223372036854775808})", K::dataCorrupted, "size", ""},
      {R"({"name":"a","size":1,"modifiedAt":1700000000})", K::typeMismatch, "modifiedAt", ""},
      {R"({"name":"a","size":1,"modifiedAt":"yesterday"})", K::dataCorrupted, "modifiedAt",
       "Invalid ISO-8601 date yesterday"},
      {R"({"name":"a","size":1,"key":"AAH"})", K::dataCorrupted, "key", ""},
      {R"({"name":"a","size":1,"parts":[1,2.5]})", K::dataCorrupted, "parts[1]", ""},
      {R"({"name":"a","size":1,"parts":[1,null]})", K::valueNotFound, "parts[1]", ""},
      {R"([])", K::typeMismatch, "", ""},
      {R"({"name":"a",)", K::dataCorrupted, "", "The given data was not valid JSON."},
  };
  for (const auto& c : cases) {
    try {
      TWJSON::decode<Sample>(c.json);
      // Without this a text that decodes would pass unnoticed, since the checks stand in the
      // handler.
      ADD_FAILURE() << c.json << " decoded";
    } catch (const JSONDecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json;
      EXPECT_EQ(e.path(), c.path) << c.json;
      if (!c.debug.empty()) {
        EXPECT_EQ(e.debugDescription(), c.debug) << c.json;
      }
    }
  }
}

TEST(TWJSONTest, WholeNumbersAreIntegers) {
  // What counts is the value, not the spelling: 2.0 and 1e3 are reals in the text but whole
  // numbers. Both ends of the 64-bit range must be exact.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"2", 2},
      {"2.0", 2},
      {"-0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"1e3", 1000},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(TWJSON::decode<std::int64_t>(text), value) << text;
  }
  // This is 2^31, one more than a 32-bit int holds; it must throw, not wrap to a negative number.
  EXPECT_THROW(TWJSON::decode<int>("2147483648"), JSONDecodingError);
  EXPECT_THROW(TWJSON::decode<bool>("1"), JSONDecodingError);
  EXPECT_THROW(TWJSON::decode<double>("true"), JSONDecodingError);
  EXPECT_EQ(TWJSON::decode<double>("3"), 3.0);
}

TEST(TWJSONTest, IntegersBeyond64BitsAreNotRead) {
  // nlohmann reads such an integer as the nearest real, which -9223372036854775809 is -2^63.
  for (const std::string text :
       {"-9223372036854775809", "18446744073709551616", "-18446744073709551616",
        "100000000000000000000000", "[1,-9223372036854775809]",
        R"({"a":{"b":18446744073709551616}})"}) {
    // The nested texts show that the limit holds at any depth, and for parse itself, before a
    // target type is known.
    try {
      TWJSON::parse(text);
      ADD_FAILURE() << text << " parsed";
    } catch (const JSONDecodingError& e) {
      EXPECT_EQ(e.kind(), JSONDecodingError::Kind::dataCorrupted) << text;
    }
    EXPECT_THROW(TWJSON::decode<JSONValue>(text), JSONDecodingError) << text;
  }
  // A 64-bit integer field takes none of these, nor a real that stands for one of them.
  for (const char* text : {"9223372036854775808", "18446744073709551615", "-9223372036854775809",
                           "-9223372036854775809.0", "9223372036854775808.0", "-1e19", "1e19"}) {
    // Checking the range after conversion is not enough: -9223372036854775809.0 becomes exactly
    // -2^63, which would fit. At the other end the largest 64-bit integer itself rounds up to 2^63
    // as a double.
    EXPECT_THROW(TWJSON::decode<std::int64_t>(text), JSONDecodingError) << text;
  }
  // Unsigned 64-bit integers and reals of any size are still numbers.
  EXPECT_EQ(TWJSON::decode<double>("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(TWJSON::decode<double>("-1e300"), -1e300);
}

TEST(TWJSONTest, NonFiniteNumbersCannotBeEncoded) {
  // nlohmann writes non-finite numbers as null, so they have to be caught before the text is made.
  EXPECT_THROW(TWJSON::encode(std::numeric_limits<double>::quiet_NaN()), JSONEncodingError);
  EXPECT_THROW(TWJSON::encode(std::numeric_limits<double>::infinity()), JSONEncodingError);
  EXPECT_EQ(TWJSON::encode(0.1), "0.1");
}

TEST(TWJSONTest, BytesTravelAsPaddedStandardBase64) {
  const Bytes bytes{0xfb, 0xff, 0x00, 0x10};
  // These bytes yield both + and /, the two characters in which the standard and URL-safe
  // alphabets differ, and a last group that needs two padding signs.
  EXPECT_EQ(TWJSON::encode(bytes), R"("+\/8AEA==")");
  EXPECT_EQ(TWJSON::decode<Bytes>(R"("+/8AEA==")"), bytes);
  // Refused in turn: missing padding, the URL-safe alphabet, a space inside, and a number instead
  // of a string.
  for (const char* text : {R"("+/8AEA")", R"("-_8AEA==")", R"("+/8A EA==")", "12"}) {
    EXPECT_THROW(TWJSON::decode<Bytes>(text), JSONDecodingError) << text;
  }
}

TEST(TWJSONTest, SlashesAreWrittenEscapedAndReadEitherWay) {
  const JSON document = {{"url", "https://h/a"}, {"list", {"a/b", "\\/"}}};
  EXPECT_EQ(TWJSON::serialize(document), R"({"url":"https:\/\/h\/a","list":["a\/b","\\\/"]})");
  EXPECT_EQ(TWJSON::parse(TWJSON::serialize(document)), document);
  EXPECT_EQ(TWJSON::decode<std::string>(R"("a\/b/c")"), "a/b/c");
}

TEST(TWJSONTest, DeeplyNestedTextsAreRefused) {
  // Writes all openers and then all closers: depth 2 with square brackets gives [[]].
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  // The limit is inclusive: exactly kMaxNestingDepth levels parse, and one more is refused.
  EXPECT_NO_THROW(TWJSON::parse(nested(TWJSON::kMaxNestingDepth, '[', ']')));
  EXPECT_THROW(TWJSON::parse(nested(TWJSON::kMaxNestingDepth + 1, '[', ']')), JSONDecodingError);
  EXPECT_THROW(TWJSON::parse(nested(200000, '[', ']')), JSONDecodingError);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(TWJSON::parse("[\"" + nested(1000, '[', '{') + "\\\"\"]"));
}

TEST(TWJSONTest, ARawNulByteAnywhereIsNotJSON) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL; a plain literal would end there and leave the valid
  // {"a":1}. nlohmann's lexer takes a NUL as the end of input, so the first three texts would
  // otherwise pass as complete documents.
  const std::vector<std::string> texts = {
      "{\"a\":1}\0"s,  "{\"a\":1}\0{\"b\":2}"s, "{\"a\":1}\0\xFF"s, "\0{\"a\":1}"s,
      "{\"a\":\0 1}"s, "{\"a\":\"x\0y\"}"s,     "[1, \0]"s,
  };
  for (const auto& text : texts) {
    try {
      TWJSON::parse(text);
      ADD_FAILURE() << ::testing::PrintToString(text) << " parsed";
    } catch (const JSONDecodingError& e) {
      EXPECT_EQ(e.kind(), JSONDecodingError::Kind::dataCorrupted);
    }
    EXPECT_THROW(TWJSON::decode<JSONValue>(text), JSONDecodingError)
        << ::testing::PrintToString(text);
  }
  // An escaped NUL is a character like any other.
  EXPECT_EQ(TWJSON::decode<std::string>(R"("a\u0000b")"), "a\0b"s);
}

enum class Colour { red, darkBlue, unknown };
enum class Shape { circle, square };

}  // namespace

// The specialisations must stand in tw, where the template is declared, so the unnamed namespace
// is closed around them. They also have to precede the tests that use them.
template <>
struct JSONRawTexts<Colour> {
  static constexpr std::string_view typeName = "Colour";
  static constexpr std::array cases{std::pair{Colour::red, std::string_view("red")},
                                    std::pair{Colour::darkBlue, std::string_view("dark-blue")},
                                    std::pair{Colour::unknown, std::string_view("unknown")}};
  // This member alone makes the enumeration tolerant; Shape has none and stays strict.
  static constexpr Colour unknownCase = Colour::unknown;
};

template <>
struct JSONRawTexts<Shape> {
  static constexpr std::string_view typeName = "Shape";
  static constexpr std::array cases{std::pair{Shape::circle, std::string_view("circle")},
                                    std::pair{Shape::square, std::string_view("square")}};
};

namespace {

TEST(TWJSONTest, RawTextEnumerations) {
  EXPECT_EQ(TWJSON::encode(Colour::darkBlue), R"("dark-blue")");
  EXPECT_EQ(fromRawText<Colour>("dark-blue"), Colour::darkBlue);
  EXPECT_EQ(fromRawText<Colour>("purple"), std::nullopt);  // exact outside JSON
  // The order comes from the cases array, so that array has to follow the declaration.
  EXPECT_EQ(allCases<Shape>(), (std::vector<Shape>{Shape::circle, Shape::square}));

  EXPECT_EQ(TWJSON::decode<Colour>(R"("purple")"), Colour::unknown);
  EXPECT_EQ(TWJSON::decode<Shape>(R"("square")"), Shape::square);
  try {
    // Matching is case-sensitive, and without a fallback case the wrong capital is an error.
    TWJSON::decode<Shape>(R"("Square")");
    ADD_FAILURE() << "decoded";
  } catch (const JSONDecodingError& e) {
    EXPECT_EQ(e.kind(), JSONDecodingError::Kind::dataCorrupted);
    EXPECT_EQ(e.debugDescription(), "Cannot initialize Shape from invalid String value Square");
  }
  EXPECT_THROW(TWJSON::decode<Colour>("1"), JSONDecodingError);
  EXPECT_THROW(TWJSON::decode<Colour>("null"), JSONDecodingError);
}

TEST(TWJSONTest, LenientMembersReadBadValuesAsAbsent) {
  const JSON document = TWJSON::parse(R"({"a":"x","b":null,"c":2.5,"d":3})");
  const JSONReader reader(document);
  // A string, a null and a fraction all read as absent, just like a missing key; only the whole
  // number 3 comes through.
  EXPECT_EQ(reader.lenient<std::int64_t>("a"), std::nullopt);
  EXPECT_EQ(reader.lenient<std::int64_t>("b"), std::nullopt);
  EXPECT_EQ(reader.lenient<std::int64_t>("c"), std::nullopt);
  EXPECT_EQ(reader.lenient<std::int64_t>("d"), 3);
  EXPECT_EQ(reader.lenient<std::int64_t>("missing"), std::nullopt);
  // Leniency covers the member's value, not its container: asking an array for a key still throws.
  EXPECT_THROW(JSONReader(JSON::array()).lenient<std::int64_t>("a"), JSONDecodingError);
}

}  // namespace
}  // namespace tw
