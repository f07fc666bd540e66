/*
 * Gives every error its domain, code and message: the two factories fix the domain and pass a
 * typed code on to the constructor, which settles the text of `what()`.
 */
#include "platform/fileprovider/FileProviderError.h"

#include <utility>

namespace tw::platform {

// The base class is built before the members, so the message is made while `domain` and the
// description still hold their values; the moves come after. Code -1005 without a description
// gives "NSFileProviderErrorDomain error -1005".
FileProviderError::FileProviderError(std::string domain, int code,
                                     std::optional<std::string> localizedDescription)
    : Error(localizedDescription ? *localizedDescription
                                 : domain + " error " + std::to_string(code)),
      domain_(std::move(domain)),
      code_(code),
      localizedDescription_(std::move(localizedDescription)) {}

FileProviderError FileProviderError::fileProvider(Code code,
                                                  std::optional<std::string> localizedDescription) {
  return FileProviderError(std::string(fileProviderDomain), code, std::move(localizedDescription));
}

FileProviderError FileProviderError::cocoa(CocoaCode code,
                                           std::optional<std::string> localizedDescription) {
  return FileProviderError(std::string(cocoaDomain), code, std::move(localizedDescription));
}

bool FileProviderError::operator==(const FileProviderError& other) const {
  return domain_ == other.domain_ && code_ == other.code_ &&
         localizedDescription_ == other.localizedDescription_;
}

}  // namespace tw::platform
