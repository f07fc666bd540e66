/*
 * Places absolute paths inside a sync root, decides whether folders overlap, and keeps the list of
 * roots as JSON in the shared defaults. Path questions are put to NFC text first and, where that
 * gives no match, to the real paths the file system reports. Loading runs each element through the
 * strict reader, whose exceptions become an empty list. Opening a root can change its path and
 * bookmark in memory only, so the caller has to save the list for the change to last.
 */
#include "core/sync/SyncRoot.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "core/foundation/BestEffort.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/Log.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"

namespace tw {
namespace {

const Logger& logger() {
  static const Logger instance("sync");
  return instance;
}

// The real path of `path` in NFC, or none when realpath fails.
std::optional<std::string> realPath(const std::string& path) {
  // realpath writes up to PATH_MAX bytes, the final null included, into a buffer it is given.
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return Text::nfc(buffer);
}

// The rest of `path` below `base`: empty for the base itself, none when it is not below.
std::optional<std::string> below(const std::string& path, const std::string& base) {
  if (path == base) return std::string();
  // The added "/" keeps siblings out: "/r/Syncx/a" does not start with "/r/Sync/". A base of "/"
  // already ends with one; a second would match nothing below it.
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  if (path.starts_with(prefix)) return path.substr(prefix.size());
  return std::nullopt;
}

// The returned reference points into `json`, so it holds only while that value lives unchanged.
// The callers copy it at once.
const std::string& requiredString(const JSON& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) {
    throw std::invalid_argument(std::string("SyncRoot: \"") + key + "\" is not a string");
  }
  return it->get_ref<const std::string&>();
}

}  // namespace

std::string SyncRoot::key(std::string_view text) { return Text::canonicalLower(text); }

std::string SyncRoot::standardized(std::string_view path) {
  // The parts are views into `path` and are joined before it can go away. "/a/./b/../c" pushes a
  // and b, drops b at "..", then pushes c, which gives "/a/c".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further "/" the part ends at the end of the text; `start` then becomes size + 1
    // and the loop stops.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string_view part : parts) result.append("/").append(part);
  return result.empty() ? "/" : result;
}

std::optional<std::string> SyncRoot::relativePath(std::string_view absolutePath) const {
  const std::string path = Text::nfc(standardized(absolutePath));
  const std::string stored = Text::nfc(localPath);
  // A root folder that cannot be resolved falls back to its stored text, so paths spelled below it
  // are still placed.
  const std::string resolvedRoot = realPath(localPath).value_or(stored);
  // Text comes before the lookup of the given path, so a file that does not exist, such as one
  // just deleted, still gets its relative path when it is spelled below either form of the root.
  for (const std::string& base : {stored, resolvedRoot}) {
    if (auto rest = below(path, base)) return rest;
  }
  const auto resolved = realPath(path);
  // realpath succeeds only for a path that exists, so one given through some other link is found
  // only while its target is there. An unchanged result has already failed both comparisons above.
  if (!resolved || *resolved == path) return std::nullopt;
  return below(*resolved, resolvedRoot);
}

std::string SyncRoot::path(std::string_view relativePath) const {
  if (relativePath.empty()) return localPath;
  return localPath + "/" + std::string(relativePath);
}

// Neither side is folded here: a key in another letter case or composition than the entry would
// not match it.
bool SyncRoot::isExcluded(std::string_view key) const {
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](const std::string& entry) { return isSameOrBelow(key, entry); });
}

bool SyncRoot::overlaps(std::string_view path) const {
  const auto overlapping = [](const std::string& a, const std::string& b) {
    return isSameOrBelow(a, b) || isSameOrBelow(b, a);
  };
  const std::string text = Text::nfc(path);
  if (overlapping(text, Text::nfc(localPath))) return true;
  const auto real = realPath(text);
  const auto rootReal = realPath(localPath);
  return real && rootReal && overlapping(*real, *rootReal);
}

bool SyncRoot::isSameOrBelow(std::string_view path, std::string_view base) {
  // The size test keeps the index in range. With base "a", the path "a/b" has "/" at index 1 and
  // matches, while "ab" has "b" there and does not.
  return path == base ||
         (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

JSON toJSON(const SyncRoot& root) {
  JSON json = JSON::object();
  // The order of these assignments is the order of the keys in the stored text.
  json["id"] = root.id;
  json["localPath"] = root.localPath;
  if (root.bookmark) json["bookmark"] = Base64::encode(*root.bookmark);
  json["remoteFolderId"] = root.remoteFolderId;
  json["displayName"] = root.displayName;
  json["excluded"] = root.excluded;
  return json;
}

SyncRoot syncRootFromJSON(const JSON& json) {
  if (!json.is_object()) throw std::invalid_argument("SyncRoot: not an object");
  SyncRoot root;
  root.id = requiredString(json, "id");
  root.localPath = requiredString(json, "localPath");
  if (const auto it = json.find("bookmark"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("SyncRoot: \"bookmark\" is not a string");
    // Strict decoding also refuses missing padding and white space inside the text, so "AQI"
    // throws where "AQI=" gives two bytes.
    auto bytes = Base64::decodeStrict(it->get_ref<const std::string&>());
    if (!bytes) throw std::invalid_argument("SyncRoot: \"bookmark\" is not Base64");
    root.bookmark = std::move(*bytes);
  }
  root.remoteFolderId = requiredString(json, "remoteFolderId");
  root.displayName = requiredString(json, "displayName");
  const auto excluded = json.find("excluded");
  if (excluded == json.end() || !excluded->is_array()) {
    throw std::invalid_argument("SyncRoot: \"excluded\" is not an array");
  }
  for (const JSON& entry : *excluded) {
    if (!entry.is_string()) throw std::invalid_argument("SyncRoot: an exclusion is not a string");
    root.excluded.push_back(entry.get<std::string>());
  }
  return root;
}

namespace SyncRootStore {

std::vector<SyncRoot> load(const SharedDefaultsStore& store) {
  const auto data = store.data(kRootsKey);
  if (!data) return {};
  std::vector<SyncRoot> roots;
  // Covers both the parsing and the reading of each element. Roots read before a bad element are
  // dropped with it, so a caller never takes part of the list for the whole.
  try {
    const JSON json = JSON::parse(data->begin(), data->end());
    if (!json.is_array()) return {};
    for (const JSON& element : json) roots.push_back(syncRootFromJSON(element));
  } catch (const std::exception&) {
    // Like a value that was never stored: the engine runs without roots until the next save.
    return {};
  }
  return roots;
}

void save(const std::vector<SyncRoot>& roots, const SharedDefaultsStore& store) {
  JSON json = JSON::array();
  std::vector<std::string> paths;
  for (const SyncRoot& root : roots) {
    json.push_back(toJSON(root));
    paths.push_back(root.localPath);
  }
  // A text that is not UTF-8 cannot be encoded: the stored list stays, the paths are written.
  bestEffort(logger(), "saving the sync roots", [&] {
    // The text is built in full before the store is touched, so a throwing dump cannot replace the
    // old list.
    const std::string text = json.dump();
    store.setData(Bytes(text.begin(), text.end()), kRootsKey);
  });
  store.setStringArray(paths, kPathsKey);
}

Bytes makeBookmark(const std::filesystem::path& folder,
                   const platform::BookmarkProvider& provider) {
  return provider.make(folder);
}

std::optional<std::filesystem::path> startAccessing(SyncRoot& root,
                                                    platform::BookmarkProvider& provider) {
  if (!root.bookmark) return std::filesystem::path(root.localPath);
  const auto resolved = provider.resolve(*root.bookmark);
  if (!resolved) return std::nullopt;
  provider.startAccessing(resolved->path);
  if (resolved->stale) {
    // The new bookmark is assigned only once `make` has returned; if it throws, the old one stays
    // and the resolved folder is used all the same.
    bestEffort(logger(), "refreshing a stale bookmark",
               [&] { root.bookmark = provider.make(resolved->path); });
  }
  root.localPath = resolved->path.string();
  return resolved->path;
}

}  // namespace SyncRootStore
}  // namespace tw
