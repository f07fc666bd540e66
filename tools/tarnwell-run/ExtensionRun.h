#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "core/foundation/URL.h"
#include "core/keychain/KeychainStore.h"

namespace tw::run {

// What the run checks through the File Provider extension program.
struct ExtensionCheck {
  std::filesystem::path program;   // TarnwellMacFileProvider
  std::filesystem::path work;      // the run's work directory, with its container
  URL base;                        // the server's API base
  std::string fileId;              // the uploaded file, which the root must list
  std::filesystem::path expected;  // its contents
  // Byte-for-byte comparison of two files, stoppable.
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> sameContent;
};

// Registers the drive's domain in the run's container, copies the signed-in session from
// `session` to the user's keychain under an access group of this run only (removed again before
// it returns), starts the program for the domain through the host side of the channel, lists
// the root through it (the file must be listed) and fetches the file through it, which must equal
// `expected`. `step` is called as each part starts. Throws std::runtime_error with what failed;
// CancellationError when `stop` is requested.
void checkThroughExtension(const ExtensionCheck& check, const KeychainStore& session,
                           const std::function<void(const std::string&, const std::string&)>& step,
                           std::stop_token stop);

}  // namespace tw::run
