/*
 * Builds the error for a failed keychain write, keeping the status as a number and also putting it
 * into the message beside the platform's text for it.
 */
#include "core/keychain/KeychainError.h"

#include <string>

#include "platform/keychain/KeychainItems.h"

namespace tw {
namespace {

std::string describe(std::int32_t status) {
  return "The Keychain could not store your sign-in details (" +
         platform::KeychainStatus::message(status).value_or("unknown error") + ", OSStatus " +
         std::to_string(status) + ").";
}

}  // namespace

KeychainError::KeychainError(std::int32_t status) : Error(describe(status)), status_(status) {}

KeychainError KeychainError::unexpectedStatus(std::int32_t status) { return KeychainError(status); }

}  // namespace tw
