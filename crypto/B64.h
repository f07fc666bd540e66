#pragma once

#include <string>
#include <string_view>

#include "crypto/CryptoBytes.h"

namespace tw {

// The encodings of the cryptography layer, built on the strict ones of Encoding.h (tw::Base64,
// tw::Hex) with the lenient reading rules that key fragments and peers' texts need. Every
// decoding failure throws TWCryptoError::invalidEncoding. A base64 text read here may spell out
// a key: the bytes come back as SecretBytes, and every working copy is wiped too.
namespace B64 {

// Standard base64 with "=" padding, no line breaks.
std::string encode(ByteView bytes);
// Strict standard base64; failing that, unpadded text (no "=" at all, length % 4 != 1) is
// padded and read strictly again.
SecretBytes decode(std::string_view text);
// base64url without padding.
std::string encodeURL(ByteView bytes);
// Both alphabets; "=" only at the end; padding optional; length % 4 == 1 refused.
SecretBytes decodeURL(std::string_view text);

}  // namespace B64

// Lower-case hex (tw::Hex::encode) of any bytes.
std::string hexString(ByteView bytes);
// base64url without padding (B64::encodeURL).
std::string base64URLString(ByteView bytes);
// tw::Hex::decode that throws invalidEncoding instead of returning nothing.
Bytes bytesFromHex(std::string_view text);

}  // namespace tw
