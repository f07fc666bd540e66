/*
 * Pins the sentences a failed Apple or Google sign-in and a failed sign-up show for the same
 * error. Each table row holds one exception and the two texts expected for it. Most errors are
 * built from a JSON body run through the response parser, so a row covers the path from status,
 * message and reason to the sentence. The loop throws each error again and hands it to both
 * functions as a plain std::exception.
 */
#include <gtest/gtest.h>

#include "core/api/APIErrorInfo.h"
#include "core/foundation/Bytes.h"
#include "core/foundation/TWJSON.h"
#include "core/service/GoogleOIDC.h"
#include "core/service/TarnwellService.h"

namespace tw {
namespace {

// A failed answer as the API client reads it: the status, and the envelope's code, message and
// details when given.
APIErrorInfo answer(int status, std::optional<std::string> message = std::nullopt,
                    JSON details = nullptr, const std::string& code = "x") {
  // The code is "x" throughout, so a row's result can depend only on status, message and reason. A
  // message not given is left out of the body, not sent empty.
  JSON error = {{"code", code}};
  if (message) error["message"] = *message;
  if (!details.is_null()) error["details"] = details;
  return APIErrorInfo::fromResponse(status, bytesOf(JSON{{"error", error}}.dump()), std::nullopt);
}

TEST(SSOErrorMessageTest, Rules) {
  const std::string emailInUse =
      "An account with this email already exists. Sign in the way you did before, then link "
      "Apple or Google in Settings.";
  const std::string invite = "The invite code is missing or incorrect.";
  const std::string closed = "Sign-ups are closed on this server.";
  const std::string registered = "An account with this email already exists. Sign in instead.";
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string sso;     // ssoErrorMessage
    std::string signUp;  // signUpErrorMessage
  };
  // An exception_ptr lets errors of different types share one table.
  const auto info = [](auto... args) { return std::make_exception_ptr(answer(args...)); };
  // Rows expecting errorDescription() are those without a sentence of their own. A server message
  // shown as is gets a capital and a closing stop unless it ends in a mark: "name taken" becomes
  // "Name taken.", "already linked!" only "Already linked!". With the stop already there, "email
  // already registered." no longer gets the special sign-up text.
  const Case cases[] = {
      {"email in use, no message", info(409, std::nullopt, JSON{{"reason", "email_in_use"}}),
       emailInUse, answer(409, std::nullopt, JSON{{"reason", "email_in_use"}}).errorDescription()},
      {"email in use, message", info(409, "this email is taken", JSON{{"reason", "email_in_use"}}),
       "This email is taken.", "This email is taken."},
      {"identity in use", info(409, std::nullopt, JSON{{"reason", "identity_in_use"}}),
       "That Apple or Google account is already linked to a different Tarnwell account.",
       answer(409).errorDescription()},
      {"identity in use, message",
       info(409, "already linked!", JSON{{"reason", "identity_in_use"}}), "Already linked!",
       "Already linked!"},
      {"unauthorized",
       info(401, "invalid identity token", JSON{{"reason", "invalid_identity_token"}}),
       "Invalid identity token.", answer(401, "invalid identity token").errorDescription()},
      {"unauthorized, no message", info(401),
       "The sign-in could not be verified. Please try again.", answer(401).errorDescription()},
      {"forbidden, DISABLED", info(403, "Sign-ups DISABLED"), closed, closed},
      {"forbidden, closed", info(403, "sign-up is closed"), closed, closed},
      {"forbidden, no message", info(403), invite, invite},
      {"forbidden, other", info(403, "a valid invite code is required"), invite, invite},
      {"registered", info(400, "Email already registered"), "Email already registered.",
       registered},
      {"registered with a stop", info(400, "email already registered."),
       "Email already registered.", "Email already registered."},
      {"409 sentence", info(409, "name taken"), "Name taken.", "Name taken."},
      {"500", info(500, "boom"), answer(500, "boom").errorDescription(),
       answer(500, "boom").errorDescription()},
      {"plain forbidden", std::make_exception_ptr(APIError::forbidden()),
       APIError::forbidden().errorDescription(), invite},
      {"other error", std::make_exception_ptr(GoogleOIDCError::cancelled()), "Cancelled",
       "Cancelled"},
  };
  for (const Case& c : cases) {
    try {
      // Throwing again restores the error's own type behind the base reference, which the
      // functions need to tell the kinds apart.
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(TarnwellService::ssoErrorMessage(error), c.sso) << c.name;
      EXPECT_EQ(TarnwellService::signUpErrorMessage(error), c.signUp) << c.name;
    }
  }
}

}  // namespace
}  // namespace tw
