/*
 * Checks the parser on literal texts, and the full lookup on whatever names the machine running
 * the test has.
 */
#include "platform/host/Host.h"

#include <gtest/gtest.h>

namespace tw::platform {
namespace {

TEST(HostTest, PrettyHostNameFromMachineInfo) {
  // The third-last case has no final newline and repeats the key; the last one shows that the key
  // must start the line.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"CHASSIS=laptop\n", std::nullopt},
      {"PRETTY_HOSTNAME=Workbench\n", "Workbench"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=\"Ann's \\\"Laptop\\\"\"\n", "Ann's \"Laptop\""},
      {"PRETTY_HOSTNAME='Ann Desk'", "Ann Desk"},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second", "second"},
      {"XPRETTY_HOSTNAME=no", std::nullopt},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(Host::prettyHostName(text), name) << text;
}

// Needs a machine with a host name that can be read and is not empty.
TEST(HostTest, LocalizedNameIsAvailable) {
  const auto name = Host::localizedName();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace tw::platform
