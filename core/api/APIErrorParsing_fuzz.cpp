// Feeds arbitrary bytes to the readers of server text that the API client parses without a
// schema: the body and "Retry-After" value of a failed answer, and the claims of a token. None of
// them may throw, crash or hang on any input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/api/APIErrorInfo.h"
#include "core/api/JWT.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto cut = text.find('\n');
  const std::optional<std::string> retryAfter =
      cut == std::string_view::npos ? std::nullopt
                                    : std::optional(std::string(text.substr(0, cut)));

  const auto info = tw::APIErrorInfo::fromResponse(status, tw::bytesOf(text), retryAfter);
  (void)info.errorDescription();
  (void)info.isRefreshableUnauthorized();
  (void)info.error().isRetryable();

  (void)tw::JWT::expirationDate(text);
  (void)tw::JWT::stringClaim("email", text);
  return 0;
}
