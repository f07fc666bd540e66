#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tw::platform {

// The one built-in table of file-name extensions behind MimeTypes and UTType, so that the MIME
// type of an extension and the MIME type of its uniform type never disagree. Internal to this
// directory.
namespace TypeTable {

enum class Kind {
  data,     // a file's contents
  package,  // a directory that is presented as one document or program
};

struct Entry {
  std::string_view extension;  // lower case, without the dot
  std::string_view mime;       // empty for packages, which have no MIME type
  Kind kind;
};

// Every entry, sorted by extension.
std::span<const Entry> entries();

// The entry of `extension` (without the dot), compared without regard to ASCII letter case.
const Entry* forExtension(std::string_view extension);

// `text` with the ASCII letters A to Z lower-cased and every other byte unchanged.
std::string asciiLowercased(std::string_view text);

}  // namespace TypeTable
}  // namespace tw::platform
