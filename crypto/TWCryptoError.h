#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/Error.h"

namespace tw {

// The error of every operation of the cryptography library (and of the transfer queue for a
// file that changed while it was read). Equal when the case and the payload are equal; `what()`
// is the user-facing description.
//
// None of these is worth retrying as it stands except `fileChangedDuringRead`, where the caller
// may read the file again.
class TWCryptoError : public Error {
 public:
  enum class Case {
    unsupportedVersion,  // payload: version()
    invalidKeyLength,    // payload: length()
    argon2,              // payload: argon2Code(), argon2Message()
    hashMismatch,        // payload: expected(), actual()
    malformedSealed,
    authenticationFailed,
    invalidRecoveryCode,
    invalidEncoding,
    invalidFragment,
    invalidMeta,
    sizeMismatch,
    fileChangedDuringRead,
    invalidChunkIndex,
    invalidPublicKey,
    invalidPassword,
    quickSendTooLarge,
  };

  static TWCryptoError unsupportedVersion(std::uint8_t version);
  static TWCryptoError invalidKeyLength(std::int64_t length);
  static TWCryptoError argon2(std::int32_t code, std::string message);
  static TWCryptoError hashMismatch(std::string expected, std::string actual);
  static TWCryptoError malformedSealed() { return TWCryptoError(Case::malformedSealed); }
  static TWCryptoError authenticationFailed() { return TWCryptoError(Case::authenticationFailed); }
  static TWCryptoError invalidRecoveryCode() { return TWCryptoError(Case::invalidRecoveryCode); }
  static TWCryptoError invalidEncoding() { return TWCryptoError(Case::invalidEncoding); }
  static TWCryptoError invalidFragment() { return TWCryptoError(Case::invalidFragment); }
  static TWCryptoError invalidMeta() { return TWCryptoError(Case::invalidMeta); }
  static TWCryptoError sizeMismatch() { return TWCryptoError(Case::sizeMismatch); }
  static TWCryptoError fileChangedDuringRead() {
    return TWCryptoError(Case::fileChangedDuringRead);
  }
  static TWCryptoError invalidChunkIndex() { return TWCryptoError(Case::invalidChunkIndex); }
  static TWCryptoError invalidPublicKey() { return TWCryptoError(Case::invalidPublicKey); }
  static TWCryptoError invalidPassword() { return TWCryptoError(Case::invalidPassword); }
  static TWCryptoError quickSendTooLarge() { return TWCryptoError(Case::quickSendTooLarge); }

  Case errorCase() const { return case_; }
  std::uint8_t version() const { return version_; }
  std::int64_t length() const { return length_; }
  std::int32_t argon2Code() const { return argon2Code_; }
  const std::string& argon2Message() const { return text1_; }
  const std::string& expected() const { return text1_; }
  const std::string& actual() const { return text2_; }

  bool operator==(const TWCryptoError& other) const {
    return case_ == other.case_ && version_ == other.version_ && length_ == other.length_ &&
           argon2Code_ == other.argon2Code_ && text1_ == other.text1_ && text2_ == other.text2_;
  }

 private:
  explicit TWCryptoError(Case c);
  TWCryptoError(Case c, std::string description);

  Case case_;
  std::uint8_t version_ = 0;
  std::int64_t length_ = 0;
  std::int32_t argon2Code_ = 0;
  std::string text1_;
  std::string text2_;
};

// A failure inside OpenSSL itself (out of memory, a missing algorithm, the system random source
// failing), carrying OpenSSL's own error text. Not a property of the input: callers treat it as
// a broken environment, never as bad data.
class OpenSSLError : public Error {
 public:
  explicit OpenSSLError(const std::string& operation);
};

}  // namespace tw
