/*
 * Builds each error together with its user-facing text. Cases without a payload take a fixed text
 * from describe, while the four with one compose their text in a factory that then fills in the
 * fields equality compares. OpenSSL failures form a separate type and take their detail from
 * OpenSSL's error queue.
 */
#include "crypto/TWCryptoError.h"

#include <openssl/err.h>

#include "core/foundation/Text.h"

namespace tw {
namespace {

std::string describe(TWCryptoError::Case c) {
  using Case = TWCryptoError::Case;
  switch (c) {
    case Case::malformedSealed:
      return "Malformed sealed box";
    case Case::authenticationFailed:
      return "Decryption failed (wrong key or tampered data)";
    case Case::invalidRecoveryCode:
      return "Invalid recovery code";
    case Case::invalidEncoding:
      return "Invalid encoding";
    case Case::invalidFragment:
      return "Invalid link key fragment";
    case Case::invalidMeta:
      return "Invalid metadata";
    case Case::sizeMismatch:
      return "Size mismatch";
    case Case::fileChangedDuringRead:
      return "File changed while it was being read";
    case Case::invalidChunkIndex:
      return "Invalid chunk index";
    case Case::invalidPublicKey:
      return "Invalid public key";
    case Case::invalidPassword:
      return "A link password and its salt must both be present (and non-empty)";
    case Case::quickSendTooLarge:
      return "Quick Send item is too large";
    // These four do not get here, since their factories hand a finished text to the other
    // constructor. With no default label, a compiler can warn when a new case is added without a
    // text.
    case Case::unsupportedVersion:
    case Case::invalidKeyLength:
    case Case::argon2:
    case Case::hashMismatch:
      break;
  }
  return "";
}

// The first 12 user-perceived characters of a digest text, or all of a shorter one.
std::string prefix12(const std::string& text) {
  const auto characters = Text::graphemes(text);
  if (characters.size() <= 12) return text;
  std::string out;
  for (std::size_t i = 0; i < 12; ++i) out += characters[i];
  return out;
}

}  // namespace

TWCryptoError::TWCryptoError(Case c) : Error(describe(c)), case_(c) {}

TWCryptoError::TWCryptoError(Case c, std::string description)
    : Error(std::move(description)), case_(c) {}

TWCryptoError TWCryptoError::unsupportedVersion(std::uint8_t version) {
  TWCryptoError e(Case::unsupportedVersion,
                  "Unsupported sealed-box version " + std::to_string(version));
  e.version_ = version;
  return e;
}

TWCryptoError TWCryptoError::invalidKeyLength(std::int64_t length) {
  TWCryptoError e(Case::invalidKeyLength, "Invalid key length " + std::to_string(length));
  e.length_ = length;
  return e;
}

TWCryptoError TWCryptoError::argon2(std::int32_t code, std::string message) {
  // The text must be built before the move below takes the contents of message.
  TWCryptoError e(Case::argon2, "Argon2 error " + std::to_string(code) + ": " + message);
  e.argon2Code_ = code;
  e.text1_ = std::move(message);
  return e;
}

TWCryptoError TWCryptoError::hashMismatch(std::string expected, std::string actual) {
  TWCryptoError e(Case::hashMismatch, "Integrity check failed (expected " + prefix12(expected) +
                                          "\u2026, got " + prefix12(actual) + "\u2026)");
  // The payload keeps both digests whole and only the text is cut, so errors whose digests differ
  // after the twelfth character still compare unequal.
  e.text1_ = std::move(expected);
  e.text2_ = std::move(actual);
  return e;
}

namespace {
std::string openSSLDescription(const std::string& operation) {
  std::string text = "Cryptography library failure in " + operation;
  // Takes the oldest queued entry. A code of 0 means the queue is empty, and the text then ends
  // with the operation.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  // Drops the entries left in this thread's queue, so a later failure is not described with
  // leftovers from this one.
  ERR_clear_error();
  return text;
}
}  // namespace

OpenSSLError::OpenSSLError(const std::string& operation) : Error(openSSLDescription(operation)) {}

}  // namespace tw
