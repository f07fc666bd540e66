#pragma once

#include <filesystem>
#include <system_error>

namespace tw {

// Creates `directory` and any missing parents with `mode` (0700 by default: the app-group
// container holds plaintext and keys). Existing directories are left as they are.
std::error_code createDirectories(const std::filesystem::path& directory, unsigned mode = 0700);

}  // namespace tw
