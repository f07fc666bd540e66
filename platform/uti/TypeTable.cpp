/*
 * Maps a file-name extension to its MIME type and to whether it names plain data or a package. The
 * rows are compile-time constants whose views point at string literals, so they are never written
 * and a pointer to a row stays valid for the whole run. A lookup lower-cases the query, searches
 * the sorted rows by halving and confirms the hit; entries hands out the same rows to callers that
 * search by MIME type. Row order matters to both: the lookup needs it to be correct, and a MIME
 * search meets the extensions of one type in that order.
 */
#include "platform/uti/TypeTable.h"

#include <algorithm>
#include <array>
#include <string>

namespace tw::platform::TypeTable {
namespace {

// Sorted by extension, which the assertion below checks.
constexpr auto table = std::to_array<Entry>({
    {"3g2", "video/3gpp2", Kind::data},
    {"3gp", "video/3gpp", Kind::data},
    {"7z", "application/x-7z-compressed", Kind::data},
    {"aac", "audio/aac", Kind::data},
    {"ai", "application/postscript", Kind::data},
    {"aif", "audio/aiff", Kind::data},
    {"aifc", "audio/aiff", Kind::data},
    {"aiff", "audio/aiff", Kind::data},
    {"app", "", Kind::package},
    {"arw", "image/x-sony-arw", Kind::data},
    {"avi", "video/x-msvideo", Kind::data},
    {"avif", "image/avif", Kind::data},
    {"bmp", "image/bmp", Kind::data},
    {"bundle", "", Kind::package},
    {"bz2", "application/x-bzip2", Kind::data},
    {"c", "text/x-c", Kind::data},
    {"caf", "audio/x-caf", Kind::data},
    {"cpp", "text/x-c++", Kind::data},
    {"cr2", "image/x-canon-cr2", Kind::data},
    {"cr3", "image/x-canon-cr3", Kind::data},
    {"css", "text/css", Kind::data},
    {"csv", "text/csv", Kind::data},
    {"dmg", "application/x-apple-diskimage", Kind::data},
    {"dng", "image/x-adobe-dng", Kind::data},
    {"doc", "application/msword", Kind::data},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", Kind::data},
    {"dot", "application/msword", Kind::data},
    {"eml", "message/rfc822", Kind::data},
    {"eps", "application/postscript", Kind::data},
    {"epub", "application/epub+zip", Kind::data},
    {"flac", "audio/flac", Kind::data},
    {"framework", "", Kind::package},
    {"gif", "image/gif", Kind::data},
    {"gz", "application/gzip", Kind::data},
    {"h", "text/x-c", Kind::data},
    {"heic", "image/heic", Kind::data},
    {"heif", "image/heif", Kind::data},
    {"htm", "text/html", Kind::data},
    {"html", "text/html", Kind::data},
    {"ico", "image/vnd.microsoft.icon", Kind::data},
    {"ics", "text/calendar", Kind::data},
    {"jar", "application/java-archive", Kind::data},
    {"java", "text/x-java-source", Kind::data},
    {"jpe", "image/jpeg", Kind::data},
    {"jpeg", "image/jpeg", Kind::data},
    {"jpg", "image/jpeg", Kind::data},
    {"js", "text/javascript", Kind::data},
    {"json", "application/json", Kind::data},
    {"key", "application/vnd.apple.keynote", Kind::data},
    {"m4a", "audio/mp4", Kind::data},
    {"m4v", "video/x-m4v", Kind::data},
    {"markdown", "text/markdown", Kind::data},
    {"md", "text/markdown", Kind::data},
    {"mid", "audio/midi", Kind::data},
    {"midi", "audio/midi", Kind::data},
    {"mjs", "text/javascript", Kind::data},
    {"mkv", "video/x-matroska", Kind::data},
    {"mov", "video/quicktime", Kind::data},
    {"mp3", "audio/mpeg", Kind::data},
    {"mp4", "video/mp4", Kind::data},
    {"mpeg", "video/mpeg", Kind::data},
    {"mpg", "video/mpeg", Kind::data},
    {"nef", "image/x-nikon-nef", Kind::data},
    {"numbers", "application/vnd.apple.numbers", Kind::data},
    {"odp", "application/vnd.oasis.opendocument.presentation", Kind::data},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet", Kind::data},
    {"odt", "application/vnd.oasis.opendocument.text", Kind::data},
    {"oga", "audio/ogg", Kind::data},
    {"ogg", "audio/ogg", Kind::data},
    {"ogv", "video/ogg", Kind::data},
    {"opus", "audio/opus", Kind::data},
    {"otf", "font/otf", Kind::data},
    {"pages", "application/vnd.apple.pages", Kind::data},
    {"pdf", "application/pdf", Kind::data},
    {"php", "application/x-httpd-php", Kind::data},
    {"plugin", "", Kind::package},
    {"png", "image/png", Kind::data},
    {"ppt", "application/vnd.ms-powerpoint", Kind::data},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     Kind::data},
    {"ps", "application/postscript", Kind::data},
    {"psd", "image/vnd.adobe.photoshop", Kind::data},
    {"py", "text/x-python", Kind::data},
    {"rar", "application/vnd.rar", Kind::data},
    {"rtf", "text/rtf", Kind::data},
    {"rtfd", "", Kind::package},
    {"sh", "application/x-sh", Kind::data},
    {"sql", "application/sql", Kind::data},
    {"svg", "image/svg+xml", Kind::data},
    {"swift", "text/x-swift", Kind::data},
    {"tar", "application/x-tar", Kind::data},
    {"tgz", "application/gzip", Kind::data},
    {"tif", "image/tiff", Kind::data},
    {"tiff", "image/tiff", Kind::data},
    {"tsv", "text/tab-separated-values", Kind::data},
    {"ttf", "font/ttf", Kind::data},
    {"txt", "text/plain", Kind::data},
    {"vcf", "text/vcard", Kind::data},
    {"wasm", "application/wasm", Kind::data},
    {"wav", "audio/wav", Kind::data},
    {"webm", "video/webm", Kind::data},
    {"webp", "image/webp", Kind::data},
    {"wmv", "video/x-ms-wmv", Kind::data},
    {"woff", "font/woff", Kind::data},
    {"woff2", "font/woff2", Kind::data},
    {"xls", "application/vnd.ms-excel", Kind::data},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Kind::data},
    {"xml", "application/xml", Kind::data},
    {"xz", "application/x-xz", Kind::data},
    {"yaml", "application/yaml", Kind::data},
    {"yml", "application/yaml", Kind::data},
    {"zip", "application/zip", Kind::data},
});

// The binary search in forExtension gives wrong answers on unsorted rows, so a misplaced row stops
// the build here. The order is by byte: digits come before letters and a prefix before the longer
// text, as in 7z, aac, ai, aif, aifc, aiff.
static_assert(std::is_sorted(table.begin(), table.end(), [](const Entry& a, const Entry& b) {
  // Strictly less, as is_sorted requires. Equal neighbours therefore pass, and keeping each
  // extension to one row is up to whoever edits the table.
  return a.extension < b.extension;
}));

}  // namespace

// Works on a copy, byte by byte and without the C locale, so the same text gives the same result
// on every machine. The bytes of multi-byte UTF-8 characters are all above 0x7F, outside A to Z,
// and pass through intact.
std::string asciiLowercased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Shifts the letter by the fixed distance between the cases: 'J' is 74, and 74 - 65 + 97 is
    // 106, which is 'j'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The span refers to the static array and copies nothing, so it may be kept.
std::span<const Entry> entries() { return table; }

// Returns null when no row has the extension. The pointer leads into the static table, so the
// caller neither frees it nor has to copy the row.
const Entry* forExtension(std::string_view extension) {
  // Rows are lower case, so the query must be too before bytes are compared: App finds the row
  // app.
  const std::string lower = asciiLowercased(extension);
  // Gives the first row that is not less than the key, which need not be equal to it: jpf lands on
  // jpg, and zzz lands on the end.
  const auto found = std::lower_bound(
      table.begin(), table.end(), lower,
      [](const Entry& entry, const std::string& key) { return entry.extension < key; });
  // The end test comes first because the end must not be dereferenced. The equality test turns a
  // near miss such as jpf into null, and likewise the empty text, which lands on the first row.
  if (found == table.end() || found->extension != lower) return nullptr;
  return &*found;
}

}  // namespace tw::platform::TypeTable
