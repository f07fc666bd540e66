#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// A URL reference split into its RFC 3986 components. Components keep the text as written
// (percent-escapes are not decoded), so `string()` gives back the parsed text for every URL that
// `parse` accepts, apart from an empty port ("host:") which is dropped.
//
// A value type; safe to share between threads as long as nobody modifies it.
struct URL {
  std::string scheme;                   // empty for a relative reference
  std::optional<std::string> userInfo;  // text before "@" in the authority
  std::optional<std::string> host;      // present when the text has an authority ("//");
                                        // IPv6 literals without their brackets
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // Nullopt for text outside the RFC 3986 grammar: characters that must be escaped (blanks,
  // controls, non-ASCII), a bad percent-escape, a port above 65535, a malformed IPv6 literal.
  static std::optional<URL> parse(std::string_view text);

  // The URL as text.
  std::string string() const;

  // True when the authority names a non-empty host.
  bool hasHost() const { return host && !host->empty(); }

  // This URL with `component` appended to the path after one "/" (the way a file-system path
  // is extended); an empty path becomes "/" + component. Query and fragment are kept.
  URL appendingPathComponent(std::string_view component) const;

  bool operator==(const URL&) const = default;
};

// "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1 (written
// without brackets, as URL::host holds it): the hosts to which plain http may be spoken.
bool isLoopbackHost(std::string_view host);

}  // namespace tw
