/*
 * Turns Quick Send payloads into JSON bytes and back, and decides which texts count as links that
 * may be opened. Outgoing text passes through fromText, which picks link or text, and then encode;
 * decode rebuilds the payload from received bytes and throws invalidMeta at the first member that
 * does not fit. Decoding does not apply the link rules, so a decoded url still has to pass
 * isOpenableQuickSendLink before it is opened.
 */
#include "crypto/QuickSendPayload.h"

#include <cmath>

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "crypto/MetaJSON.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

// 9007199254740991, the largest integer up to which a double holds every whole number exactly.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// Only `text` is folded, so `prefix` must already be in lower case. Folding covers A to Z alone
// and does not depend on the locale.
bool asciiStartsWithCaseless(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Takes in the space and the C0 controls (up to 0x20), DEL and the C1 controls (0x7F to 0x9F), and
// the marks, embeddings, overrides and isolates that can reorder text on screen, so that a link
// would read differently from where it leads.
bool forbiddenInLink(char32_t c) {
  return c <= 0x20 || c == U'\\' || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Works on single bytes, so any part of a multi-byte UTF-8 character fails. Leaving out "@" and
// "[" also rules out user names before the host and IPv6 literals.
bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A JSON number that is a whole number within ±(2^53 - 1), the range in which every client
// reads integers exactly.
std::optional<std::int64_t> safeWholeNumber(const JSON& value) {
  // Comes first because is_number_integer() holds for unsigned values too, and one above 2^63 - 1
  // would turn negative when read as signed.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(kMaxSafeInteger)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= -kMaxSafeInteger && i <= kMaxSafeInteger) return i;
    return std::nullopt;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 1.0 passes as 1 and 1.5 does not. The range is tested before the cast, which is undefined
    // for a double that does not fit.
    if (std::isfinite(d) && std::trunc(d) == d &&
        std::fabs(d) <= static_cast<double>(kMaxSafeInteger))
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The reference points into `object` and is good only while that object lives unchanged.
const JSON& member(const JSON& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw TWCryptoError::invalidMeta();
  return *it;
}

std::string stringMember(const JSON& object, const char* key) {
  const JSON& value = member(object, key);
  if (!value.is_string()) throw TWCryptoError::invalidMeta();
  return value.get<std::string>();
}

// Checks the shape alone: 36 characters, hyphens at 8, 13, 18 and 23, lower-case hex elsewhere.
// The version and variant digits are not examined.
bool isLowerCaseUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

QuickSendPayload QuickSendPayload::fromText(std::string_view text, std::string sentAt) {
  std::string trimmed = Text::trimmingWhitespace(text);
  // Trimming reads bytes that are not UTF-8 as U+FFFD, which would make a link of them.
  if (Text::isValidUTF8(text) && isOpenableQuickSendLink(trimmed))
    return QuickSendPayload{std::move(sentAt), LinkContent{std::move(trimmed)}};
  return QuickSendPayload{std::move(sentAt), TextContent{std::string(text)}};
}

bool isOpenableQuickSendLink(std::string_view text) {
  // Bytes that are not UTF-8 would be read as U+FFFD, which passes every rule below, and the
  // link opened would not be the text the sender saw.
  if (!Text::isValidUTF8(text)) return false;
  const std::u32string points = Text::codePoints(text);
  std::size_t utf16Units = 0;
  // Code points above U+FFFF take a surrogate pair in UTF-16, so 512 emoji count as 1024 units.
  for (char32_t c : points) utf16Units += c > 0xFFFF ? 2 : 1;
  if (utf16Units > 2048) return false;
  for (char32_t c : points) {
    if (forbiddenInLink(c)) return false;
  }
  std::string_view rest;
  if (asciiStartsWithCaseless(text, "https://")) {
    rest = text.substr(8);
  } else if (asciiStartsWithCaseless(text, "http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  // Without any of the three characters, find_first_of returns npos and the authority is all of
  // `rest`. "example.com:80/x" gives "example.com:80", then the host "example.com" and the port
  // "80".
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The first colon splits, so in "example.com:80:80" the port is "80:80": short enough, but
  // refused for its colon.
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!isHostCharacter(c)) return false;
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

Bytes QuickSendJSON::encode(const QuickSendPayload& payload) {
  JSON object = JSON::object();
  object["v"] = 1;
  // Each branch sets sentAt itself, because it has to be inserted after kind and before the
  // content's own members to give the documented order.
  std::visit(
      [&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, QuickSendPayload::TextContent>) {
          object["kind"] = "text";
          object["sentAt"] = payload.sentAt;
          object["text"] = content.text;
        } else if constexpr (std::is_same_v<T, QuickSendPayload::LinkContent>) {
          object["kind"] = "link";
          object["sentAt"] = payload.sentAt;
          object["url"] = content.url;
        } else {
          // Handles FileContent; a new alternative in the variant would also land here and needs a
          // branch of its own.
          object["kind"] = "file";
          object["sentAt"] = payload.sentAt;
          object["fileId"] = content.fileId;
          // "e" followed by U+0301 is written as U+00E9, so a name that was not in NFC decodes to
          // different bytes than the payload had.
          object["name"] = Text::nfc(content.name);
          object["mime"] = content.mime;
          object["size"] = content.size;
        }
      },
      payload.content);
  const std::string text = MetaJSON::canonicalText(object);
  return Bytes(text.begin(), text.end());
}

QuickSendPayload QuickSendJSON::decode(ByteView json) {
  // The view carries its length, so a NUL byte inside the input does not cut it short and whatever
  // follows reaches the parser.
  const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  JSON object;
  try {
    object = TWJSON::parse(text);
  } catch (const JSONDecodingError&) {
    throw TWCryptoError::invalidMeta();
  }
  if (!object.is_object()) throw TWCryptoError::invalidMeta();
  // An empty optional never equals 1, so a missing whole number ("1", true, 1.5) fails in the same
  // comparison as a wrong version.
  if (safeWholeNumber(member(object, "v")) != 1) throw TWCryptoError::invalidMeta();
  QuickSendPayload payload;
  payload.sentAt = stringMember(object, "sentAt");
  const std::string kind = stringMember(object, "kind");
  if (kind == "text") {
    payload.content = QuickSendPayload::TextContent{stringMember(object, "text")};
  } else if (kind == "link") {
    payload.content = QuickSendPayload::LinkContent{stringMember(object, "url")};
  } else if (kind == "file") {
    QuickSendPayload::FileContent file;
    file.fileId = stringMember(object, "fileId");
    if (!isLowerCaseUUID(file.fileId)) throw TWCryptoError::invalidMeta();
    file.name = stringMember(object, "name");
    file.mime = stringMember(object, "mime");
    const auto size = safeWholeNumber(member(object, "size"));
    // Zero is allowed: an empty file can be sent.
    if (!size || *size < 0) throw TWCryptoError::invalidMeta();
    file.size = *size;
    payload.content = std::move(file);
  } else {
    throw TWCryptoError::invalidMeta();
  }
  return payload;
}

}  // namespace tw
