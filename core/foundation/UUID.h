#pragma once

#include <string>

namespace tw {

// A new random (version 4) UUID in the system's identifier form: lower-case hexadecimal,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". The bits come from the kernel's random source.
// Thread safety: may be called from any thread.
std::string randomUUIDString();

}  // namespace tw
