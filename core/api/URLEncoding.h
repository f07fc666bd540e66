#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// One item of a URL query; an item without a value is written as its name alone.
struct QueryItem {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const QueryItem&) const = default;
};

// Percent-encodes one path segment (UTF-8 bytes, upper-case hex). Only ASCII letters, digits
// and "-._~!$&'()*+,;=:@" stay as they are, so "/" becomes "%2F" and an identifier always stays
// one segment.
std::string encodePathSegment(std::string_view segment);

// The query text of the items in order: name=value joined by "&". Names and values keep only
// letters, digits, "-._~" and ":@/?" unescaped; everything else is percent-encoded, so "+"
// arrives as "%2B" (not a blank), a blank as "%20", and "&", "=" or "#" inside a value can
// neither split nor end it.
std::string encodeQuery(const std::vector<QueryItem>& items);

// The query text of the items as the platform's URL components write query items, which deep
// links to the containing app follow: letters, digits and "-._~!$'()*+,;:@/?" stay as they are,
// every other byte (non-ASCII UTF-8 included) is percent-encoded with upper-case hex. Unlike
// `encodeQuery` it keeps "+" (which a reader may take for a blank) and more sub-delimiters;
// "&" and "=" are escaped, so a value can neither split nor end an item.
std::string encodePlatformQuery(const std::vector<QueryItem>& items);

// One value of an "application/x-www-form-urlencoded" body: only ASCII letters, digits and
// "-._~" stay as they are; every other byte is percent-encoded (upper-case hex), so ":", "/",
// "+" and blanks are all escaped.
std::string encodeFormValue(std::string_view value);

// The query items of a URL, in order, percent-decoded ("+" stays a plus sign); an item without
// "=" has no value. Empty when the URL does not parse or has no query.
std::vector<QueryItem> queryItems(std::string_view url);

// The URL of an API call: the base's path, then "v1", then `path` (which begins with "/" and
// holds already-encoded segments), joined by single slashes, and the encoded query when there
// are items. The base's own query and fragment are dropped. Absent when the base does not
// parse, or `path` has an empty, "." or ".." segment or a character that does not belong in an
// encoded path: such a request is refused before any I/O.
std::optional<std::string> apiRequestURL(const std::string& apiBaseURL, std::string_view path,
                                         const std::vector<QueryItem>& query = {});

// Whether the transport may contact this URL at all: https anywhere, plain http only on a
// loopback host ("localhost", 127.0.0.0/8, ::1). Every other scheme (file:, ftp:, ...) and http
// to any other host is refused, as is a URL that does not parse or has no host.
enum class URLPermission { permitted, malformed, refused };
URLPermission urlPermission(const std::string& url);
// The same rule for WebSocket URLs: "wss" anywhere, plain "ws" only on a loopback host.
URLPermission webSocketURLPermission(const std::string& url);

}  // namespace tw
