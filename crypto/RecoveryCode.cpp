#include "crypto/RecoveryCode.h"

#include "core/foundation/Text.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int valueOf(char32_t c) {
  if (c >= U'A' && c <= U'Z') return static_cast<int>(c - U'A');
  if (c >= U'2' && c <= U'7') return static_cast<int>(c - U'2') + 26;
  return -1;
}

}  // namespace

std::string formatRecoveryCode(ByteView secret) {
  std::string base32;
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : secret) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      base32 += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) base32 += kAlphabet[(buffer << (5 - bits)) & 31];
  std::string code;
  for (std::size_t i = 0; i < base32.size(); ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += base32[i];
  }
  cleanse(base32.data(), base32.size());
  return code;
}

SecretBytes parseRecoveryCode(std::string_view text) {
  // The code is as secret as the key it encodes: it is read one code point at a time, so that
  // no copy of it is left on the heap, and the bits are collected in wiped memory.
  SecretBytes out;
  out.reserve(33);
  unsigned buffer = 0;
  int bits = 0;
  std::size_t characters = 0;
  Text::forEachUppercasedCodePoint(text, [&](char32_t c) {
    if (c == U'-' || Text::isWhitespace(c)) return;
    const int value = valueOf(c);
    if (value < 0) throw TWCryptoError::invalidRecoveryCode();
    ++characters;
    buffer = ((buffer << 5) | static_cast<unsigned>(value)) & 0x1FFF;
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  });
  const unsigned leftover = buffer & ((1u << bits) - 1);
  buffer = 0;
  if (characters != 52 || out.size() != 32 || bits != 4 || leftover != 0)
    throw TWCryptoError::invalidRecoveryCode();
  return out;
}

}  // namespace tw
