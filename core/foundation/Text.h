#pragma once

#include <string>
#include <string_view>

namespace tw::Text {

// Unicode helpers over UTF-8 text, backed by ICU. Invalid UTF-8 sequences are read as U+FFFD.
// All functions are pure and may be called from any thread.

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Canonical equality: the two texts have the same NFC form.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace tw::Text
