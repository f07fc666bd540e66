#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
// The same, decoded into `out`, which holds at least text.size() / 4 * 3 bytes: the number of
// bytes written, or nullopt. Nothing is allocated, so a caller decoding a key can keep every
// byte of it in memory it wipes (on failure, part of the bytes may have been written).
std::optional<std::size_t> decodeStrictInto(std::string_view text, std::span<std::uint8_t> out);
}  // namespace Base64

namespace Hex {
// Lower-case hex, two digits a byte, high nibble first.
std::string encode(const Bytes& bytes);
// Pairs of "0"-"9", "a"-"f", "A"-"F"; an odd length or any other character gives nullopt.
std::optional<Bytes> decode(std::string_view text);
}  // namespace Hex

namespace Percent {
// ASCII letters, digits and "-._~", which percent-encoding never escapes.
bool isUnreserved(char c);
// Every byte except ASCII letters, digits, "-._~" and those in `alsoAllowed` as "%" and two
// upper-case hex digits (RFC 3986): URL parts, and the paths of trash info files.
std::string encode(std::string_view text, std::string_view alsoAllowed = {});
// Each "%" and two hex digits as its byte; everything else, "+" included, as it stands. Absent
// when a "%" is not followed by two hex digits.
std::optional<std::string> decode(std::string_view text);
}  // namespace Percent

}  // namespace tw
