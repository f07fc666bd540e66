#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Date.h"

namespace tw {

// File-name rules shared by every part of the system that creates, uploads or compares files
// by name; a name made by one process must be recognised by another, so all go through here.
// Names are cut and counted by user-perceived characters (grapheme clusters) and compared
// case-sensitively. Pure functions; call them from any thread.
namespace Naming {

struct SplitName {
  std::string stem;
  std::string ext;  // empty, or begins with "."

  bool operator==(const SplitName&) const = default;
};

// A text made usable as one path component: "/" becomes U+2215 (division slash), NUL
// characters are removed, white space and line breaks at both ends are trimmed, and an empty
// result, "." or ".." becomes "Untitled". Nothing else changes and there is no length limit.
std::string sanitized(std::string_view text);

// The longest name, in bytes, that a folder on disk takes: every name this namespace makes from
// another fits it, its stem cut (between characters) where it has to be.
inline constexpr std::size_t kMaxNameBytes = 255;

// "stem (n).ext" for n >= 2; the name unchanged for smaller n. The stem is shortened so that the
// result has at most kMaxNameBytes bytes.
std::string numbered(std::string_view name, std::int64_t n);

// Stem and extension: the extension is the last "." and what follows when that is 2 to 16
// characters long, holds no blank and the dot is not the first character.
SplitName split(std::string_view name);

// The system's and editors' scratch files, which are left alone, and the trash folders of
// volumes (".Trash", ".Trash-" followed by a user id).
bool isIgnored(std::string_view name);

// The text after the last "." of the path's last component (trailing "/" ignored); none when
// that dot is the component's first or last character: "archive.tar.gz" gives "gz", while
// ".bashrc", "a." and "Makefile" give none.
std::optional<std::string> pathExtension(std::string_view path);

// The MIME type for the name's path extension; "application/octet-stream" when it has none or no
// type is known for it.
std::string mimeType(std::string_view forName);

bool isConflictCopy(std::string_view name);

// "stem (conflicted copy, <device>, YYYY-MM-DD).ext", the date taken in the device's current
// time zone, "/" and ":" in the device name replaced by "-". The stem is shortened so that the
// result has at most kMaxNameBytes bytes; a device name too long to leave the stem its first
// character is shortened too.
std::string conflictCopyName(std::string_view name, std::string_view deviceName, Date date);

}  // namespace Naming
}  // namespace tw
