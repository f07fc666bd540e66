/*
 * Builds the error text for a body that did not decode and checks the URLs that servers send. A
 * URL member is read as a string, passed through isValid and returned unchanged, or reported
 * through the reader as corrupted data. The check first goes over each character, then takes the
 * scheme and the host apart, without locale-dependent functions.
 */
#include "core/wire/WireCoding.h"

#include "core/foundation/TWJSON.h"

namespace tw {

// The base class is initialized first, so the message is put together before the two arguments are
// moved into the members.
WireDecodingError::WireDecodingError(std::string recordName, JSONDecodingError cause)
    : Error(recordName + ": " + cause.description()),
      recordName_(std::move(recordName)),
      cause_(std::move(cause)) {}

namespace {

// ASCII only, whatever the process locale.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Unreserved, reserved and "%" (checked separately): the characters of RFC 3986.
bool isURLCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return kOthers.find(c) != std::string_view::npos;
}

// Folds `a` alone, so `b` must be given in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != b[i]) return false;
  }
  return true;
}

}  // namespace

bool WireURL::isValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isURLCharacter(text[i])) return false;
    if (text[i] == '%' &&
        (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
      return false;
    }
  }
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return false;
  const auto scheme = text.substr(0, separator);
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) return false;
  const auto rest = text.substr(separator + 3);
  // Without a path, query or fragment find_first_of gives npos, and substr then takes the whole
  // rest.
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is cut off up to the last "@": "user@h" leaves "h".
  const auto at = authority.rfind('@');
  const auto hostAndPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !hostAndPort.empty() && hostAndPort.front() != ':';
}

std::string WireURL::decode(const JSONReader& reader) {
  auto text = reader.as<std::string>();
  if (!isValid(text)) {
    reader.fail(JSONDecodingError::Kind::dataCorrupted, "Invalid URL string.");
  }
  return text;
}

}  // namespace tw
