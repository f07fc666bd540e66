/*
 * Keeps typed settings in a shared key-value suite and chooses which suite a caller gets. Reads
 * pass through stored() and writes through store(), which add the key prefix. Structures and bytes
 * are also encoded on the way in and decoded on the way out, so bytes survive in a JSON suite.
 * SharedDefaults::store() builds a new store at each call, trying the override, the group file,
 * the user's file and process memory in turn; a null suite means "try the next". The override slot
 * and the memory suite are the process-wide state here, and the slot is read and replaced under
 * its mutex.
 */
#include "core/foundation/SharedDefaults.h"

#include <charconv>

#include "core/foundation/Encoding.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/Log.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/foundation/concurrency/Mutex.h"
#include "platform/appgroup/FileLocations.h"
#include "platform/bundle/Bundle.h"

namespace tw {
namespace {

// The one-member object {"$data": text} is the mark for bytes, so encodeValue must never let a
// caller's own key come out as exactly this.
constexpr std::string_view dataTag = "$data";

const Logger& logger() {
  static const Logger log("defaults");
  return log;
}

// Stored form: bytes become {"$data": base64}; object keys beginning with "$" get one more.
JSON encodeValue(const JSON& value) {
  // Must come before the fall-through at the end: a binary value returned unchanged would lack the
  // tag that storedBytes looks for.
  if (value.is_binary()) {
    JSON out = JSON::object();
    out[std::string(dataTag)] =
        Base64::encode(Bytes(value.get_binary().begin(), value.get_binary().end()));
    return out;
  }
  if (value.is_object()) {
    JSON out = JSON::object();
    for (const auto& [key, member] : value.items()) {
      // Adding one "$" to any key that has one keeps the step reversible: "$data" becomes "$$data"
      // and "$$x" becomes "$$$x", while "name" stays as it is.
      out[key.starts_with('$') ? "$" + key : key] = encodeValue(member);
    }
    return out;
  }
  if (value.is_array()) {
    JSON out = JSON::array();
    for (const auto& element : value) out.push_back(encodeValue(element));
    return out;
  }
  return value;
}

// Recognises the tagged form strictly: exactly one member, named "$data", holding text that
// decodes. When it yields nothing, decodeValue treats the value as an ordinary object.
std::optional<Bytes> storedBytes(const JSON& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto found = value.find(dataTag);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return Base64::decodeStrict(found->get<std::string>());
}

// Inverse of encodeValue. The bytes test runs first, on the still encoded keys; after unescaping,
// a caller's "$data" key could no longer be told from the tag.
JSON decodeValue(const JSON& value) {
  if (value.is_object()) {
    if (auto bytes = storedBytes(value)) return JSON::binary(std::move(*bytes));
    JSON out = JSON::object();
    for (const auto& [key, member] : value.items()) {
      // Takes off just the one "$" that encoding added, so "$$$x" gives "$$x" again. A key with a
      // single "$" is left whole, since encodeValue writes no such key except the tag.
      out[key.starts_with("$$") ? key.substr(1) : key] = decodeValue(member);
    }
    return out;
  }
  if (value.is_array()) {
    JSON out = JSON::array();
    for (const auto& element : value) out.push_back(decodeValue(element));
    return out;
  }
  return value;
}

struct OverrideSlot {
  Mutex mutex;  // guards everything below
  std::shared_ptr<platform::Defaults> defaults GUARDED_BY(mutex);
};

// A function-local static is built on first use and its initialisation is thread-safe, so the slot
// is ready even for callers running during static initialisation.
OverrideSlot& overrideSlot() {
  static OverrideSlot slot;
  return slot;
}

// The suite of last resort, when not even the standard suite's directory can be made.
std::shared_ptr<platform::Defaults> processDefaults() {
  // One instance for the whole process: each store() call builds a new SharedDefaultsStore, and a
  // value written through one must be found through the next.
  static const auto defaults = std::make_shared<platform::MemoryDefaults>();
  return defaults;
}

// A suite file in `directory`, which is made (0700, like its missing parents) when needed;
// nullptr when it cannot be.
std::shared_ptr<platform::Defaults> fileSuite(const std::filesystem::path& directory,
                                              const std::string& fileName) {
  // A truthy result is the error. It is logged here because the callers only see nullptr and
  // quietly go on to the next suite.
  if (const auto error = createDirectories(directory)) {
    logger().error("Shared defaults directory " + directory.string() +
                   " cannot be created: " + error.message());
    return nullptr;
  }
  // Each call makes a new object for the same path, so stores obtained separately share values
  // through the file and not through this object.
  return std::make_shared<platform::FileDefaults>(directory / fileName);
}

}  // namespace

std::string SharedDefaultsStore::prefixed(std::string_view key) const {
  return keyPrefix + std::string(key);
}

// Returns the value still in its encoded form; callers that may meet structures or bytes must
// decode it. Without a suite every key reads as missing, just as store() drops every write.
std::optional<JSON> SharedDefaultsStore::stored(std::string_view key) const {
  if (!defaults) return std::nullopt;
  return defaults->object(prefixed(key));
}

void SharedDefaultsStore::store(std::string_view key, const std::optional<JSON>& encoded) const {
  if (!defaults) return;
  if (const auto error = defaults->set(prefixed(key), encoded)) {
    logger().error("Shared defaults write of " + prefixed(key) + " failed: " + error.message());
  }
}

std::optional<JSON> SharedDefaultsStore::object(std::string_view forKey) const {
  const auto value = stored(forKey);
  if (!value) return std::nullopt;
  return decodeValue(*value);
}

// Needs no decoding, because encoding leaves plain text as it is. Stored bytes are an object at
// this level and so are not taken for text.
std::optional<std::string> SharedDefaultsStore::string(std::string_view forKey) const {
  const auto value = stored(forKey);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> SharedDefaultsStore::stringArray(
    std::string_view forKey) const {
  const auto value = stored(forKey);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *value) {
    // One element of another type makes the whole list absent, so a caller never receives a
    // shortened list. An empty stored list comes back as an empty list, not as absent.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<Bytes> SharedDefaultsStore::data(std::string_view forKey) const {
  const auto value = stored(forKey);
  if (!value) return std::nullopt;
  return storedBytes(*value);
}

bool SharedDefaultsStore::boolValue(std::string_view forKey) const {
  const auto value = stored(forKey);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (!value->is_string()) return false;
  const auto text = Text::lowercased(value->get<std::string>());
  if (text == "true" || text == "yes") return true;
  long long number = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a number: "1x" stops at the "x" and is false. A number too large for
  // long long sets an error and is false too, as is "+1", because from_chars takes no plus sign;
  // "-1" is true.
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && number != 0;
}

void SharedDefaultsStore::setObject(const std::optional<JSON>& value,
                                    std::string_view forKey) const {
  if (!value) return store(forKey, std::nullopt);
  // Only an absent optional asks for removal; a JSON null is a value and is passed on to the suite
  // as one.
  store(forKey, encodeValue(*value));
}

void SharedDefaultsStore::setString(const std::optional<std::string>& value,
                                    std::string_view forKey) const {
  if (!value) return store(forKey, std::nullopt);
  store(forKey, JSON(*value));
}

void SharedDefaultsStore::setStringArray(const std::optional<std::vector<std::string>>& value,
                                         std::string_view forKey) const {
  if (!value) return store(forKey, std::nullopt);
  store(forKey, JSON(*value));
}

void SharedDefaultsStore::setData(const std::optional<Bytes>& value,
                                  std::string_view forKey) const {
  if (!value) return store(forKey, std::nullopt);
  // Goes through encodeValue so that bytes have one stored form, whether written here or inside a
  // structure by setObject.
  store(forKey, encodeValue(JSON::binary(*value)));
}

void SharedDefaultsStore::setBool(bool value, std::string_view forKey) const {
  store(forKey, JSON(value));
}

void SharedDefaultsStore::removeObject(std::string_view forKey) const {
  store(forKey, std::nullopt);
}

namespace SharedDefaults {

// Returns a shared copy of the pointer, so the suite stays alive for its holder even if another
// thread replaces the override afterwards.
std::shared_ptr<platform::Defaults> testOverride() {
  auto& slot = overrideSlot();
  MutexLock lock(slot.mutex);
  return slot.defaults;
}

void setTestOverride(std::shared_ptr<platform::Defaults> defaults) {
  auto& slot = overrideSlot();
  MutexLock lock(slot.mutex);
  slot.defaults = std::move(defaults);
}

std::shared_ptr<platform::Defaults> appGroupSuite(const platform::FileLocations& locations) {
  const auto container = locations.groupContainer(TWIdentifiers::appGroup);
  if (!container) return nullptr;
  return fileSuite(*container / "Preferences", std::string(TWIdentifiers::appGroup) + ".json");
}

std::shared_ptr<platform::Defaults> standardSuite(const platform::FileLocations& locations) {
  const auto configuration = locations.configuration();
  if (!configuration) return nullptr;
  return fileSuite(*configuration / "tarnwell", "defaults.json");
}

SharedDefaultsStore store(const platform::Bundle& mainBundle) {
  // The order is the precedence, and each step runs only if the one before gave nothing. An
  // override therefore also keeps the suite directories from being created.
  auto defaults = testOverride();
  const platform::FileLocations locations;
  if (!defaults) defaults = appGroupSuite(locations);
  if (!defaults) defaults = standardSuite(locations);
  if (!defaults) defaults = processDefaults();
  // The prefix is applied to whichever suite was chosen, the override included: flavour "staging"
  // turns key "k" into "staging.k". bundleFlavour works from the identifier alone; it must not
  // read these defaults, or the two would call each other without end.
  const auto flavour = TWConfiguration::bundleFlavour(mainBundle.identifier());
  return SharedDefaultsStore{std::move(defaults), flavour ? *flavour + "." : ""};
}

SharedDefaultsStore store() { return store(platform::Bundle::main()); }

}  // namespace SharedDefaults
}  // namespace tw
