#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Error.h"

namespace tw::platform {

// An error as the File Provider system understands it: a domain, a code and an optional
// localized description (the text shown to the user). `what()` is that description, or
// "<domain> error <code>" without one. Equality compares all three.
class FileProviderError : public Error {
 public:
  static constexpr std::string_view fileProviderDomain = "NSFileProviderErrorDomain";
  static constexpr std::string_view cocoaDomain = "NSCocoaErrorDomain";

  // Codes of `fileProviderDomain`.
  enum Code : int {
    notAuthenticated = -1000,
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    insufficientQuota = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    directoryNotEmpty = -1007,
    providerNotFound = -2001,
    cannotSynchronize = -2005,
    excludedFromSync = -2010,
  };

  // Codes of `cocoaDomain`.
  enum CocoaCode : int {
    fileReadUnknown = 256,
    fileWriteUnknown = 512,
    userCancelled = 3072,
  };

  FileProviderError(std::string domain, int code, std::optional<std::string> localizedDescription);

  static FileProviderError fileProvider(Code code,
                                        std::optional<std::string> localizedDescription = {});
  static FileProviderError cocoa(CocoaCode code,
                                 std::optional<std::string> localizedDescription = {});

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  const std::optional<std::string>& localizedDescription() const { return localizedDescription_; }

  bool operator==(const FileProviderError& other) const;

 private:
  std::string domain_;
  int code_;
  std::optional<std::string> localizedDescription_;
};

}  // namespace tw::platform
