#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Bytes.h"

namespace tw {

// The byte-to-text encodings every format of the system rests on. These are the strict forms;
// lenient readers (unpadded or URL-safe input) are built on them where a format allows it.
namespace Base64 {
// Standard alphabet ("+", "/"), "=" padding, no line breaks.
std::string encode(const Bytes& bytes);
// Standard alphabet only, length a multiple of 4 with correct "=" padding, no white space, and
// zero bits where padding leaves bits over. Anything else gives nullopt.
std::optional<Bytes> decodeStrict(std::string_view text);
}  // namespace Base64

namespace Hex {
// Lower-case hex, two digits a byte, high nibble first.
std::string encode(const Bytes& bytes);
// Pairs of "0"-"9", "a"-"f", "A"-"F"; an odd length or any other character gives nullopt.
std::optional<Bytes> decode(std::string_view text);
}  // namespace Hex

}  // namespace tw
