/*
 * Splits URL text into components and joins them back, never decoding escapes. URL::parse peels
 * parts off from the outside in: fragment, query, scheme, authority, and whatever is left is the
 * path. Each part is checked against the characters allowed in it, and the first failure rejects
 * the whole text. parseAuthority fills user info, host and port in the URL that parse is building,
 * which parse discards on failure. URL::string relies on which optionals are set, not on their
 * contents, to decide which delimiters to write.
 */
#include "core/foundation/URL.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "core/foundation/Encoding.h"

namespace tw {
namespace {

bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// The cast matters because std::isxdigit is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a "%HH" escape.
bool isValidComponent(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: for "%4" the size is 2 and 0 + 2 >= 2 rejects it, while "%20" has
      // size 3 and passes.
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      // Skips the two digits; the loop's own increment then steps past the last of them.
      i += 2;
      continue;
    }
    if (Percent::isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

// An empty scheme fails here, so text that starts with ":" is rejected, as is "1http" for its
// leading digit.
bool isValidScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// Expects the text between "//" and the next "/". On false, `url` may already hold some of the
// parts.
bool parseAuthority(std::string_view authority, URL& url) {
  // Splitting at the last "@" leaves any earlier one in the user info, where it is not allowed:
  // "a@b@c" yields "a@b" and fails.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userInfo = authority.substr(0, at);
    if (!isValidComponent(userInfo, ":")) return false;
    url.userInfo = std::string(userInfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view hostText;
  std::string_view portText;
  bool hasPort = false;
  // A bracketed literal is handled apart because its own colons would be mistaken for the port
  // separator.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a view does not guarantee. For "[::1]" `close` is
    // 4, so three characters are copied.
    const std::string literal(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    url.host = literal;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the closing bracket.
      if (rest.front() != ':') return false;
      hasPort = true;
      portText = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    // Without a colon the count is npos, so the whole text becomes the host. With several, as in
    // "a:b:80", the host "a:b" fails the check below because ":" is not allowed in it.
    hostText = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (!isValidComponent(hostText, "")) return false;
    url.host = std::string(hostText);
  }
  // "host:" is accepted and leaves `port` unset.
  if (hasPort && !portText.empty()) {
    for (const char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    unsigned value = 0;
    const auto* end = portText.data() + portText.size();
    const auto result = std::from_chars(portText.data(), end, value);
    // 99999 fits an unsigned and is caught by the range test; a digit run too long for an unsigned
    // is reported through `ec`.
    if (result.ec != std::errc() || result.ptr != end || value > 65535) return false;
    url.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  URL url;
  // The fragment goes first because it may itself contain "?", "/" and ":". A second "#" stays
  // inside it and is rejected.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    const auto fragment = text.substr(hash + 1);
    if (!isValidComponent(fragment, ":@/?")) return std::nullopt;
    url.fragment = std::string(fragment);
    text = text.substr(0, hash);
  }
  // Cutting the query before looking for a scheme keeps a colon in it, as in "a?x:y", from ending
  // one. Later "?" characters belong to the query.
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    const auto query = text.substr(question + 1);
    if (!isValidComponent(query, ":@/?")) return std::nullopt;
    url.query = std::string(query);
    text = text.substr(0, question);
  }
  // A scheme ends at the first ":" that comes before any "/".
  if (const auto colon = text.find(':');
      colon != std::string_view::npos && colon < text.find('/')) {
    const auto scheme = text.substr(0, colon);
    if (!isValidScheme(scheme)) return std::nullopt;
    url.scheme = std::string(scheme);
    text.remove_prefix(colon + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    // "?" and "#" are already gone, so only "/" can end the authority.
    const auto end = text.find('/');
    if (!parseAuthority(text.substr(0, end), url)) return std::nullopt;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  if (!isValidComponent(text, ":@/")) return std::nullopt;
  url.path = std::string(text);
  return url;
}

std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (host) {
    out.append("//");
    if (userInfo) out.append(*userInfo).append("@");
    // In a parsed URL only an IPv6 literal can hold a colon, so this tells when to restore the
    // brackets.
    if (host->find(':') != std::string::npos) {
      out.append("[").append(*host).append("]");
    } else {
      out.append(*host);
    }
    if (port) out.append(":").append(std::to_string(*port));
  }
  out.append(path);
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string text(host);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Comparing address bytes rather than text also matches longer spellings such as
  // "0:0:0:0:0:0:0:1".
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

// The component is appended as given, with no escaping or checking, so it has to be in URL form
// already; slashes inside it remain separators.
URL URL::appendingPathComponent(std::string_view component) const {
  URL out = *this;
  if (out.path.empty() || out.path.back() != '/') out.path.push_back('/');
  out.path.append(component);
  return out;
}

}  // namespace tw
