/*
 * Converts bytes to and from Base64, hexadecimal and percent-escaped text. The encoders accept any
 * input, while the decoders return nullopt for malformed text instead of skipping the bad part.
 * Base64 decoding goes through a reverse table built at compile time from the alphabet the encoder
 * uses, and decodeStrict is decodeStrictInto with a buffer of its own; hexDigit serves both
 * Hex::decode and Percent::decode.
 */
#include "core/foundation/Encoding.h"

#include <array>

namespace tw {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its six-bit value, or -1 outside the alphabet; "=" is not in it, so
// padding in a wrong place is rejected like any stray character.
constexpr std::array<int, 256> makeReverse() {
  std::array<int, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kReverse = makeReverse();

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64::encode(const Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and two pads: 0x4D becomes 0x4D0000, whose top sextets 19
  // and 16 give "TQ==".
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> Base64::decodeStrict(std::string_view text) {
  // Room for the unpadded case, cut to the real size below: "TQ==" allocates three bytes and keeps
  // one.
  Bytes out(text.size() / 4 * 3);
  const auto size = decodeStrictInto(text, out);
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

// Writes into the caller's buffer, which must hold three bytes per four characters even when
// padding means fewer are used. On failure, groups decoded before the bad one are already in
// `out`.
std::optional<std::size_t> Base64::decodeStrictInto(std::string_view text,
                                                    std::span<std::uint8_t> out) {
  if (text.size() % 4 != 0 || out.size() < text.size() / 4 * 3) return std::nullopt;
  std::size_t padding = 0;
  // The length is a non-zero multiple of four here, so the second-last character exists.
  if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t significant = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < significant) {
        v = kReverse[static_cast<unsigned char>(text[i + j])];
        if (v < 0) return std::nullopt;
      } else if (text[i + j] != '=') {
        return std::nullopt;
      }
      // Padding shifts in zero bits, which keeps the first byte at bit 16 whatever the number of
      // pads.
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out[written++] = static_cast<std::uint8_t>(n >> 16);
    if (significant > 2) out[written++] = static_cast<std::uint8_t>(n >> 8);
    if (significant > 3) out[written++] = static_cast<std::uint8_t>(n);
    // Bits that the padding leaves over must be zero, or two texts would mean the same bytes.
    if (significant == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (significant == 3 && (n & 0xFF) != 0) return std::nullopt;
  }
  return written;
}

std::string Hex::encode(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<Bytes> Hex::decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

bool Percent::isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Percent::encode(std::string_view text, std::string_view alsoAllowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (isUnreserved(ch) || alsoAllowed.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      // Unsigned, so that a byte above 0x7F still gives table indices of 0 to 15: 0xC3 becomes
      // "%C3".
      const auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> Percent::decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: in "%4" the bound fails, high is -1, and low is not
    // read past the end.
    const int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
    const int low = high < 0 ? -1 : hexDigit(text[i + 2]);
    if (low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

}  // namespace tw
