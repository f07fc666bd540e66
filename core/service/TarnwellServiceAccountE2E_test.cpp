#include <gtest/gtest.h>

#include "core/service/testing/ServiceTestSupport.h"

namespace tw::testing_support {
namespace {

class AccountFlowsE2ETest : public ServiceE2E {};

TEST_F(AccountFlowsE2ETest, SignUpThenSignInOnAnotherIndex) {
  auto first = makeService();
  const std::string email = freshEmail();
  const SignupResult result = signUp(*first, email);
  EXPECT_TRUE(result.credentialsStoredOnDevice());
  EXPECT_EQ(first->currentAuthState(), AuthState::signedIn(result.session));
  first->signOut(true);
  EXPECT_EQ(first->currentAuthState(), AuthState::signedOut());
  const SessionInfo again = first->signIn(email, kPassword, "Test Mac");
  EXPECT_EQ(again.deviceId, result.session.deviceId);
}

}  // namespace
}  // namespace tw::testing_support
