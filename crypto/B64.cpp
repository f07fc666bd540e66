/*
 * Wraps the strict base64 and hex coders for data that may be a key. Decoding first brings the
 * text into padded standard base64 in a wiped buffer and then leaves the verdict to the strict
 * decoder, so both base64 readers share one check of characters and padding. Failures of the
 * strict coders, which return nothing, become invalidEncoding here.
 */
#include "crypto/B64.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/foundation/Encoding.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

// Encoding.h takes Bytes; the temporary copy may hold key material, so it is wiped after use.
template <class Encode>
std::string encodeCopy(ByteView bytes, Encode encode) {
  Bytes copy(bytes.begin(), bytes.end());
  std::string text = encode(copy);
  cleanse(copy.data(), copy.size());
  return text;
}

// A working copy of a text that may spell out a key, in memory that is wiped when released.
using SecretText = std::vector<char, CleansingAllocator<char>>;

std::string_view textOf(const SecretText& text) { return {text.data(), text.size()}; }

// Strict standard base64, decoded straight into wiped memory.
std::optional<SecretBytes> decodeStandard(std::string_view text) {
  // Four characters give at most three bytes, so this is an upper bound that is trimmed below:
  // "Zg==" reserves 3 and keeps 1.
  SecretBytes out(text.size() / 4 * 3);
  const auto size = Base64::decodeStrictInto(text, out);
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

}  // namespace

std::string B64::encode(ByteView bytes) { return encodeCopy(bytes, Base64::encode); }

SecretBytes B64::decode(std::string_view text) {
  if (auto bytes = decodeStandard(text)) return std::move(*bytes);
  // Text that already holds "=" gets no second try, so wrong padding is not repaired.
  if (text.find('=') == std::string_view::npos && text.size() % 4 != 1) {
    SecretText padded;
    padded.reserve(text.size() + 3);
    padded.assign(text.begin(), text.end());
    // "Zm9vYg" has length 6 and gets (4 - 2) % 4 = 2 signs. The outer % 4 turns 4 into 0 for
    // lengths that are already a multiple of 4.
    padded.resize(text.size() + (4 - text.size() % 4) % 4, '=');
    if (auto bytes = decodeStandard(textOf(padded))) return std::move(*bytes);
  }
  throw TWCryptoError::invalidEncoding();
}

std::string B64::encodeURL(ByteView bytes) {
  std::string text = encode(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

SecretBytes B64::decodeURL(std::string_view text) {
  // The search comes first because back() must not be called on an empty text.
  if (text.find('=') != std::string_view::npos && text.back() != '=')
    throw TWCryptoError::invalidEncoding();
  SecretText standard;
  standard.reserve(text.size() + 3);
  for (const char c : text) {
    if (c != '=') standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  const std::size_t rest = standard.size() % 4;
  // One character left over carries 6 bits, less than a byte. "Zm9vY===" ends here, with 5
  // characters once the "=" are dropped.
  if (rest == 1) throw TWCryptoError::invalidEncoding();
  if (rest != 0) standard.resize(standard.size() + 4 - rest, '=');
  if (auto bytes = decodeStandard(textOf(standard))) return std::move(*bytes);
  throw TWCryptoError::invalidEncoding();
}

std::string hexString(ByteView bytes) { return encodeCopy(bytes, Hex::encode); }

std::string base64URLString(ByteView bytes) { return B64::encodeURL(bytes); }

Bytes bytesFromHex(std::string_view text) {
  if (auto bytes = Hex::decode(text)) return std::move(*bytes);
  throw TWCryptoError::invalidEncoding();
}

}  // namespace tw
