/*
 * Builds per-user paths out of environment variables. The lookups go through the environment_
 * function, and except for the TW_APP_GROUP_DIR override their values pass absoluteVariable, which
 * drops anything that does not start with a slash. The data and configuration directories share
 * baseDirectory, and groupContainer extends applicationSupport, so a change to the fallback order
 * in baseDirectory reaches all three.
 */
#include "platform/appgroup/FileLocations.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tw::platform {
namespace {

std::optional<std::string> processVariable(std::string_view name) {
  // A string_view need not end in a null character, so getenv is given a terminated copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> homeFromPasswordDatabase() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; the buffer then has 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A user without an entry gives return code 0 with a null result, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/')
    return std::nullopt;
  // pw_dir points into the local buffer and must be copied out before returning.
  return std::string(result->pw_dir);
}

}  // namespace

FileLocations::FileLocations() : environment_(processVariable), usePasswordDatabase_(true) {}

FileLocations::FileLocations(Environment environment)
    : environment_(std::move(environment)), usePasswordDatabase_(false) {}

std::optional<std::string> FileLocations::absoluteVariable(std::string_view name) const {
  auto value = environment_(name);
  // The empty test comes first because front() is undefined on an empty string.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> FileLocations::baseDirectory(
    std::string_view variable, const std::filesystem::path& underHome) const {
  if (auto xdg = absoluteVariable(variable)) return std::filesystem::path(*xdg);
  auto home = absoluteVariable("HOME");
  if (!home && usePasswordDatabase_) home = homeFromPasswordDatabase();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / underHome;
}

std::optional<std::filesystem::path> FileLocations::groupContainer(std::string_view group) const {
  if (auto explicitDirectory = environment_("TW_APP_GROUP_DIR");
      explicitDirectory && !explicitDirectory->empty())
    return std::filesystem::path(*explicitDirectory);
  // The group must be a single path component. A slash could also make it absolute, and appending
  // an absolute path with operator/ discards the base.
  if (group.empty() || group == "." || group == ".." || group.find('/') != std::string_view::npos)
    return std::nullopt;
  auto base = applicationSupport();
  if (!base) return std::nullopt;
  return *base / "tarnwell" / std::string(group);
}

std::optional<std::filesystem::path> FileLocations::applicationSupport() const {
  return baseDirectory("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> FileLocations::configuration() const {
  return baseDirectory("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path FileLocations::temporaryDirectory() const {
  if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) return *runtime;
  if (auto tmp = absoluteVariable("TMPDIR")) return *tmp;
  return "/tmp";
}

}  // namespace tw::platform
