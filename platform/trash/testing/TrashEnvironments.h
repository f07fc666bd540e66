#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/trash/Trash.h"

namespace tw::testing_support {

// The system's trash environment for a user whose $XDG_DATA_HOME is `dataHome`: the home trash
// is `dataHome`/Trash.
inline platform::TrashEnvironment trashEnvironmentWithDataHome(
    const std::filesystem::path& dataHome) {
  return platform::TrashEnvironment::system(
      platform::FileLocations([dataHome](std::string_view name) {
        return name == "XDG_DATA_HOME" ? std::optional<std::string>(dataHome.string())
                                       : std::nullopt;
      }));
}

}  // namespace tw::testing_support
