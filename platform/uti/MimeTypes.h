#pragma once

#include <optional>
#include <string_view>

namespace tw::platform {

// MIME types of file-name extensions, from a table built into the program (no system type
// database is consulted, so every process and machine answers alike).
namespace MimeTypes {

// The MIME type of `extension` (without the dot), compared without regard to ASCII letter
// case; nullopt when the table has no type for it.
std::optional<std::string_view> forExtension(std::string_view extension);

}  // namespace MimeTypes
}  // namespace tw::platform
