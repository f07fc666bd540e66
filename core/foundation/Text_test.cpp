#include "core/foundation/Text.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(TextTest, CanonicalLowerCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Report.PDF", "report.pdf"},
      {"e\xCC\x81", "\xC3\xA9"},                                 // e + U+0301 composes to U+00E9
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final sigma
      {"\xC4\xB0", "i\xCC\x87"},                                 // U+0130: full mapping, i + U+0307
      {"STRASSE", "strasse"},
      {"", ""},
      {"A\u0308BC", "\u00E4bc"},                      // composed, then lower-cased
      {"\xE2\x84\xAB", "\xC3\xA5"},                   // U+212B: NFC U+00C5, lower U+00E5
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83"},       // ΑΣ: no final sigma at the end
      {"\u03A3\u0391\u0301X", "\u03C3\u03ACx"},       // Σ and a decomposed accent
      {"a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81"},  // marks reordered, then composed
      {"\xC3\x89\xFF", "\xC3\xA9\xEF\xBF\xBD"},       // not UTF-8: U+FFFD
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Text::canonicalLower(in), out) << in;

  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  EXPECT_EQ(Text::canonicalLower(ascii), Text::lowercased(Text::nfc(ascii)));
  EXPECT_EQ(Text::canonicalLower("R\xC3\xA9SUM\xC3\x89"), "r\xC3\xA9sum\xC3\xA9");
}

// Well-formed text is normalised and lower-cased straight from UTF-8 unless it holds a capital
// sigma; a capital sigma or an ill-formed byte sends it through UTF-16, one code point at a time.
// Every code point, between neighbours it may compose or interact with, maps the same both ways.
TEST(TextTest, EveryCodePointMapsTheSameOnBothPaths) {
  const std::string sigma = "\xCE\xA3", smallSigma = "\xCF\x83", invalid = "\xFF";
  const std::string replacement = "\xEF\xBF\xBD";
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = "A" + Text::fromCodePoints(std::u32string(1, c)) + "b";
    ASSERT_EQ(Text::lowercased(text) + smallSigma, Text::lowercased(text + sigma))
        << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(replacement + Text::nfc(text), Text::nfc(invalid + text))
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TextTest, WellFormedUTF8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain.txt", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xF4\x8F\xBF\xBF", true},                           // U+10FFFF
      {std::string("a\0b", 3), true},                       // NUL is a character
      {"\xFF.bin", false},                                  // never a UTF-8 byte
      {"\xC3", false},                                      // cut short
      {"\xC3(", false},                                     // bad continuation
      {"\xC0\xAF", false},                                  // overlong "/"
      {"\xE0\x80\xAF", false},                              // overlong "/"
      {"\xED\xA0\x80", false},                              // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                          // past U+10FFFF
      {"\x80", false},                                      // stray continuation
      {"\xE2\x82x", false},                                 // three bytes cut at the third
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(Text::isValidUTF8(text), valid) << text;
}

TEST(TextTest, UpperCase) {
  EXPECT_EQ(Text::uppercased("abc-x7"), "ABC-X7");
  EXPECT_EQ(Text::uppercased("stra\xC3\x9F"
                             "e"),
            "STRASSE");                                                 // full mapping
  EXPECT_EQ(Text::uppercased("\xC4\xB1i"), "II");                       // no Turkish rules in root
  EXPECT_EQ(Text::uppercased("\xEF\xAC\x86x\xFF"), "STX\xEF\xBF\xBD");  // U+FB06, invalid
}

TEST(TextTest, UpperCaseOneCodePointAtATime) {
  const std::vector<std::pair<std::string, std::u32string>> cases = {
      {"ab-7", U"AB-7"},
      {"\xC3\x9F", U"SS"},                                // U+00DF
      {"\xC4\xB1", U"I"},                                 // U+0131
      {"\xEF\xAC\x80", U"FF"},                            // U+FB00
      {"\xCE\x90", U"\u0399\u0308\u0301"},                // U+0390: three code points
      {"\xC3\xA9\xF0\x9D\x90\x80", U"\u00C9\U0001D400"},  // beyond the BMP, unmapped
      {"a\xFF", U"A\uFFFD"},
      {"", U""},
  };
  for (const auto& [text, expected] : cases) {
    std::u32string visited;
    Text::forEachUppercasedCodePoint(text, [&](char32_t c) { visited += c; });
    EXPECT_EQ(visited, expected) << text;
  }
}

TEST(TextTest, GraphemesWhitespaceAndCodePoints) {
  EXPECT_EQ(Text::graphemeCount("e\xCC\x81x"), 2u);
  EXPECT_EQ(Text::graphemeCount("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"), 1u);  // ZWJ pair
  EXPECT_EQ(Text::graphemes("ab"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Text::isWhitespace(U'\u3000'));
  EXPECT_FALSE(Text::isWhitespace(U'\u200B'));
  EXPECT_EQ(Text::trimmingWhitespace("\u00A0 a b\n\u3000"), "a b");
  EXPECT_EQ(Text::fromCodePoints(Text::codePoints("h\xC3\xA9!")), "h\xC3\xA9!");
  // Invalid UTF-8 reads as U+FFFD.
  EXPECT_EQ(Text::codePoints("\xFF"), std::u32string(1, U'\uFFFD'));
}

TEST(TextTest, TruncatedCutsBeforeACodePointAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::string expected;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::vector<Case> cases = {
      {"short", 5, "short"},
      {"", 0, ""},
      {"abcdef", 5, "ab" + ellipsis},
      {"abcdef", 3, ellipsis},
      {"abcdef", 2, ""},
      // "é" is two bytes: the cut falls inside it and moves before it.
      {"a\xC3\xA9zzz", 5, "a" + ellipsis},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6, "\xC3\xA9" + ellipsis},
      // Bytes that are not UTF-8 are cut like any other.
      {"\xFF\xFF\xFF\xFF\xFF", 4, "\xFF" + ellipsis},
  };
  for (const auto& c : cases) {
    const std::string cut = Text::truncated(c.text, c.maxBytes);
    EXPECT_EQ(cut, c.expected) << c.text << " " << c.maxBytes;
    EXPECT_LE(cut.size(), std::max(c.maxBytes, c.text.size() <= c.maxBytes ? c.text.size() : 0));
  }
}

}  // namespace
}  // namespace tw
