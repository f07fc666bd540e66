/*
 * Checks the text of the quarantine value and its effect on real files. The value cases are pure
 * and run anywhere, while the fixture's tests need a file system with user attributes and are
 * skipped elsewhere. Those write through Quarantine::mark and read back with getxattr directly, so
 * the result is judged by what the disk holds.
 */
#include "core/sharing/Quarantine.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <optional>

#include "core/foundation/testing/ScratchDirectory.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The attribute's bytes, or none when the file has no such attribute.
std::optional<std::string> quarantineOf(const fs::path& file) {
  const std::string name(Quarantine::attributeName);
  char buffer[256];
  const ssize_t n = ::getxattr(file.c_str(), name.c_str(), buffer, sizeof buffer);
  // Every failure reads as none, including a value longer than the buffer (ERANGE).
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file_) << "received";
    if (::setxattr(file_.c_str(), "user.tarnwell-probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
      GTEST_SKIP() << "the file system of " << scratch_.path() << " has no user attributes";
    }
  }

  testing_support::ScratchDirectory scratch_{"quarantine"};
  // Initialised from scratch_, which must therefore stay declared above it.
  const fs::path file_ = scratch_.path() / "received.pdf";
  ManualClock clock_{Date{1'700'000'000}};
};

// Fractions are dropped, times before 1970 clamp to zero, and 2^32 seconds grows to nine digits
// instead of wrapping.
TEST(QuarantineValueTest, FormatsTheTimeAsEightHexDigitsAtLeast) {
  const struct {
    double seconds;
    std::string value;
  } cases[] = {
      {1'700'000'000, "0081;6553f100;Tarnwell;"},
      {1'700'000'000.9, "0081;6553f100;Tarnwell;"},
      {255, "0081;000000ff;Tarnwell;"},
      {0, "0081;00000000;Tarnwell;"},
      {-5, "0081;00000000;Tarnwell;"},
      {4'294'967'296, "0081;100000000;Tarnwell;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quarantine::value(Date{c.seconds}), c.value) << c.seconds;
}

TEST_F(QuarantineTest, MarksTheFileAtTheClocksTime) {
  Quarantine::mark(file_, clock_);
  const auto value = quarantineOf(file_);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "0081;6553f100;Tarnwell;");
  // 4 + 1 + 8 + 1 + 8 + 1 bytes, so no terminating null is stored.
  EXPECT_EQ(value->size(), 23u);
}

TEST_F(QuarantineTest, ReplacesAnEarlierValue) {
  Quarantine::mark(file_, clock_);
  // The start time ends in hex 00, so adding 255 changes just the last two digits to ff.
  clock_.advance(255);
  Quarantine::mark(file_, clock_);
  EXPECT_EQ(quarantineOf(file_), "0081;6553f1ff;Tarnwell;");
}

TEST_F(QuarantineTest, FollowsASymbolicLink) {
  const fs::path link = scratch_.path() / "link.pdf";
  fs::create_symlink(file_, link);
  Quarantine::mark(link, clock_);
  EXPECT_EQ(quarantineOf(file_), "0081;6553f100;Tarnwell;");
}

TEST_F(QuarantineTest, MissingFileIsIgnored) {
  const fs::path missing = scratch_.path() / "gone.pdf";
  EXPECT_NO_THROW(Quarantine::mark(missing, clock_));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_NO_THROW(Quarantine::mark(scratch_.path() / "no-dir" / "x", clock_));
}

TEST_F(QuarantineTest, SystemClockByDefault) {
  const double before = SystemClock::shared()->now().secondsSince1970;
  Quarantine::mark(file_);
  const double after = SystemClock::shared()->now().secondsSince1970;
  const auto value = quarantineOf(file_);
  ASSERT_TRUE(value.has_value());
  // Skips the five characters of "0081;" and reads the eight hex digits.
  const double marked = static_cast<double>(std::stoull(value->substr(5, 8), nullptr, 16));
  // The mark holds whole seconds, so it may lie below an unrounded `before`.
  EXPECT_GE(marked, std::floor(before));
  EXPECT_LE(marked, after);
}

}  // namespace
}  // namespace tw
