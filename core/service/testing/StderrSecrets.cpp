/*
 * Fails a test when text it noted turns up on standard error. Capturing starts before the marker
 * is logged, and the check looks for that marker first, because finding no secret proves little if
 * debug lines were never written.
 */
#include "core/service/testing/StderrSecrets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "core/foundation/Log.h"

namespace tw::testing_support {
namespace {

constexpr const char* kMarker = "stderr secrets: debug logging is on";
const bool kDebugLogging = ::setenv("TW_LOG_LEVEL", "debug", 1) == 0;

}  // namespace

StderrSecrets::StderrSecrets() {
  ::testing::internal::CaptureStderr();
  Logger("StderrSecrets").debug(kMarker);
}

StderrSecrets::~StderrSecrets() {
  if (capturing_) check();
}

void StderrSecrets::note(const std::string& secret) {
  if (!secret.empty()) secrets_.push_back(secret);
}

void StderrSecrets::check() {
  // Cleared first, so the destructor does not fetch the capture again after an explicit call.
  capturing_ = false;
  const std::string captured = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(captured.find(kMarker), std::string::npos)
      << "debug logging is off (" << kDebugLogging << ")";
  bool leaked = false;
  for (std::size_t i = 0; i < secrets_.size(); ++i) {
    if (captured.find(secrets_[i]) != std::string::npos) {
      ADD_FAILURE() << "secret #" << i << " reached standard error";
      leaked = true;
    }
  }
  if (leaked) std::cout << "--- captured ---\n" << captured << "--- end ---\n";
}

}  // namespace tw::testing_support
