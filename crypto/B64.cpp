#include "crypto/B64.h"

#include <algorithm>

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

}  // namespace

std::string B64::encode(ByteView bytes) { return encodeCopy(bytes, Base64::encode); }

Bytes B64::decode(std::string_view text) {
  if (auto bytes = Base64::decodeStrict(text)) return std::move(*bytes);
  if (text.find('=') == std::string_view::npos && text.size() % 4 != 1) {
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    if (auto bytes = Base64::decodeStrict(padded)) return std::move(*bytes);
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

Bytes B64::decodeURL(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  if (standard.find('=') != std::string::npos && standard.back() != '=')
    throw TWCryptoError::invalidEncoding();
  standard.erase(std::remove(standard.begin(), standard.end(), '='), standard.end());
  const std::size_t rest = standard.size() % 4;
  if (rest == 1) throw TWCryptoError::invalidEncoding();
  if (rest != 0) standard.append(4 - rest, '=');
  if (auto bytes = Base64::decodeStrict(standard)) return std::move(*bytes);
  throw TWCryptoError::invalidEncoding();
}

std::string hexString(ByteView bytes) { return encodeCopy(bytes, Hex::encode); }

std::string base64URLString(ByteView bytes) { return B64::encodeURL(bytes); }

Bytes bytesFromHex(std::string_view text) {
  if (auto bytes = Hex::decode(text)) return std::move(*bytes);
  throw TWCryptoError::invalidEncoding();
}

}  // namespace tw
