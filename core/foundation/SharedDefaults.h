#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/TWJSONForward.h"
#include "platform/defaults/Defaults.h"

namespace tw {

namespace platform {
class Bundle;
class FileLocations;
}  // namespace platform

// Reads and writes the shared defaults under a key prefix (the bundle flavour and a dot, or
// nothing), so that differently built copies of the programs keep their settings apart.
//
// Values: texts, lists of texts, truth values, numbers, bytes and JSON structures. Bytes are
// kept as {"$data": "<base64>"}; an object key of a stored structure that begins with "$" is
// stored with a second "$" in front, so no structure can pass for bytes.
//
// A value record; it may be copied and used from any thread (the defaults object is).
struct SharedDefaultsStore {
  std::shared_ptr<platform::Defaults> defaults;
  std::string keyPrefix;

  // Any stored value; bytes come back as a JSON binary value.
  std::optional<JSON> object(std::string_view forKey) const;
  // Absent when missing or not text.
  std::optional<std::string> string(std::string_view forKey) const;
  // Absent when missing or not a list made only of texts.
  std::optional<std::vector<std::string>> stringArray(std::string_view forKey) const;
  // Absent when missing or not bytes.
  std::optional<Bytes> data(std::string_view forKey) const;
  // True for true, a non-zero number, and the texts "true", "yes" (any case) or a non-zero
  // integer; false otherwise, and when missing.
  bool boolValue(std::string_view forKey) const;

  // Each setter stores the value, and an absent value removes the key. A write that cannot be
  // saved is logged and leaves the suite unchanged; like the platform's defaults, setters
  // report nothing to the caller.
  void setObject(const std::optional<JSON>& value, std::string_view forKey) const;
  void setString(const std::optional<std::string>& value, std::string_view forKey) const;
  void setStringArray(const std::optional<std::vector<std::string>>& value,
                      std::string_view forKey) const;
  void setData(const std::optional<Bytes>& value, std::string_view forKey) const;
  void setBool(bool value, std::string_view forKey) const;
  void removeObject(std::string_view forKey) const;

 private:
  std::string prefixed(std::string_view key) const;
  std::optional<JSON> stored(std::string_view key) const;
  void store(std::string_view key, const std::optional<JSON>& encoded) const;
};

// Hands out the shared defaults of the app group.
//
// The suite is the file "Preferences/group.com.velkor.tarnwell.json" in the app group's
// container (without the flavour subdirectory: the key prefix keeps flavours apart). When no
// container can be found or made, it is the program's standard defaults: the user's file
// "tarnwell/defaults.json" in the configuration directory ($XDG_CONFIG_HOME, else ~/.config),
// which outlives the process like the group's file, under the same file rules. Only when that
// cannot be made either do the values live in this process's memory alone.
namespace SharedDefaults {

// A fresh store at each call: `testOverride()` when set, else the app-group suite, else the
// standard suite, else the process's memory; the key prefix comes from the main bundle's
// flavour.
SharedDefaultsStore store();
// The same, with the key prefix of `mainBundle`'s flavour.
SharedDefaultsStore store(const platform::Bundle& mainBundle);

// Process-wide; set it before other threads read the defaults.
std::shared_ptr<platform::Defaults> testOverride();
void setTestOverride(std::shared_ptr<platform::Defaults> defaults);

// The app-group suite as found through `locations`, or nullptr when there is no container or
// its directory cannot be created.
std::shared_ptr<platform::Defaults> appGroupSuite(const platform::FileLocations& locations);
// The standard suite as found through `locations`, or nullptr when there is no configuration
// directory or its "tarnwell" directory cannot be created.
std::shared_ptr<platform::Defaults> standardSuite(const platform::FileLocations& locations);

}  // namespace SharedDefaults
}  // namespace tw
