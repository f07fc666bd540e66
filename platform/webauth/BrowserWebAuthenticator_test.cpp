/*
 * Runs real sessions against a small shell script in place of the browser and checks how each one
 * ends. The script records its arguments in a scratch file, and the completion puts its outcome
 * into a OneShot shared with the test, so both sides can be inspected after start. Hand-offs and
 * cancels are called directly by the tests, as the host would do. The last test covers the scheme
 * parser alone.
 */
#include "platform/webauth/BrowserWebAuthenticator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/foundation/concurrency/OneShot.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"

namespace tw::platform {
namespace {

using testing_support::eventually;
using testing_support::ScratchDirectory;

// What a session completed with: the callback URL, or the error's code (0 for another error).
struct Outcome {
  std::optional<std::string> url;
  int code = 0;
};

WebAuthenticationSession::Completion into(std::shared_ptr<OneShot<Outcome>> result) {
  return [result](std::optional<std::string> url, std::exception_ptr error) {
    Outcome outcome{std::move(url), 0};
    if (error) {
      // An exception_ptr can be inspected only by rethrowing it; errors of another type leave the
      // code at 0.
      try {
        std::rethrow_exception(error);
      } catch (const WebAuthenticationSessionError& e) {
        outcome.code = e.code();
      } catch (...) {
      }
    }
    result->deliver(outcome);
  };
}

// An opener that writes its arguments, one a line, to a file: the browser stand-in.
class RecordingOpener {
 public:
  RecordingOpener() : scratch_("webauth") {
    script_ = scratch_.path() / "opener";
    // The script writes opened.tmp and then renames it, so a reader sees no half-written file. The
    // stream is a temporary that closes the script at the end of this statement, before anything
    // runs it.
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                           << (scratch_.path() / "opened.tmp").string() << "\nmv "
                           << (scratch_.path() / "opened.tmp").string() << " "
                           << (scratch_.path() / "opened").string() << "\n";
    ::chmod(script_.c_str(), 0700);
  }
  std::string path() const { return script_.string(); }
  // Nullopt until the script has done its rename.
  std::optional<std::string> opened() const {
    std::ifstream in(scratch_.path() / "opened");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  ScratchDirectory scratch_;
  std::filesystem::path script_;
};

TEST(BrowserWebAuthenticatorTest, OpensTheURLAsOneArgumentWithoutAShell) {
  RecordingOpener opener;
  auto authenticator = BrowserWebAuthenticator::create(opener.path());
  auto result = std::make_shared<OneShot<Outcome>>();
  // A shell reading this text would split it at the spaces and act on the &, ; and $( ) in it.
  const std::string url = "https://id.example/auth?a=1&b=$(touch x);c='d' e";
  auto session = authenticator->makeSession(url, "com.example.app", into(result));
  ASSERT_TRUE(session->start());
  // The opener is a process of its own, so its file may appear after start has returned.
  ASSERT_TRUE(eventually([&] { return opener.opened().has_value(); }));
  // One argument gives one line; a URL split at its spaces would give several.
  EXPECT_EQ(*opener.opened(), url + "\n");
  EXPECT_FALSE(result->isSettled());
  session->cancel();
}

TEST(BrowserWebAuthenticatorTest, AnOpenerThatCannotStartFailsTheStart) {
  auto authenticator = BrowserWebAuthenticator::create("/nonexistent/opener");
  auto result = std::make_shared<OneShot<Outcome>>();
  auto session = authenticator->makeSession("https://id.example/", "com.example.app", into(result));
  EXPECT_FALSE(session->start());
  // The session object is still alive here, so the refusal comes from its removal after the failed
  // start.
  EXPECT_FALSE(authenticator->handOff("com.example.app:/done"));
}

TEST(BrowserWebAuthenticatorTest, OnlyACallbackOfTheSessionsSchemeCompletesIt) {
  RecordingOpener opener;
  auto authenticator = BrowserWebAuthenticator::create(opener.path());
  auto result = std::make_shared<OneShot<Outcome>>();
  auto session = authenticator->makeSession("https://id.example/", "com.Example.app", into(result));
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(eventually([&] { return opener.opened().has_value(); }));

  // com.example.app2 and com.example show that the whole scheme must be equal, not just a prefix;
  // the third and the last text have no scheme at all.
  for (const char* other :
       {"https://evil.example/?code=1", "com.example.app2:/x", "not a url", "com.example:/x", ""}) {
    EXPECT_FALSE(authenticator->handOff(other)) << other;
  }
  EXPECT_FALSE(result->isSettled());
  EXPECT_TRUE(authenticator->handOff("COM.example.APP:/oauth2redirect?code=c&state=s"));
  const Outcome outcome = result->wait();
  // The scheme is compared without regard to case, but the URL arrives as it was handed in.
  EXPECT_EQ(outcome.url, "COM.example.APP:/oauth2redirect?code=c&state=s");
  // Completed once: a second hand-off finds nobody waiting, a cancel changes nothing.
  EXPECT_FALSE(authenticator->handOff("com.example.app:/again"));
  session->cancel();
}

TEST(BrowserWebAuthenticatorTest, CancellingCompletesWithCanceledLoginOnce) {
  RecordingOpener opener;
  auto authenticator = BrowserWebAuthenticator::create(opener.path());
  auto result = std::make_shared<OneShot<Outcome>>();
  auto session = authenticator->makeSession("https://id.example/", "com.example.app", into(result));
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(eventually([&] { return opener.opened().has_value(); }));
  session->cancel();
  session->cancel();
  const Outcome outcome = result->wait();
  EXPECT_FALSE(outcome.url);
  EXPECT_EQ(outcome.code, WebAuthenticationSessionError::canceledLogin);
  // The cancel took the session off the waiting list.
  EXPECT_FALSE(authenticator->handOff("com.example.app:/late"));
}

TEST(WebAuthenticationSessionTest, SchemeOf) {
  // The refused texts start with a digit, start with the colon, have no colon or hold a space.
  const std::pair<const char*, const char*> cases[] = {
      {"com.googleusercontent.apps.123-abc:/oauth2redirect?code=1",
       "com.googleusercontent.apps.123-abc"},
      {"HTTPS://x", "https"},
      {"a+b-c.d:", "a+b-c.d"},
      {"1abc:/x", ""},
      {":/x", ""},
      {"no-colon", ""},
      {"sp ace:/x", ""},
  };
  for (const auto& [url, scheme] : cases) EXPECT_EQ(schemeOf(url), scheme) << url;
}

}  // namespace
}  // namespace tw::platform
