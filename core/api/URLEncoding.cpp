#include "URLEncoding.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "CurlGlobal.h"

namespace tw {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || alsoAllowed.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

struct URLHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Characters of an already-encoded path: unreserved, sub-delimiters, ":", "@", "/" and "%".
bool isEncodedPathCharacter(unsigned char c) {
  return isUnreserved(c) || std::strchr("!$&'()*+,;=:@/%", c) != nullptr;
}

bool isLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

std::string encodePathSegment(std::string_view segment) {
  return percentEncode(segment, "!$&'()*+,;=:@");
}

std::string encodeQuery(const std::vector<QueryItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '&';
    out += percentEncode(item.name, ":@/?");
    if (item.value) {
      out += '=';
      out += percentEncode(*item.value, ":@/?");
    }
  }
  return out;
}

std::optional<std::string> apiRequestURL(const std::string& apiBaseURL, std::string_view path,
                                         const std::vector<QueryItem>& query) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  for (const char c : path) {
    if (!isEncodedPathCharacter(static_cast<unsigned char>(c))) return std::nullopt;
  }
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = slash + 1;
  }

  ensureCurlGlobalInit();
  URLHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, apiBaseURL.c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // The URL is put together here rather than by curl, which would lower-case the hex digits
  // of percent escapes.
  const auto scheme = part(handle.get(), CURLUPART_SCHEME);
  const auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::string url = *scheme + "://" + *host;
  if (const auto port = part(handle.get(), CURLUPART_PORT)) url += ":" + *port;

  std::string basePath = part(handle.get(), CURLUPART_PATH).value_or("/");
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  url += basePath + "/v1";
  url += path;
  if (!query.empty()) url += "?" + encodeQuery(query);
  return url;
}

URLPermission urlPermission(const std::string& url) {
  ensureCurlGlobalInit();
  URLHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return URLPermission::malformed;
  }
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  const auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme) return URLPermission::malformed;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!host || host->empty()) return URLPermission::refused;
  if (*scheme == "https") return URLPermission::permitted;
  if (*scheme == "http" && isLoopbackHost(*host)) return URLPermission::permitted;
  return URLPermission::refused;
}

}  // namespace tw
