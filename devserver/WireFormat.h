#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Value formats of the REST API as this server writes and reads them: byte strings as standard
// padded base64, tokens as unpadded base64url, blob ids and blind indexes as lower-case hex, ids
// as lower-case UUIDs, dates as ISO-8601 UTC texts with milliseconds. The server keeps its own
// copy of these rules on purpose: it is a peer of the client, so that a format mistake on either
// side shows up as a failure instead of cancelling out.
//
// Pure functions; callable from any thread.
namespace tw::devserver::wire {

std::string base64Encode(std::string_view bytes);
// Standard alphabet, length a multiple of 4, correct "=" padding, zero pad bits; else nullopt.
std::optional<std::string> base64Decode(std::string_view text);

std::string base64UrlEncode(std::string_view bytes);  // "-" and "_", no padding
std::optional<std::string> base64UrlDecode(std::string_view text);

std::string hexEncode(std::string_view bytes);  // lower case
bool isLowerHex(std::string_view text);         // non-empty, "0"-"9" and "a"-"f" only
bool isUuid(std::string_view text);             // lower-case 8-4-4-4-12 hex

// "2024-03-01T12:00:00.250Z": UTC, always three fraction digits.
std::string formatDate(std::int64_t unixMillis);
// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits (rounded to milliseconds)
// and "Z" or a "+HH:MM"/"-HH:MM" offset. Anything else gives nullopt.
std::optional<std::int64_t> parseDate(std::string_view text);

// Percent-decodes one path segment or query component; "+" becomes a blank only when asked
// (query components). A "%" not followed by two hex digits gives nullopt.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace tw::devserver::wire
