#include "core/foundation/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tw::Text {
namespace {

icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(piece(text));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// U+03A3 in UTF-8; in well-formed text these bytes are never part of another code point.
constexpr std::string_view kCapitalSigma = "\xCE\xA3";

const icu::Normalizer2& nfcNormalizer() {
  // Looked up once: the scan of a sync root normalises every name below it.
  static const icu::Normalizer2& instance = []() -> const icu::Normalizer2& {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // ICU's NFC data is built into the library; failing to load it means a broken installation.
    if (U_FAILURE(status) || normalizer == nullptr) std::abort();
    return *normalizer;
  }();
  return instance;
}

// Whether text already checked to be well-formed UTF-8 is in NFC.
bool isWellFormedNFC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  return nfcNormalizer().isNormalizedUTF8(piece(text), status) && U_SUCCESS(status);
}

// The NFC form of well-formed UTF-8, made without the trip through UTF-16.
std::string wellFormedNFC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  nfcNormalizer().normalizeUTF8(0, piece(text), sink, nullptr, status);
  return U_SUCCESS(status) ? out : std::string(text);
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto& normalizer = nfcNormalizer();
  // Only the UTF-16 conversion guarantees that an ill-formed sequence reads as U+FFFD.
  if (isValidUTF8(text)) return isWellFormedNFC(text) ? std::string(text) : wellFormedNFC(text);
  const auto source = fromUTF8(text);
  if (normalizer.isNormalized(source, status) && U_SUCCESS(status)) return toUTF8(source);
  status = U_ZERO_ERROR;
  const auto normalized = normalizer.normalize(source, status);
  return U_SUCCESS(status) ? toUTF8(normalized) : toUTF8(source);
}

bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

std::string lowercased(std::string_view text) {
  // In the root locale the capital sigma is the one letter whose lower case depends on its
  // neighbours (the final form). Without one, ICU's mapping of the whole text is the mapping of
  // each code point, made straight on the UTF-8 bytes.
  if (isValidUTF8(text) && text.find(kCapitalSigma) == std::string_view::npos) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, piece(text), sink, nullptr, status);
    if (U_SUCCESS(status)) return out;
  }
  const auto source = fromUTF8(text);
  const icu::Locale& root = icu::Locale::getRoot();
  icu::UnicodeString out;
  // One code point at a time, so that no mapping depends on its neighbours.
  for (int32_t i = 0; i < source.length();) {
    const UChar32 c = source.char32At(i);
    icu::UnicodeString single(c);
    out.append(single.toLower(root));
    i += U16_LENGTH(c);
  }
  return toUTF8(out);
}

std::string uppercased(std::string_view text) {
  icu::UnicodeString out;
  forEachUppercasedCodePoint(text, [&](char32_t c) { out.append(static_cast<UChar32>(c)); });
  return toUTF8(out);
}

void forEachUppercasedCodePoint(std::string_view text, const std::function<void(char32_t)>& visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    // The root locale's mapping has no context rules, so one code point at a time gives the
    // mapping of the whole text. It is at most three code points: ICU writes into these stack
    // buffers and allocates nothing.
    UChar single[U16_MAX_LENGTH];
    int32_t singleLength = 0;
    U16_APPEND_UNSAFE(single, singleLength, c);
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t upperLength = u_strToUpper(upper, 8, single, singleLength, "", &status);
    if (U_FAILURE(status)) {
      visit(static_cast<char32_t>(c));
      continue;
    }
    for (int32_t j = 0; j < upperLength;) {
      UChar32 mapped;
      U16_NEXT(upper, j, upperLength, mapped);
      visit(static_cast<char32_t>(mapped));
    }
  }
}

std::string canonicalLower(std::string_view text) {
  // ASCII is in NFC already and lower-cases letter by letter; most names are ASCII, and a sync
  // pass keys every name under its root, so they skip ICU.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!isValidUTF8(text)) return lowercased(nfc(text));
  // Most other names are in NFC too: they are lower-cased without a copy in between.
  if (isWellFormedNFC(text)) return lowercased(text);
  return lowercased(wellFormedNFC(text));
}

std::vector<std::string> graphemes(std::string_view text) {
  const auto source = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) std::abort();
  it->setText(source);
  std::vector<std::string> out;
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(toUTF8(icu::UnicodeString(source, start, end - start)));
  }
  return out;
}

std::size_t graphemeCount(std::string_view text) { return graphemes(text).size(); }

bool isWhitespace(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)); }

std::u32string codePoints(std::string_view text) {
  const auto source = fromUTF8(text);
  std::u32string out;
  for (int32_t i = 0; i < source.length();) {
    const UChar32 c = source.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::string fromCodePoints(std::u32string_view codePoints) {
  icu::UnicodeString out;
  for (char32_t c : codePoints) out.append(static_cast<UChar32>(c));
  return toUTF8(out);
}

std::string_view head(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string truncated(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (maxBytes < kEllipsis.size()) return std::string();
  return std::string(head(text, maxBytes - kEllipsis.size())).append(kEllipsis);
}

std::string trimmingWhitespace(std::string_view text) {
  const auto points = codePoints(text);
  std::size_t begin = 0, end = points.size();
  while (begin < end && isWhitespace(points[begin])) ++begin;
  while (end > begin && isWhitespace(points[end - 1])) --end;
  return fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

}  // namespace tw::Text
