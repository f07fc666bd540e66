/*
 * Checks the order of fallbacks in FileLocations against invented environments. Each test wraps a
 * map in the injected lookup function, so neither the real variables nor the password database
 * affect the results, and no directory has to exist.
 */
#include "platform/appgroup/FileLocations.h"

#include <gtest/gtest.h>

#include <map>

namespace tw::platform {
namespace {

FileLocations withEnvironment(std::map<std::string, std::string> variables) {
  // The lambda holds its own copy of the map because the returned object goes on calling it after
  // this function's parameter is gone.
  return FileLocations([variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

TEST(FileLocationsTest, GroupContainerOrder) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::filesystem::path> container;
    std::optional<std::filesystem::path> support;
    std::optional<std::filesystem::path> configuration;
  };
  // The rows go from the override down to nothing at all. An empty override counts as unset, and
  // the relative XDG values in the third row give way to HOME. In the fourth row configuration is
  // found without a home, while the other two need one and have none.
  const std::vector<Case> cases = {
      {{{"TW_APP_GROUP_DIR", "/data/group"}, {"HOME", "/home/u"}},
       "/data/group",
       "/home/u/.local/share",
       "/home/u/.config"},
      {{{"TW_APP_GROUP_DIR", ""},
        {"XDG_DATA_HOME", "/xdg"},
        {"XDG_CONFIG_HOME", "/xdg-config"},
        {"HOME", "/home/u"}},
       "/xdg/tarnwell/group.com.velkor.tarnwell",
       "/xdg",
       "/xdg-config"},
      {{{"XDG_DATA_HOME", "relative"}, {"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/tarnwell/group.com.velkor.tarnwell",
       "/home/u/.local/share",
       "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", "/xdg-config"}}, std::nullopt, std::nullopt, "/xdg-config"},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto locations = withEnvironment(c.environment);
    EXPECT_EQ(locations.groupContainer("group.com.velkor.tarnwell"), c.container);
    EXPECT_EQ(locations.applicationSupport(), c.support);
    EXPECT_EQ(locations.configuration(), c.configuration);
  }
}

TEST(FileLocationsTest, GroupNameNeverLeavesTheDataDirectory) {
  const auto locations = withEnvironment({{"HOME", "/home/u"}});
  // Appended unchecked, the last name would turn /home/u/.local/share/tarnwell/a/../../b into
  // /home/u/.local/share/b, outside the tarnwell directory.
  for (const std::string group : {"", ".", "..", "a/../../b"})
    EXPECT_EQ(locations.groupContainer(group), std::nullopt) << group;
}

TEST(FileLocationsTest, TemporaryDirectoryPrefersThePrivateRuntimeDirectory) {
  EXPECT_EQ(withEnvironment({{"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/var/tmp"}})
                .temporaryDirectory(),
            "/run/user/7");
  // Without the runtime directory the next choice is TMPDIR, and the empty environment below
  // reaches the fixed last resort.
  EXPECT_EQ(withEnvironment({{"TMPDIR", "/var/tmp"}}).temporaryDirectory(), "/var/tmp");
  EXPECT_EQ(withEnvironment({}).temporaryDirectory(), "/tmp");
}

}  // namespace
}  // namespace tw::platform
