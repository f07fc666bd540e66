#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::Text {

// Unicode helpers over UTF-8 text, backed by ICU. Invalid UTF-8 sequences are read as U+FFFD.
// All functions are pure and may be called from any thread.

// Whether the text is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF). Every
// other function reads ill-formed sequences as U+FFFD; a caller that must keep the bytes as they
// are (a file path) checks first.
bool isValidUTF8(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Canonical equality: the two texts have the same NFC form.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Full lower-case mapping of each code point with the root locale, without context-sensitive
// rules (a final sigma lower-cases to U+03C3 like any other sigma; U+0130 becomes "i" U+0307).
std::string lowercased(std::string_view text);

// Full upper-case mapping with the root locale ("ß" becomes "SS", U+0131 becomes "I").
std::string uppercased(std::string_view text);

// The code points of `uppercased(text)`, handed to `visit` one at a time. Nothing of the text
// is copied to the heap on the way, so a secret that a person typed (a recovery code) leaves no
// copy behind that would need wiping. Exceptions from `visit` pass through.
void forEachUppercasedCodePoint(std::string_view text, const std::function<void(char32_t)>& visit);

// The canonical comparison form of a name: NFC first, then `lowercased`.
std::string canonicalLower(std::string_view text);

// The user-perceived characters (extended grapheme clusters) of the text, in order.
std::vector<std::string> graphemes(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// Unicode White_Space property.
bool isWhitespace(char32_t codePoint);

// The text without leading and trailing Unicode white space.
std::string trimmingWhitespace(std::string_view text);

// The text as it is when it has at most `maxBytes` bytes; else its longest head of at most
// `maxBytes` bytes that ends before a code point (never inside one).
std::string_view head(std::string_view text, std::size_t maxBytes);

// The text as it is when it has at most `maxBytes` bytes; else its head, cut before a code point
// (never inside one), followed by "…", in at most `maxBytes` bytes. For texts from outside that
// are kept or shown.
std::string truncated(std::string_view text, std::size_t maxBytes);

// The code points of the text.
std::u32string codePoints(std::string_view text);
std::string fromCodePoints(std::u32string_view codePoints);

}  // namespace tw::Text
