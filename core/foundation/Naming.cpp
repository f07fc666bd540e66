/*
 * Builds, takes apart and classifies file names. The numbered and conflict-copy names follow one
 * path: split the name, build a suffix, then let fitted join the parts within kMaxNameBytes.
 * Limits are in bytes, but cuts fall between whole characters. The path extension used for MIME
 * types follows looser rules than split: "Notes.my draft" has the extension "my draft" for the
 * first and none for the second.
 */
#include "core/foundation/Naming.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/foundation/Text.h"
#include "platform/uti/MimeTypes.h"

namespace tw::Naming {
namespace {

// Three bytes replace one, so a sanitized name can be longer than its input.
constexpr std::string_view divisionSlash = "\xE2\x88\x95";  // U+2215
// Written by conflictCopyName and searched for by isConflictCopy. Changing it would stop names
// already made with the old text from being recognised.
constexpr std::string_view conflictMarker = " (conflicted copy, ";

std::string replacingAll(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == from) {
      out.append(to);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out.append(pieces[i]);
  return out;
}

// The longest head of `text` made of whole characters that has at most `maxBytes` bytes.
std::string headWithin(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string head;
  for (const auto& character : Text::graphemes(text)) {
    // Stops at the first character that does not fit instead of trying later, smaller ones, so the
    // result stays a true head. With 247 bytes and two-byte characters it keeps 123 of them, 246
    // bytes. It is empty when even the first character is too big.
    if (head.size() + character.size() > maxBytes) break;
    head += character;
  }
  return head;
}

// stem + suffix + ext in at most kMaxNameBytes bytes: the stem gives way first; an extension that
// leaves no room for any stem is cut with it, so the suffix that tells names apart stays.
std::string fitted(std::string_view stem, std::string_view suffix, std::string_view ext) {
  // The test includes equality so that the subtraction below leaves at least one byte for the stem
  // and cannot wrap around. With " (2)" an extension of 250 bytes leaves one byte; one of 251 is
  // joined to the stem. The recursive call passes an empty extension, so it recurses no further.
  if (suffix.size() + ext.size() >= kMaxNameBytes) {
    if (!ext.empty()) return fitted(std::string(stem) + std::string(ext), suffix, "");
    return headWithin(std::string(stem) + std::string(suffix), kMaxNameBytes);
  }
  return headWithin(stem, kMaxNameBytes - suffix.size() - ext.size()) + std::string(suffix) +
         std::string(ext);
}

// Local calendar date of `date`; 1970-01-01 when it is not finite or lies millions of years
// away (beyond what a calendar year can hold).
std::tm localDate(Date date) {
  std::tm out{};
  out.tm_year = 70;
  out.tm_mday = 1;
  constexpr double limit = 1e14;
  // Rounds down, not toward zero, so half a second before 1970 falls on 1969-12-31 in UTC. The
  // range test must come before the cast, which is undefined for values that time_t cannot hold.
  const double seconds = std::floor(date.secondsSince1970);
  if (!std::isfinite(seconds) || seconds < -limit || seconds > limit) return out;
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return out;
  return local;
}

// ".Trash-" and the user id: a user's trash at the top of a volume on Linux.
bool isVolumeTrash(std::string_view name) {
  constexpr std::string_view prefix = ".Trash-";
  // The size test is needed because all_of is true for an empty range, which would let a bare
  // ".Trash-" through.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string sanitized(std::string_view text) {
  std::string out = replacingAll(text, '/', divisionSlash);
  // NUL characters go before trimming, or blanks behind a leading NUL would survive at the start.
  // The special names are tested last, so " .. " and dots separated by a NUL are caught as well.
  std::erase(out, '\0');
  out = Text::trimmingWhitespace(out);
  if (out.empty() || out == "." || out == "..") return "Untitled";
  return out;
}

std::string numbered(std::string_view name, std::int64_t n) {
  if (n < 2) return std::string(name);
  const auto parts = split(name);
  // The suffix has at most 22 bytes, for a 19-digit number, so it cannot reach the length limit by
  // itself.
  return fitted(parts.stem, " (" + std::to_string(n) + ")", parts.ext);
}

SplitName split(std::string_view name) {
  const auto characters = Text::graphemes(name);
  std::size_t dot = characters.size();
  for (std::size_t i = characters.size(); i-- > 0;) {
    // Compares a whole character, so a dot carrying a combining mark does not count. When no dot
    // is found, `dot` keeps the character count as its "none" value.
    if (characters[i] == ".") {
      dot = i;
      break;
    }
  }
  if (dot == characters.size() || dot == 0) return {std::string(name), ""};
  // The length includes the dot. If this last dot fails the tests, no earlier one is tried:
  // "a.txt.my draft" is all stem.
  const std::size_t length = characters.size() - dot;
  std::string ext = joined(characters, dot, characters.size());
  if (length < 2 || length > 16 || ext.find(' ') != std::string::npos)
    return {std::string(name), ""};
  return {joined(characters, 0, dot), std::move(ext)};
}

bool isIgnored(std::string_view name) {
  // These comparisons are case-sensitive, so "file.TMP" is not ignored.
  constexpr std::array<std::string_view, 6> exact = {".DS_Store", "Icon\r",          ".localized",
                                                     ".Trash",    ".TemporaryItems", ".fseventsd"};
  constexpr std::array<std::string_view, 3> prefixes = {"._", ".tarnwell-", "~$"};
  constexpr std::array<std::string_view, 2> suffixes = {".swp", ".tmp"};
  for (const auto candidate : exact) {
    if (name == candidate) return true;
  }
  for (const auto prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (const auto suffix : suffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return isVolumeTrash(name);
}

std::optional<std::string> pathExtension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so "/tmp/a.b/c.txt/" still ends in "c.txt". Cutting to the
  // last component before looking for the dot keeps a folder's dot, as in "dir.x/Makefile", from
  // being taken for the file's.
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == path.size()) return std::nullopt;
  return std::string(path.substr(dot + 1));
}

std::string mimeType(std::string_view forName) {
  constexpr std::string_view fallback = "application/octet-stream";
  const auto extension = pathExtension(forName);
  if (!extension) return std::string(fallback);
  return std::string(platform::MimeTypes::forExtension(*extension).value_or(fallback));
}

bool isConflictCopy(std::string_view name) {
  return name.find(conflictMarker) != std::string_view::npos;
}

std::string conflictCopyName(std::string_view name, std::string_view deviceName, Date date) {
  const auto parts = split(name);
  const std::tm local = localDate(date);
  char day[32];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  const std::string dated = std::string(", ") + day + ")";
  // The marker, the date, the extension and the stem's first character always have room; the
  // device name takes what is left.
  const std::size_t firstCharacter =
      parts.stem.empty() ? 0 : Text::graphemes(parts.stem).front().size();
  // For "a.txt" this is 19 + 13 + 4 + 1 = 37 bytes, which leaves 218 for the device name. The
  // comparison below guards the unsigned subtraction: when the fixed parts already fill the limit,
  // the device name is dropped.
  const std::size_t fixed =
      conflictMarker.size() + dated.size() + parts.ext.size() + firstCharacter;
  const std::string device = headWithin(replacingAll(replacingAll(deviceName, '/', "-"), ':', "-"),
                                        fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 0);
  return fitted(parts.stem, std::string(conflictMarker) + device + dated, parts.ext);
}

}  // namespace tw::Naming
