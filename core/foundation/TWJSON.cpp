/*
 * Turns JSON text into checked C++ values and back. Incoming text goes through TWJSON::parse,
 * which screens nesting depth and NUL bytes before building a document; JSONReader then walks that
 * document, and the JSONCoding specialisations convert single values. Readers hold pointers into
 * the document, so it must outlive them, and each carries its key path so that an error can say
 * where it arose. In the other direction, the encoders build a document that serialize writes out.
 * Dates use their own calendar arithmetic, independent of locale and time zone settings.
 */
#include "core/foundation/TWJSON.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/foundation/Encoding.h"

namespace tw {
namespace {

const char* kindText(JSONDecodingError::Kind kind) {
  switch (kind) {
    case JSONDecodingError::Kind::keyNotFound:
      return "key not found";
    case JSONDecodingError::Kind::valueNotFound:
      return "value not found";
    case JSONDecodingError::Kind::typeMismatch:
      return "type mismatch";
    case JSONDecodingError::Kind::dataCorrupted:
      return "data corrupted";
  }
  // Reached just for a value outside the enum; leaving out a default case lets compilers warn
  // about an unhandled kind.
  return "invalid";
}

std::string typeName(const JSON& value) {
  if (value.is_number()) return "number";
  return value.type_name();
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 is 0.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01, the start of a 400-year era of 146097 days.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 has doe 135080, so (135080 - 92 + 3 - 0)
  // / 365 gives 369, hence year 1969 counted from March; the last line turns its January into
  // 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The month must be 1 to 12, since it indexes the table. Century years are leap years just when
// 400 divides them: 2000 is one, 1900 is not.
unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly `count` ASCII digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& out) {
  // On failure pos stays where it was, but out may already hold part of the number.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return true;
}

// Advances past the character just when it matches, so a failed call also serves as a test for an
// optional character.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// nlohmann's document builder, except that an integer written without fraction or exponent
// that fits neither 64-bit type stops the parse: nlohmann would read it as the nearest real,
// and a reader would then take -9223372036854775809 for -2^63.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<JSON> {
 public:
  // With exceptions off, a syntax error makes sax_parse return false, and TWJSON::parse raises the
  // project's own error type.
  explicit DocumentBuilder(JSON& document)
      : json_sax_dom_parser(document, /*allow_exceptions_=*/false) {}

  // Hides the base method, which is not virtual; it takes effect because sax_parse is a template
  // over the builder's type. The text is the number as written: 20000000000000000000 stops the
  // parse, while 2e19 is kept as a real.
  bool number_float(JSON::number_float_t value, const JSON::string_t& text) {
    if (text.find_first_of(".eE") == JSON::string_t::npos) {
      oversizedInteger = true;
      return false;
    }
    return json_sax_dom_parser::number_float(value, text);
  }

  // Lets TWJSON::parse tell this stop from an ordinary syntax error.
  bool oversizedInteger = false;
};

}  // namespace

// The base class is initialised first, so the message is built from path and debugDescription
// before they are moved into the members.
JSONDecodingError::JSONDecodingError(Kind kind, std::string path, std::string debugDescription)
    : Error("The data couldn't be read: " + std::string(kindText(kind)) + " at " +
            (path.empty() ? std::string("top level") : path) + ": " + debugDescription),
      kind_(kind),
      path_(std::move(path)),
      debugDescription_(std::move(debugDescription)) {}

bool JSONReader::contains(std::string_view key) const { return find(key) != nullptr; }

// A missing key gives null, but a value that is not an object throws. The pointer refers into the
// parsed document.
const JSON* JSONReader::find(std::string_view key) const {
  expectType(value_->is_object(), "object");
  const auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

// Joins keys with dots and adds no leading dot at the top level. Together with the indexes from
// elements(), this gives paths such as "items[2].name".
std::string JSONReader::childPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// A key that is present with a null value succeeds here; required() is what rejects the null.
JSONReader JSONReader::member(std::string_view key) const {
  const JSON* found = find(key);
  if (found == nullptr) {
    fail(JSONDecodingError::Kind::keyNotFound,
         "No value associated with key \"" + std::string(key) + "\".");
  }
  return JSONReader(*found, childPath(key));
}

std::vector<JSONReader> JSONReader::elements() const {
  expectType(value_->is_array(), "array");
  std::vector<JSONReader> out;
  out.reserve(value_->size());
  std::size_t index = 0;
  for (const auto& element : *value_) {
    out.emplace_back(element, path_ + "[" + std::to_string(index++) + "]");
  }
  return out;
}

std::vector<std::pair<std::string, JSONReader>> JSONReader::members() const {
  expectType(value_->is_object(), "object");
  std::vector<std::pair<std::string, JSONReader>> out;
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    out.emplace_back(it.key(), JSONReader(it.value(), childPath(it.key())));
  }
  return out;
}

void JSONReader::fail(JSONDecodingError::Kind kind, std::string debugDescription) const {
  throw JSONDecodingError(kind, path_, std::move(debugDescription));
}

void JSONReader::expectType(bool ok, std::string_view expected) const {
  if (ok) return;
  // A null is reported as a missing value, so callers can tell it from a value of the wrong type.
  const auto kind = value_->is_null() ? JSONDecodingError::Kind::valueNotFound
                                      : JSONDecodingError::Kind::typeMismatch;
  fail(kind, "Expected " + std::string(expected) + " but found " + typeName(*value_) + ".");
}

bool JSONCoding<bool>::decode(const JSONReader& r) {
  r.expectType(r.raw().is_boolean(), "a truth value");
  return r.raw().get<bool>();
}

std::int64_t JSONCoding<std::int64_t>::decode(const JSONReader& r) {
  const JSON& v = r.raw();
  r.expectType(v.is_number(), "an integer");
  // nlohmann stores a parsed 5 as unsigned and -5 as signed, and is_number_integer() is true for
  // both, hence the second test. Unsigned values need the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else {
    // A real of ±2^63 may have been written for a whole number beyond it (nlohmann reads
    // -9223372036854775809.0 as -2^63), so only reals strictly inside are taken.
    const double d = v.get<double>();
    // 2.0 passes and 2.5 fails the trunc test. The bounds also come before the cast because
    // converting an out-of-range real to an integer is undefined behaviour.
    if (std::isfinite(d) && std::trunc(d) == d && d > -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  r.fail(JSONDecodingError::Kind::dataCorrupted,
         "Parsed JSON number <" + v.dump() + "> does not fit in a 64-bit integer.");
}

int JSONCoding<int>::decode(const JSONReader& r) {
  const std::int64_t value = JSONCoding<std::int64_t>::decode(r);
  // Checked at 64 bits before narrowing, so 2147483648 fails instead of wrapping to a negative
  // number.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    r.fail(JSONDecodingError::Kind::dataCorrupted,
           "Parsed JSON number <" + std::to_string(value) + "> does not fit in a 32-bit integer.");
  }
  return static_cast<int>(value);
}

double JSONCoding<double>::decode(const JSONReader& r) {
  r.expectType(r.raw().is_number(), "a number");
  return r.raw().get<double>();
}

JSON JSONCoding<double>::encode(double v) {
  // nlohmann would write NaN and infinities as null, losing the value without an error.
  if (!std::isfinite(v)) {
    throw JSONEncodingError("Unable to encode the non-finite number " + std::to_string(v) +
                            " in JSON.");
  }
  return v;
}

std::string JSONCoding<std::string>::decode(const JSONReader& r) {
  r.expectType(r.raw().is_string(), "a string");
  return r.raw().get<std::string>();
}

Bytes JSONCoding<Bytes>::decode(const JSONReader& r) {
  // Has to come before get_ref, which throws nlohmann's own exception on another type instead of a
  // JSONDecodingError with a path.
  r.expectType(r.raw().is_string(), "a base64 string");
  auto bytes = Base64::decodeStrict(r.raw().get_ref<const std::string&>());
  if (!bytes)
    r.fail(JSONDecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
  return std::move(*bytes);
}

JSON JSONCoding<Bytes>::encode(const Bytes& v) { return Base64::encode(v); }

Date JSONCoding<Date>::decode(const JSONReader& r) {
  r.expectType(r.raw().is_string(), "a date string");
  const auto& text = r.raw().get_ref<const std::string&>();
  const auto date = TWJSON::parseDate(text);
  if (!date) r.fail(JSONDecodingError::Kind::dataCorrupted, "Invalid ISO-8601 date " + text);
  return *date;
}

JSON JSONCoding<Date>::encode(Date v) { return TWJSON::formatDate(v); }

std::string TWJSON::formatDate(Date date) {
  double seconds = date.secondsSince1970;
  // NaN and infinities are written as the start of 1970.
  if (!std::isfinite(seconds)) seconds = 0;
  // Whole milliseconds, rounded: a date parsed from a millisecond text formats back to it.
  const double totalMs = std::round(seconds * 1000.0);
  constexpr double kLimit = 9.0e15;  // well inside the exact range of a double
  // The clamp keeps the conversion to an integer defined for very large dates.
  const auto ms = static_cast<std::int64_t>(std::clamp(totalMs, -kLimit, kLimit));
  std::int64_t days = ms / 86400000;
  std::int64_t rest = ms % 86400000;
  // Integer division rounds toward zero, so times before 1970 leave a negative rest. For -1 ms,
  // day 0 and rest -1 become day -1 and 86399999, which prints as 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // A rest of 3661001 ms splits into 01:01:01.001.
  const auto hour = rest / 3600000, minute = rest / 60000 % 60, second = rest / 1000 % 60,
             milli = rest % 1000;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(hour),
                static_cast<long long>(minute), static_cast<long long>(second),
                static_cast<long long>(milli));
  return buffer;
}

std::optional<Date> TWJSON::parseDate(std::string_view text) {
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  // Evaluation stops at the first mismatch, and the fields are used just after all of them were
  // read.
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // The month range is tested first because daysInMonth relies on it. A leap second written as 60
  // is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    double scale = 0.1;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot needs one to nine digits after it.
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  std::int64_t offsetSeconds = 0;
  // Nothing to do for "Z": the offset stays zero.
  if (expect(text, pos, 'Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned offsetHours, offsetMinutes;
    if (!readDigits(text, pos, 2, offsetHours)) return std::nullopt;
    expect(text, pos, ':');  // "+HHMM" and "+HH:MM" are both accepted
    if (!readDigits(text, pos, 2, offsetMinutes)) return std::nullopt;
    if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
    offsetSeconds = sign * static_cast<std::int64_t>(offsetHours * 3600 + offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the text invalid.
  if (pos != text.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z. The day count is 64-bit,
  // which carries the sum past 32 bits and below zero for dates before 1970.
  const std::int64_t whole =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // Milliseconds exactly, then the rest of the fraction, so that "….123Z" is the double
  // nearest to the intended instant.
  const double millis = std::round(fraction * 1000.0);
  // For .1234567, millis is 123 and this is about 0.0004567. It is negative when millis was
  // rounded up, as with .1239.
  const double below = fraction - millis / 1000.0;
  return Date{(static_cast<double>(whole) * 1000.0 + millis) / 1000.0 + below};
}

int TWJSON::nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string,
      // while the quote after an escaped backslash does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Returns limit + 1 at once, which is enough for the caller's comparison and saves scanning
      // the rest.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      // Stray closers can take the depth below zero and hide later openers, but a parser already
      // rejects the text at the first such closer.
      --depth;
    }
  }
  return deepest;
}

JSON TWJSON::parse(std::string_view text) {
  // Runs before the document is built, so text nested too deeply costs one scan and no allocated
  // tree.
  if (nestingDepth(text, kMaxNestingDepth) > kMaxNestingDepth) {
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "",
                            "The given data was not valid JSON: too many nested arrays or "
                            "objects.");
  }
  // nlohmann's reader takes a NUL byte for the end of the text and would ignore what follows.
  if (text.find('\0') != std::string_view::npos) {
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "",
                            "The given data was not valid JSON: it holds a NUL byte.");
  }
  JSON document;
  DocumentBuilder builder(document);
  // Consumes the whole text, so anything but whitespace after the first value is an error too.
  if (!JSON::sax_parse(text.begin(), text.end(), &builder)) {
    if (builder.oversizedInteger) {
      throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "",
                              "The given data was not valid JSON: an integer does not fit in "
                              "64 bits.");
    }
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "",
                            "The given data was not valid JSON.");
  }
  return document;
}

std::string TWJSON::serialize(const JSON& document) {
  // Writes no indentation and leaves non-ASCII characters as UTF-8; the replace handler stops
  // invalid UTF-8 from throwing.
  const std::string compact = document.dump(-1, ' ', false, JSON::error_handler_t::replace);
  // Outside strings, JSON text never holds a "/", so every one found here is inside a string.
  std::string out;
  out.reserve(compact.size());
  for (const char c : compact) {
    // Turns a/b into a\/b. dump leaves slashes bare, so none is escaped twice.
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tw
