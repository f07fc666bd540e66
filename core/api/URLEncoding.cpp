/*
 * Writes and reads URL text for API calls and decides which URLs may be contacted. The encoders
 * differ only in the characters they leave unescaped, and the two query writers share one joining
 * loop. A request URL is assembled only after its path has passed every check. Both permission
 * checks apply one rule with different scheme names. Nothing here keeps state, and bad input comes
 * back as an empty result or a verdict.
 */
#include "core/api/URLEncoding.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/foundation/Encoding.h"
#include "core/foundation/URL.h"

namespace tw {
namespace {

// Characters of an already-encoded path: unreserved, sub-delimiters, ":", "@", "/" and "%".
bool isEncodedPathCharacter(unsigned char c) {
  // `strchr` also finds the terminating zero of its string, so without the `c != 0` test a zero
  // byte would pass as allowed.
  return Percent::isUnreserved(static_cast<char>(c)) ||
         (c != 0 && std::strchr("!$&'()*+,;=:@/%", c) != nullptr);
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// name=value of each item joined by "&", each part keeping `allowed` besides the unreserved.
std::string joinedQuery(const std::vector<QueryItem>& items, std::string_view allowed) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '&';
    out += Percent::encode(item.name, allowed);
    if (item.value) {
      out += '=';
      out += Percent::encode(*item.value, allowed);
    }
  }
  return out;
}

}  // namespace

std::string encodePathSegment(std::string_view segment) {
  return Percent::encode(segment, "!$&'()*+,;=:@");
}

std::string encodeQuery(const std::vector<QueryItem>& items) { return joinedQuery(items, ":@/?"); }

std::string encodePlatformQuery(const std::vector<QueryItem>& items) {
  return joinedQuery(items, "!$'()*+,;:@/?");
}

std::string encodeFormValue(std::string_view value) { return Percent::encode(value); }

std::vector<QueryItem> queryItems(std::string_view url) {
  const auto parsed = URL::parse(url);
  if (!parsed || !parsed->query) return {};
  // URL::parse accepted every escape, so each "%" is followed by two hex digits.
  const auto decoded = [](std::string_view text) { return Percent::decode(text).value_or(""); };
  std::vector<QueryItem> items;
  const std::string_view query = *parsed->query;
  // `min` turns "not found" into the query's length. With `<=`, "a=1&" yields "a" and then, at
  // start 4, an item with an empty name; start becomes 5 and the loop ends.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    // Only the first "=" splits, so "a=b=c" has the value "b=c".
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      items.push_back({decoded(piece), std::nullopt});
    } else {
      items.push_back({decoded(piece.substr(0, equals)), decoded(piece.substr(equals + 1))});
    }
    start = end + 1;
  }
  return items;
}

std::optional<std::string> apiRequestURL(const std::string& apiBaseURL, std::string_view path,
                                         const std::vector<QueryItem>& query) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  for (const char c : path) {
    if (!isEncodedPathCharacter(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Starts behind the leading slash. For "/folders/" the second round begins at 9, the path's
  // length, finds an empty segment and refuses the path.
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = slash + 1;
  }

  auto url = URL::parse(apiBaseURL);
  if (!url || url->scheme.empty() || !url->hasHost()) return std::nullopt;
  while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
  // Trailing slashes of the base are gone by now, so "/base/" gives "/base/v1" and not
  // "/base//v1".
  url->path += "/v1";
  url->path += path;
  url->query = query.empty() ? std::nullopt : std::optional(encodeQuery(query));
  url->fragment.reset();
  return url->string();
}

namespace {

URLPermission permission(const std::string& url, std::string_view secureScheme,
                         std::string_view plainScheme) {
  const auto parsed = URL::parse(url);
  if (!parsed || parsed->scheme.empty()) return URLPermission::malformed;
  // Must stay ahead of the loopback test, which dereferences the host.
  if (!parsed->hasHost()) return URLPermission::refused;
  // Schemes compare without case, so "HTTPS" has to match "https".
  const std::string scheme = lowercased(parsed->scheme);
  if (scheme == secureScheme) return URLPermission::permitted;
  if (scheme == plainScheme && isLoopbackHost(*parsed->host)) return URLPermission::permitted;
  return URLPermission::refused;
}

}  // namespace

URLPermission urlPermission(const std::string& url) { return permission(url, "https", "http"); }

URLPermission webSocketURLPermission(const std::string& url) {
  return permission(url, "wss", "ws");
}

}  // namespace tw
