/*
 * Checks the texts shown to the user after a failed plan refresh, with neither a server nor a
 * store, since the method under test is static. Each table row pairs an error with its full
 * message. The rows cover the kinds that share a fixed text, kinds that add their own description,
 * and exceptions that first have to be turned into an APIError.
 */
#include "core/service/EntitlementStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/api/APIError.h"
#include "core/api/APIErrorInfo.h"
#include "core/foundation/TWJSON.h"

namespace tw {
namespace {

TEST(EntitlementStoreTest, RefreshErrorMessages) {
  const std::string busy =
      "Couldn't refresh. Tarnwell isn't responding right now. Try again later.";
  const std::string offline = "Couldn't refresh. Check your internet connection and try again.";
  struct Case {
    const char* name;
    std::shared_ptr<std::exception> error;
    std::string message;
  };
  // The pointer is made for the concrete type and only then converted to the base. Storing a plain
  // std::exception would slice the error and lose the type that refreshErrorMessage looks for.
  const auto of = [](auto error) -> std::shared_ptr<std::exception> {
    return std::make_shared<decltype(error)>(std::move(error));
  };
  const Case cases[] = {
      {"server 503", of(APIError::server(503, "unavailable", std::nullopt)), busy},
      {"server 400", of(APIError::server(400, "odd", std::nullopt)), busy},
      {"rate limited", of(APIError::rateLimited(30.0)), busy},
      {"decoding", of(APIError::decoding("Entitlement: bad")), busy},
      {"transport", of(APIError::transport("connection refused", true)), offline},
      {"info around a server error",
       of(APIErrorInfo(APIError::server(502, "bad_gateway", std::nullopt), 502, "bad_gateway",
                       std::nullopt, std::nullopt)),
       busy},
      {"another case", of(APIError::notFound()), "Couldn't refresh. Not found"},
      {"revoked", of(APIError::deviceRevoked()),
       "Couldn't refresh. This device was revoked. Sign in again to continue."},
      {"bad request", of(APIError::badRequest("bad url")),
       "Couldn't refresh. Bad request: bad url"},
      // Anything else becomes a retryable transport failure first.
      {"not an APIError", of(std::runtime_error("something odd")), offline},
      // A body that does not read is the server's fault.
      {"JSON decoding",
       of(JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "", "not JSON")), busy},
  };
  for (const auto& c : cases) {
    // The method takes a base-class reference, just as a catch block for std::exception would pass
    // it.
    EXPECT_EQ(EntitlementStore::refreshErrorMessage(*c.error), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tw
