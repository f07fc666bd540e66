#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

// The per-user directories the system's file manager would hand out: the container of an
// application group, the user's application-support and configuration directories and the
// temporary directory. Nothing is created here.
//
// Linux: the group container is the directory named by TW_APP_GROUP_DIR when that is set and
// not empty, else $XDG_DATA_HOME/tarnwell/<group>, else ~/.local/share/tarnwell/<group>;
// application support is $XDG_DATA_HOME, else ~/.local/share; configuration is
// $XDG_CONFIG_HOME, else ~/.config; the temporary directory is $XDG_RUNTIME_DIR (private to the
// user), else $TMPDIR, else /tmp. Relative XDG values are ignored, as the XDG base-directory
// rules ask.
//
// Thread safety: a value that is read only; every method may be called from any thread.
class FileLocations {
 public:
  using Environment = std::function<std::optional<std::string>(std::string_view name)>;

  // Reads the process environment (and the password database for the home directory).
  FileLocations();
  // Reads `environment` instead; a missing HOME is not looked up elsewhere.
  explicit FileLocations(Environment environment);

  std::optional<std::filesystem::path> groupContainer(std::string_view group) const;
  std::optional<std::filesystem::path> applicationSupport() const;
  std::optional<std::filesystem::path> configuration() const;
  std::filesystem::path temporaryDirectory() const;

 private:
  std::optional<std::string> absoluteVariable(std::string_view name) const;
  // $<variable>, else the home directory followed by `underHome`.
  std::optional<std::filesystem::path> baseDirectory(std::string_view variable,
                                                     const std::filesystem::path& underHome) const;

  Environment environment_;
  bool usePasswordDatabase_;
};

}  // namespace tw::platform
