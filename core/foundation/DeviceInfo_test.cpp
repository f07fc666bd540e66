/*
 * Checks which name and which symbol a device gets, with a memory store in place of the shared
 * defaults so that a preferred name on the machine running the tests has no influence. Host names
 * are mostly passed in, because the real one differs between machines.
 */
#include "core/foundation/DeviceInfo.h"

#include <gtest/gtest.h>

#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWJSON.h"

namespace tw {
namespace {

// Gives each test an empty store of its own; defaults_ keeps a handle to it, so a test can look at
// what was written beneath SharedDefaults.
class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults_ = std::make_shared<platform::MemoryDefaults>();
    SharedDefaults::setTestOverride(defaults_);
  }
  void TearDown() override { SharedDefaults::setTestOverride(nullptr); }
  std::shared_ptr<platform::MemoryDefaults> defaults_;
};

TEST_F(DeviceInfoTest, CurrentNamePrefersTheStoredName) {
  EXPECT_EQ(DeviceInfo::currentDeviceName(std::string(" Ann's Workbench\n")), "Ann's Workbench");
  EXPECT_EQ(DeviceInfo::macDefaultName(std::string("")), "Mac");
  EXPECT_EQ(DeviceInfo::macDefaultName(std::string(" \t")), "Mac");
  EXPECT_EQ(DeviceInfo::macDefaultName(std::nullopt), "Mac");
  // The machine's own host name is used here, so the test can only ask for a text that is not
  // empty.
  EXPECT_FALSE(DeviceInfo::currentDeviceName().empty());

  SharedDefaults::store().setString("  Studio \n", DeviceInfo::displayNameKey);
  EXPECT_EQ(DeviceInfo::currentDeviceName(std::string("host")), "Studio");
  // A blank stored name does not hide the host name.
  SharedDefaults::store().setString(" \n ", DeviceInfo::displayNameKey);
  EXPECT_EQ(DeviceInfo::currentDeviceName(std::string("host")), "host");
}

TEST_F(DeviceInfoTest, SetPreferredNameIgnoresBlankText) {
  DeviceInfo::setPreferredName("  Kitchen Mac ");
  // Reads the literal key, so renaming displayNameKey, which would lose names already stored,
  // fails here.
  EXPECT_EQ(defaults_->object("deviceDisplayName"), JSON("Kitchen Mac"));
  DeviceInfo::setPreferredName(" \n\t");
  EXPECT_EQ(defaults_->object("deviceDisplayName"), JSON("Kitchen Mac"));
  EXPECT_EQ(DeviceInfo::currentDeviceName(std::string("host")), "Kitchen Mac");
}

TEST_F(DeviceInfoTest, MobileDefaultName) {
  const std::string vendor = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
  struct Case {
    std::string systemName;
    bool isPad;
    std::optional<std::string> vendorId;
    std::string expected;
  };
  // "ipod touch" is generic, but the base comes from isPad and the vendor id is no UUID, leaving
  // plain "iPhone"; a personal name ignores the vendor id.
  const std::vector<Case> cases = {
      {"iPhone", false, vendor, "iPhone 6E5F"},
      {"  IPHONE \t", false, vendor, "iPhone 6E5F"},
      {"iPhone", false, std::nullopt, "iPhone"},
      {"iPad", true, vendor, "iPad 6E5F"},
      {"", true, std::nullopt, "iPad"},
      {"ipod touch", false, "not-a-uuid", "iPhone"},
      {"  Ann's iPhone ", false, vendor, "Ann's iPhone"},
      {std::string(120, 'x'), false, vendor, std::string(100, 'x')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceInfo::mobileDefaultName(c.systemName, c.isPad, c.vendorId), c.expected)
        << c.systemName;
  // Cut by characters, not bytes.
  std::string accents;
  // Each "e" with its combining acute accent is one character of three bytes, so 101 of them cut
  // to 100 give 300 bytes.
  for (int i = 0; i < 101; ++i) accents += "e\xCC\x81";
  EXPECT_EQ(DeviceInfo::mobileDefaultName(accents, false, std::nullopt).size(), 300u);
}

TEST_F(DeviceInfoTest, GenericNames) {
  // The tab in " IPad\t" is trimmed, the line break in "iphone\n" is not; "iPhone 15" fails
  // because the whole name must match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"iPhone", true},     {" IPad\t", true},    {"iPod Touch", true}, {"ipod", true},
      {"my iPhone", false}, {"iPhone 15", false}, {"iphone\n", false},  {"", false},
  };
  for (const auto& [name, generic] : cases)
    EXPECT_EQ(DeviceInfo::isGenericName(name), generic) << name;
}

TEST_F(DeviceInfoTest, Symbols) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Ann's IMAC", "macos", "desktopcomputer"},
      {"Mac mini", "macos", "desktopcomputer"},
      {"studio: Mac Studio", "macos", "desktopcomputer"},
      {"Mac Pro", "macos", "desktopcomputer"},
      {"MacBook Air", "macos", "laptopcomputer"},
      {"Ann's iPad", "ios", "ipad"},
      {"iPod touch", "ios", "ipodtouch"},
      {"Ann's phone", "ios", "iphone"},
      {"iMac", "MACOS", "globe"},
      {"Browser", "web", "globe"},
  };
  for (const auto& [name, platform, symbol] : cases)
    EXPECT_EQ(DeviceInfo::symbol(name, platform), symbol) << name << " " << platform;
}

}  // namespace
}  // namespace tw
