#pragma once

#include <string_view>

namespace tw::platform {

// Which redirects a transfer of encrypted bytes follows by itself. Whoever follows one still
// checks the new URL as it checked the first (https, or http on loopback only).
namespace HTTPRedirects {

// More than this many redirects in a row fail the transfer.
inline constexpr int maximumHops = 5;

// A GET follows 301, 302, 303, 307 and 308. Any other method follows only 307 and 308, which
// keep the method and the body: after a 301, 302 or 303 a PUT would arrive as a GET without
// its part.
constexpr bool follows(std::string_view method, int status) {
  if (status == 307 || status == 308) return true;
  return method == "GET" && (status == 301 || status == 302 || status == 303);
}

}  // namespace HTTPRedirects
}  // namespace tw::platform
