#pragma once

#include <string>
#include <string_view>

namespace tw {

// A new random (version 4) UUID in the system's identifier form: lower-case hexadecimal,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". The bits come from the kernel's random source.
// Thread safety: may be called from any thread.
std::string randomUUIDString();

// Whether the text is a UUID in its standard form, as the system's UUID parser accepts it: 36
// characters, hexadecimal digits of either letter case in groups of 8-4-4-4-12 joined by "-".
bool isUUIDString(std::string_view text);

}  // namespace tw
