/*
 * Converts between the server's values and the texts it exchanges: bytes to base64, base64url and
 * hex, milliseconds to ISO dates, and percent-escaped text to plain. Both base64 forms share one
 * encoder and one decoder and differ in alphabet and padding; dates go through a pair of
 * day-number conversions that undo each other. The readers are strict and report bad input as
 * nullopt or false instead of repairing it. Nothing here keeps state between calls.
 */
#include "devserver/WireFormat.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace tw::devserver::wire {
namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns three bytes into four characters of 6 bits each. One or two bytes left over give two or
// three characters: "f" is 0x66, so n is 0x660000, the indexes are 25 and 32, and the result is
// "Zg", with "==" added if pad is set.
std::string encodeWith(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups, which is the exact length with padding and slightly more than
  // needed without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended where char is signed, which would
    // overwrite the higher bits of n.
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (rest == 2) out += alphabet[n >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes unpadded text of a valid length; pad bits must be zero.
std::optional<std::string> decodeUnpadded(std::string_view text, std::string_view alphabet) {
  // One character beyond a full group carries 6 bits, too few for a byte, so no encoder produces
  // such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  // Maps a byte to its 6-bit value, with -1 for characters outside the alphabet. "=" is one of
  // those, so padding that was not removed earlier is refused.
  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits drop off the top of the 32-bit buffer. That does no harm, as at most the lowest 10
    // bits are still needed.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(buffer >> bits & 0xFF);
    }
  }
  // The 0, 2 or 4 bits left over must be zero, so that a byte string has one spelling only. "Zh"
  // leaves 0001 and is refused, although its first 8 bits equal those of "Zg".
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts capitals, unlike isHexDigit: percent escapes may use either case, while ids and hashes
// must be lower case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of the year. For 1970-01-01 this
  // gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, and
  // the result is 0.
  y -= m <= 2;
  // Shifting negative years by 399 makes the division round down, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil. It finds the 400-year era, then the year and day within it, and turns
// the March-based month back; January and February belong to the next calendar year, hence the
// final + (m <= 2).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Reads exactly the given number of digits. On failure pos stays put, but out may already have
// been overwritten.
bool readNumber(std::string_view text, std::size_t& pos, std::size_t digits, unsigned& out) {
  if (pos + digits > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += digits;
  return true;
}

bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encodeWith(bytes, kBase64, true); }

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Strips at most two "=". A third stays in the text and is refused by the decoder as a foreign
  // character, which is how "====" fails.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return decodeUnpadded(text.substr(0, text.size() - padding), kBase64);
}

std::string base64UrlEncode(std::string_view bytes) { return encodeWith(bytes, kBase64Url, false); }

std::optional<std::string> base64UrlDecode(std::string_view text) {
  return decodeUnpadded(text, kBase64Url);
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool isLowerHex(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

// Checks the shape only; the version and variant digits of a UUID are not looked at.
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

std::string formatDate(std::int64_t unixMillis) {
  std::int64_t days = unixMillis / 86400000;
  std::int64_t rest = unixMillis % 86400000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and rest
  // -1, which becomes day -1 and 86399999, or 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(rest / 3600000),
                static_cast<long long>(rest / 60000 % 60), static_cast<long long>(rest / 1000 % 60),
                static_cast<long long>(rest % 1000));
  return buffer;
}

std::optional<std::int64_t> parseDate(std::string_view text) {
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!readNumber(text, pos, 4, year) || !take(text, pos, '-') ||
      !readNumber(text, pos, 2, month) || !take(text, pos, '-') || !readNumber(text, pos, 2, day) ||
      !take(text, pos, 'T') || !readNumber(text, pos, 2, hour) || !take(text, pos, ':') ||
      !readNumber(text, pos, 2, minute) || !take(text, pos, ':') ||
      !readNumber(text, pos, 2, second)) {
    return std::nullopt;
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. A second of 60 is refused, so leap seconds
  // cannot be written.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (take(text, pos, '.')) {
    const std::size_t start = pos;
    // The first digit is worth 100,000,000 nanoseconds and each further one a tenth of that. After
    // nine digits scale is 0, which is why a tenth is refused.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start >= 9) return std::nullopt;
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offsetMinutes = 0;
  if (!take(text, pos, 'Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned offH, offM;
    if (!readNumber(text, pos, 2, offH) || !take(text, pos, ':') ||
        !readNumber(text, pos, 2, offM) || offH > 23 || offM > 59) {
      return std::nullopt;
    }
    offsetMinutes = sign * static_cast<std::int64_t>(offH * 60 + offM);
  }
  // Trailing text after the zone makes the whole date invalid.
  if (pos != text.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 01:00:00+01:00 is 3600 - 3600 = 0.
  const std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                               second - offsetMinutes * 60;
  // Rounds half up: .0005 is 500,000 ns and becomes 1 ms. A fraction such as .9999 yields 1000 ms,
  // which simply carries into the next second.
  return seconds * 1000 + (nanos + 500000) / 1000000;
}

// Works in one pass, so decoded characters are not looked at again: "%2B" stays "+" even with
// plusIsSpace. "%2F" yields "/", so a path has to be split into segments before it is decoded.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%2" has size 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tw::devserver::wire
