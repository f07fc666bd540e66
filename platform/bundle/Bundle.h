#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

// The information keys of a program: its bundle identifier and the configuration values
// ("TWAPIBaseURL", ...) that a packaged program carries. On Linux they live in a JSON object in
// the file "<program>.json" beside the executable; the environment variable TW_BUNDLE_INFO
// names another file instead (tests, development builds). The identifier is the member
// "CFBundleIdentifier". A missing file is a bundle without identifier and without values.
//
// A value type (copies share the immutable values); `main()` is loaded once and may be read from
// any thread.
class Bundle {
 public:
  Bundle() = default;
  explicit Bundle(nlohmann::ordered_json info);

  // Reads the file. A missing file gives an empty bundle; an unreadable or malformed one gives
  // an empty bundle whose `loadError` says why, so the caller can report it.
  static Bundle load(const std::filesystem::path& file);

  // TW_BUNDLE_INFO when set and not empty, else the running executable's path + ".json".
  static std::filesystem::path mainInfoPath();

  // The running program's bundle, loaded from `mainInfoPath()` on first use.
  static const Bundle& main();

  std::optional<std::string> identifier() const { return string("CFBundleIdentifier"); }

  // The value under `key`, whatever its JSON type, or nullptr.
  const nlohmann::ordered_json* object(std::string_view key) const;
  // The value under `key` when it is a string.
  std::optional<std::string> string(std::string_view key) const;

  const std::optional<std::string>& loadError() const { return loadError_; }

 private:
  std::shared_ptr<const nlohmann::ordered_json> info_;  // an object, or null for no values
  std::optional<std::string> loadError_;
};

}  // namespace tw::platform
