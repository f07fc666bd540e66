#include "Text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdlib>

namespace tw::Text {
namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

const icu::Normalizer2& nfcNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // ICU's NFC data is built into the library; failing to load it means a broken installation.
  if (U_FAILURE(status) || normalizer == nullptr) std::abort();
  return *normalizer;
}

}  // namespace

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto& normalizer = nfcNormalizer();
  const auto source = fromUTF8(text);
  if (normalizer.isNormalized(source, status) && U_SUCCESS(status)) return toUTF8(source);
  status = U_ZERO_ERROR;
  const auto normalized = normalizer.normalize(source, status);
  return U_SUCCESS(status) ? toUTF8(normalized) : toUTF8(source);
}

bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

}  // namespace tw::Text
