/*
 * Turns scanned link text or typed digits into a PairingInvite, and formats the digits of a
 * waiting request's key. A link is trimmed, parsed as a URL and split into decoded query items,
 * and its code is then checked against the key it carries. Typed input carries no key, so only its
 * form can be checked here.
 */
#include "core/pairing/PairingInvite.h"

#include <map>
#include <vector>

#include "core/foundation/Text.h"
#include "core/foundation/URL.h"
#include "crypto/B64.h"
#include "crypto/PairingCrypto.h"

namespace tw {

namespace {

constexpr std::size_t kCodeLength = 8;
constexpr std::size_t kDigitCount = 16;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; "+" stays itself, as URL components read it. URL::parse has
// already refused malformed escapes; absent all the same when one slips through.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the "%". In "a%2" it is at 1 and 1 + 2 reaches the size 3, so the
    // text is refused; "%2F" passes and gives 2 * 16 + 15 = 47, "/".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The query's items by name, the first occurrence of each kept.
std::optional<std::map<std::string, std::string>> firstQueryItems(std::string_view query) {
  std::map<std::string, std::string> items;
  std::size_t start = 0;
  // `<=` is fine because `substr` accepts a start equal to the size. For "a=1&" the last pass
  // starts at 4, sees an empty item, and moves to 5, which ends the loop.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      const std::size_t equals = item.find('=');
      const auto name = percentDecoded(item.substr(0, equals));
      const auto value = percentDecoded(equals == std::string_view::npos ? std::string_view()
                                                                         : item.substr(equals + 1));
      // One undecodable item refuses the whole query, even if its name is not one the caller
      // needs.
      if (!name || !value) return std::nullopt;
      items.emplace(*name, *value);  // keeps an earlier item of the same name
    }
    start = end + 1;
  }
  return items;
}

}  // namespace

std::optional<PairingInvite> parseScanned(std::string_view text) {
  const auto url = URL::parse(Text::trimmingWhitespace(text));
  if (!url || url->scheme != "tarnwell" || url->host != "pair") return std::nullopt;
  const auto items = firstQueryItems(url->query.value_or(""));
  if (!items) return std::nullopt;
  const auto code = items->find("code");
  const auto pub = items->find("pub");
  if (code == items->end() || pub == items->end()) return std::nullopt;

  Bytes publicKey;
  try {
    const SecretBytes decoded = B64::decodeURL(pub->second);
    publicKey.assign(decoded.begin(), decoded.end());
  } catch (const std::exception&) {
    return std::nullopt;  // not base64url: not a pairing link
  }
  // The length test is needed beside the prefix test: a 7-digit or empty code would also be a
  // prefix.
  if (code->second.size() != kCodeLength || !pairingDigits(publicKey).starts_with(code->second)) {
    return std::nullopt;
  }
  PairingInvite invite;
  // A missing id stays absent, which differs from an id given as empty.
  if (const auto id = items->find("id"); id != items->end()) invite.pairingId = id->second;
  invite.code = code->second;
  invite.publicKey = std::move(publicKey);
  return invite;
}

std::optional<PairingInvite> parseTyped(std::string_view text) {
  std::string digits;
  for (const char32_t c : Text::codePoints(text)) {
    if (Text::isWhitespace(c) || c == U'-') continue;
    // A 17th digit is refused as soon as it is met. The range test also makes the cast to char
    // below lossless.
    if (c < U'0' || c > U'9' || digits.size() == kDigitCount) return std::nullopt;
    digits.push_back(static_cast<char>(c));
  }
  if (digits.size() != kDigitCount) return std::nullopt;
  PairingInvite invite;
  // Must come before the move, which gives up the contents of `digits`.
  invite.code = digits.substr(0, kCodeLength);
  invite.digits = std::move(digits);
  return invite;
}

std::string formattedCode(const PendingPairing& pairing) {
  return PairingInvite::format(pairingDigits(pairing.devicePublicKey));
}

}  // namespace tw
