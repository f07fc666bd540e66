/*
 * Checks the naming rules with tables of inputs and expected results, including the byte limits
 * where a name has to be cut. The conflict-copy tests share a fixture because their dates depend
 * on the process-wide time zone: it saves the zone before each test and restores it afterwards,
 * and a test must choose its own zone before it makes a name.
 */
#include "core/foundation/Naming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {
namespace {

TEST(NamingTest, Sanitized) {
  // The literals are split after the slash character because a hex escape would swallow a
  // following "b" or "e" as another digit. Inputs with a NUL pass their length explicitly, since
  // construction from a plain literal would stop at it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b",
       "a\xE2\x88\x95"
       "b"},
      {"../../etc/passwd",
       "..\xE2\x88\x95..\xE2\x88\x95"
       "etc\xE2\x88\x95passwd"},
      {"   ", "Untitled"},
      {"", "Untitled"},
      {" \n\tReport  1.pdf \r\n", "Report  1.pdf"},
      {"line\nbreak", "line\nbreak"},
      {".", "Untitled"},
      {" .. ", "Untitled"},
      {"...", "..."},
      {std::string("a\0b", 3), "ab"},
      {std::string("\0", 1), "Untitled"},
      {std::string(".\0.", 3), "Untitled"},
      {"\xE2\x80\x83name\xC2\xA0", "name"},  // em space, no-break space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Naming::sanitized(in), out) << in;
}

TEST(NamingTest, Split) {
  // The two long extensions sit on either side of the limit of 16 characters. The accented ones
  // show that the count is in characters, not bytes, and "name." fails because a lone dot has
  // length 1.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Report.pdf", "Report", ".pdf"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".bashrc", ".bashrc", ""},
      {"name.", "name.", ""},
      {"noext", "noext", ""},
      {"a.b", "a", ".b"},
      {"x.0123456789abcde", "x", ".0123456789abcde"},    // 16 characters with the dot
      {"x.0123456789abcdef", "x.0123456789abcdef", ""},  // 17
      {"Notes.my draft", "Notes.my draft", ""},
      {"photo.h\xC3\xA9ic", "photo", ".h\xC3\xA9ic"},
      {"a.e\xCC\x81", "a", ".e\xCC\x81"},  // e + combining acute: one character
      {"a\xCC\x81.", "a\xCC\x81.", ""},
      {"", "", ""},
  };
  for (const auto& [name, stem, ext] : cases)
    EXPECT_EQ(Naming::split(name), (Naming::SplitName{stem, ext})) << name;
  // A dot followed by a combining mark is not a dot.
  EXPECT_EQ(Naming::split("a.\xCC\x81pdf").ext, "");
}

TEST(NamingTest, Numbered) {
  EXPECT_EQ(Naming::numbered("Report.pdf", 0), "Report.pdf");
  EXPECT_EQ(Naming::numbered("Report.pdf", 1), "Report.pdf");
  EXPECT_EQ(Naming::numbered("Report.pdf", 2), "Report (2).pdf");
  EXPECT_EQ(Naming::numbered("Report", 12), "Report (12)");
  // The leading dot does not start an extension, so the whole name is the stem and the number goes
  // at the end.
  EXPECT_EQ(Naming::numbered(".env", 3), ".env (3)");
  EXPECT_EQ(Naming::numbered("x", std::numeric_limits<std::int64_t>::max()),
            "x (9223372036854775807)");
}

// `unit` repeated `count` times.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}

TEST(NamingTest, NumberedNamesFitAFolderEntry) {
  const std::string acute = "\xC3\xA9";      // é, 2 bytes
  const std::string combined = "e\xCC\x81";  // e + combining acute, one character
  // Characters of 241 and 261 bytes: a letter with many combining marks.
  const std::string heavy = "a" + repeated("\xCC\x81", 120);
  const std::string heavier = "a" + repeated("\xCC\x81", 130);
  struct Case {
    std::string name;
    std::int64_t n;
    std::string expected;
  };
  // " (2)" and ".txt" take 8 of the 255 bytes, which leaves 247 for the stem, or 82 characters of
  // three bytes. The heavy letter counts as one character, so split accepts it as an extension:
  // with its dot it has 242 bytes, and the stem keeps 255 - 242 - 4 = 9. The heavier extension has
  // 262 bytes and is joined to the stem; the cut then falls after the dot, because the letter does
  // not fit in the 251 bytes left.
  const std::vector<Case> cases = {
      {repeated("x", 250) + ".txt", 2, repeated("x", 247) + " (2).txt"},
      {repeated("x", 247) + ".txt", 2, repeated("x", 247) + " (2).txt"},  // just fits
      // Never inside a character: 123 of them (246 bytes) and the cut before the 124th.
      {repeated(acute, 130) + ".txt", 2, repeated(acute, 123) + " (2).txt"},
      {repeated(combined, 100) + ".txt", 2, repeated(combined, 82) + " (2).txt"},
      {repeated("y", 300), 12, repeated("y", 250) + " (12)"},
      {repeated("z", 300) + ".0123456789abcde", 3, repeated("z", 235) + " (3).0123456789abcde"},
      // A long extension leaves the stem little room; one that leaves it none is cut with it,
      // and the number stays.
      {repeated("s", 20) + "." + heavy, 2, repeated("s", 9) + " (2)." + heavy},
      {repeated("s", 20) + "." + heavier, 2, repeated("s", 20) + ". (2)"},
  };
  for (const auto& [name, n, expected] : cases) {
    const std::string numbered = Naming::numbered(name, n);
    EXPECT_EQ(numbered, expected) << name;
    EXPECT_LE(numbered.size(), Naming::kMaxNameBytes) << name;
  }
}

TEST(NamingTest, Ignored) {
  // Near misses stand beside the matches: the trash prefix needs at least one digit and nothing
  // else after it, "Icon" lacks the carriage return, and "a.tmp.pdf" has the suffix in the wrong
  // place.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".DS_Store", true},
      {"Icon\r", true},
      {"Icon", false},
      {".localized", true},
      {".Trash", true},
      {".Trash-1000", true},
      {".Trash-0", true},
      {".Trash-x", false},
      {".Trash-", false},
      {".Trash-10a", false},
      {".trash-1000", false},
      {".TemporaryItems", true},
      {".fseventsd", true},
      {"._Report.pdf", true},
      {".tarnwell-partial", true},
      {"~$Budget.xlsx", true},
      {"file.swp", true},
      {"file.tmp", true},
      {"file.TMP", false},
      {".ds_store", false},
      {"Report.pdf", false},
      {"a.tmp.pdf", false},
      {"", false},
  };
  for (const auto& [name, ignored] : cases) EXPECT_EQ(Naming::isIgnored(name), ignored) << name;
}

TEST(NamingTest, PathExtension) {
  // In "..x" the last dot is the second character and so starts an extension, while in ".." it is
  // also the final character and gives none. A blank is allowed here, although split refuses it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"archive.tar.gz", "gz"},
      {"Report.PDF", "PDF"},
      {"Scan 1.pdf", "pdf"},
      {"dir.x/file.png", "png"},
      {"/tmp/a.b/c.txt/", "txt"},
      {"a.b c", "b c"},
      {"..x", "x"},
      {".bashrc", std::nullopt},
      {"a.", std::nullopt},
      {"Makefile", std::nullopt},
      {"dir.x/Makefile", std::nullopt},
      {"dir/.profile", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, extension] : cases)
    EXPECT_EQ(Naming::pathExtension(path), extension) << path;
}

TEST(NamingTest, MimeType) {
  // The upper-case name expects the same kind of answer as a lower-case one, so letter case must
  // not matter to the lookup. ".png" has no extension at all, while "data.unknownext" has one
  // without a known type; both end at the fallback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Report.pdf", "application/pdf"},      {"PHOTO.JPG", "image/jpeg"},
      {"notes.md", "text/markdown"},          {"song.mp3", "audio/mpeg"},
      {"dir.x/file.png", "image/png"},        {"archive.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"}, {"name.", "application/octet-stream"},
      {".png", "application/octet-stream"},   {"data.unknownext", "application/octet-stream"},
      {"", "application/octet-stream"},       {"x.app", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(Naming::mimeType(name), type) << name;
}

// Changing TZ affects the whole process, so without the restore a zone chosen here would leak into
// later tests of the same program.
class ConflictCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid after setenv. An
    // unset variable is kept apart from an empty one, so that the teardown can remove it again.
    savedZone_ = zone ? std::optional<std::string>(zone) : std::nullopt;
  }
  void TearDown() override {
    if (savedZone_) {
      ::setenv("TZ", savedZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // The tzset call makes the C library read the new value; localtime_r alone is not required to
  // notice the change.
  static void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  std::optional<std::string> savedZone_;
};

TEST_F(ConflictCopyTest, NameCarriesDeviceAndLocalDate) {
  useZone("UTC0");
  // 2024-03-09T12:00:00Z
  const Date noon{1709985600};
  const auto name = Naming::conflictCopyName("Report.pdf", "Ann's Mac", noon);
  EXPECT_EQ(name, "Report (conflicted copy, Ann's Mac, 2024-03-09).pdf");
  EXPECT_TRUE(Naming::isConflictCopy(name));
  // The closing bracket stands where the marker has a comma, so a similar name typed by hand is
  // not taken for a generated one.
  EXPECT_FALSE(Naming::isConflictCopy("Report (conflicted copy) .pdf"));
  EXPECT_EQ(Naming::conflictCopyName("Makefile", "a/b:c", noon),
            "Makefile (conflicted copy, a-b-c, 2024-03-09)");
}

TEST_F(ConflictCopyTest, NamesFitAFolderEntry) {
  useZone("UTC0");
  const Date noon{1709985600};  // 2024-03-09T12:00:00Z
  const std::string suffix = " (conflicted copy, Desktop, 2024-03-09)";
  const std::string acute = "\xC3\xA9";
  const std::string longDevice = repeated("d", 300);
  struct Case {
    std::string name;
    std::string device;
    std::string expected;
  };
  // The suffix has 19 + 7 + 13 = 39 bytes. With ".txt" the stem keeps 212 bytes, or 106 two-byte
  // characters; without an extension it keeps 216, and with the 16-byte extension 200. In the last
  // case the 37 bytes are the marker, the date part, ".txt" and the stem's single letter.
  const std::vector<Case> cases = {
      {repeated("n", 236) + ".txt", "Desktop",
       repeated("n", 255 - suffix.size() - 4) + suffix + ".txt"},
      {repeated(acute, 120) + ".txt", "Desktop",
       repeated(acute, (255 - suffix.size() - 4) / 2) + suffix + ".txt"},
      {repeated("m", 240), "Desktop", repeated("m", 255 - suffix.size()) + suffix},
      {repeated("k", 240) + ".0123456789abcde", "Desktop",
       repeated("k", 255 - suffix.size() - 16) + suffix + ".0123456789abcde"},
      // A device name that would crowd out the whole stem is cut instead.
      {"a.txt", longDevice, "a (conflicted copy, " + repeated("d", 255 - 37) + ", 2024-03-09).txt"},
  };
  for (const auto& [name, device, expected] : cases) {
    const std::string copy = Naming::conflictCopyName(name, device, noon);
    EXPECT_EQ(copy, expected) << name;
    EXPECT_LE(copy.size(), Naming::kMaxNameBytes) << name;
    EXPECT_TRUE(Naming::isConflictCopy(copy)) << name;
  }
  // A short name keeps its whole stem.
  EXPECT_EQ(Naming::conflictCopyName("plan.txt", "Desktop", noon), "plan" + suffix + ".txt");
}

TEST_F(ConflictCopyTest, DateIsTheDeviceTimeZones) {
  // 2024-03-09T23:30:00Z is already 2024-03-10 fourteen hours east of UTC and still 2024-03-09
  // in UTC and west of it.
  const Date lateEvening{1710027000};
  // Offsets in TZ have the opposite sign to the usual notation: "-14" means fourteen hours ahead
  // of UTC, where it is 13:30 on the next day. "10" means ten hours behind, 13:30 on the same day.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTC0", "2024-03-09"},
      {"<+14>-14", "2024-03-10"},
      {"<-10>10", "2024-03-09"},
  };
  for (const auto& [zone, day] : cases) {
    useZone(zone);
    EXPECT_EQ(Naming::conflictCopyName("n.txt", "d", lateEvening),
              "n (conflicted copy, d, " + day + ").txt")
        << zone;
  }
  useZone("UTC0");
  // The first two are not finite. The third is finite but far below the limit of -1e14 seconds, so
  // it tests the range check separately; all three give the fallback date.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), -1e300}) {
    EXPECT_EQ(Naming::conflictCopyName("n", "d", Date{bad}), "n (conflicted copy, d, 1970-01-01)");
  }
}

}  // namespace
}  // namespace tw
