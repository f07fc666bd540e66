#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/CryptoBytes.h"

namespace tw {

// What one Quick Send row carries between the user's devices, sealed by
// MasterKey::sealQuickSend: a text, a link, or a reference to a file already uploaded.
struct QuickSendPayload {
  struct TextContent {
    std::string text;
    bool operator==(const TextContent&) const = default;
  };
  struct LinkContent {
    std::string url;
    bool operator==(const LinkContent&) const = default;
  };
  struct FileContent {
    std::string fileId;  // lower-case UUID text
    std::string name;
    std::string mime;
    std::int64_t size = 0;
    bool operator==(const FileContent&) const = default;
  };
  using Content = std::variant<TextContent, LinkContent, FileContent>;

  std::string sentAt;  // ISO-8601 text as the sender wrote it; neither checked nor parsed
  Content content;

  bool operator==(const QuickSendPayload&) const = default;

  // A link when the text, trimmed of white space and line breaks, passes
  // isOpenableQuickSendLink (the trimmed text); otherwise the text exactly as given.
  static QuickSendPayload fromText(std::string_view text, std::string sentAt);
};

// Whether a received link may be opened: valid UTF-8; at most 2048 UTF-16 units; no blank,
// control, backslash or bidi-control character anywhere; an http or https scheme (any case); a
// non-empty host of ASCII letters, digits, "-", "." and "_" only; an optional port of 1 to 5
// digits. Path, query and fragment are not examined further.
bool isOpenableQuickSendLink(std::string_view text);

// The payload's JSON text: {"v":1,"kind":..,"sentAt":..,<content members>} in this order, no
// blanks, strings written like the canonical metadata JSON, the file name in NFC.
namespace QuickSendJSON {
Bytes encode(const QuickSendPayload& payload);
// Strict: every failure is TWCryptoError::invalidMeta. Unknown keys are ignored.
QuickSendPayload decode(ByteView json);
}  // namespace QuickSendJSON

}  // namespace tw
