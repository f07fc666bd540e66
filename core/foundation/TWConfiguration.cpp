/*
 * Works out the server addresses and sharing groups a program uses, and builds the links derived
 * from them. fromBundle combines the bundle's values with the overrides that setOverrides saved in
 * the shared defaults, and both sides apply normalizedURL, the single test of an acceptable base.
 * The link and socket methods then work only on the finished record, so a changed override shows
 * up only in a configuration built later.
 */
#include "core/foundation/TWConfiguration.h"

#include "core/foundation/Log.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/Text.h"
#include "platform/bundle/Bundle.h"

namespace tw {
namespace {

std::optional<URL> normalizedIfPresent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return TWConfiguration::normalizedURL(*text);
}

void storeOverride(const SharedDefaultsStore& store, std::string_view key,
                   const std::optional<std::string>& text) {
  // normalizedURL serves only as a test here; the text is saved as typed and normalised again when
  // fromBundle reads it.
  if (text && !text->empty() && TWConfiguration::normalizedURL(*text)) {
    store.setString(*text, key);
  } else {
    store.removeObject(key);
  }
}

std::optional<URL> linkURL(const URL& webBase, std::string_view kind, std::string_view token,
                           std::string_view fragment) {
  std::string text = webBase.string();
  text.append("/").append(kind).append("/").append(token).append("#").append(fragment);
  return URL::parse(text);
}

}  // namespace

// The parameter is moved from before the web base is set, so the fallback reads this->apiBaseURL.
// That relies on apiBaseURL being declared before webBaseURL, since members are initialised in
// declaration order.
TWConfiguration::TWConfiguration(URL apiBaseURL, std::optional<URL> webBaseURL,
                                 std::optional<std::string> keychainAccessGroup,
                                 std::string appGroup)
    : apiBaseURL(std::move(apiBaseURL)),
      webBaseURL(webBaseURL ? std::move(*webBaseURL) : this->apiBaseURL),
      keychainAccessGroup(std::move(keychainAccessGroup)),
      appGroup(std::move(appGroup)) {}

TWConfiguration TWConfiguration::fromBundle(const platform::Bundle& bundle) {
  if (const auto& problem = bundle.loadError()) Logger("configuration").error(*problem);
  // setOverrides uses the same store() without a bundle, so both sides work with the same key
  // prefix.
  const auto store = SharedDefaults::store();
  const auto bundleAPI = normalizedIfPresent(bundle.string("TWAPIBaseURL"));
  const auto bundleWeb = normalizedIfPresent(bundle.string("TWWebBaseURL"));
  const auto overrideAPI = normalizedIfPresent(store.string(apiOverrideKey));
  const auto overrideWeb = normalizedIfPresent(store.string(webOverrideKey));

  // Each candidate was normalised on its own, so an unusable override gives way to the bundle's
  // value instead of blocking it.
  URL api = overrideAPI ? *overrideAPI : bundleAPI ? *bundleAPI : *URL::parse(developmentServer);
  // May stay absent, in which case the constructor uses the API base. An API override alone does
  // not move the web base if the bundle names one.
  std::optional<URL> web = overrideWeb ? overrideWeb : bundleWeb;

  std::optional<std::string> accessGroup = bundle.string("TWKeychainAccessGroup");
  if (accessGroup &&
      (accessGroup->empty() || accessGroup->starts_with("$(") || accessGroup->starts_with(".")))
    accessGroup.reset();

  return TWConfiguration(std::move(api), std::move(web), std::move(accessGroup),
                         std::string(TWIdentifiers::appGroup));
}

void TWConfiguration::setOverrides(const std::optional<std::string>& api,
                                   const std::optional<std::string>& web) {
  const auto store = SharedDefaults::store();
  storeOverride(store, apiOverrideKey, api);
  storeOverride(store, webOverrideKey, web);
}

std::optional<std::string> TWConfiguration::apiOverride() {
  return SharedDefaults::store().string(apiOverrideKey);
}

std::optional<std::string> TWConfiguration::webOverride() {
  return SharedDefaults::store().string(webOverrideKey);
}

std::optional<URL> TWConfiguration::shareURL(std::string_view token,
                                             std::string_view fragment) const {
  return linkURL(webBaseURL, "s", token, fragment);
}

std::optional<URL> TWConfiguration::dropURL(std::string_view token,
                                            std::string_view fragment) const {
  return linkURL(webBaseURL, "d", token, fragment);
}

std::optional<URL> TWConfiguration::webSocketURL() const {
  URL url = apiBaseURL.appendingPathComponent("v1/sync");
  url.scheme = Text::lowercased(apiBaseURL.scheme) == "https" ? "wss" : "ws";
  return URL::parse(url.string());
}

std::optional<std::string> TWConfiguration::bundleFlavour(
    const std::optional<std::string>& identifier) {
  if (!identifier) return std::nullopt;
  bool debug = false;
  std::string_view rest = *identifier;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto piece = rest.substr(0, dot);
    if (piece == "staging") return "staging";
    // Only noted, not returned, because a later "staging" piece wins: "a.debug.staging" is
    // "staging". Pieces must match whole and in lower case, so "debugger" does not count.
    if (piece == "debug") debug = true;
    // After the last piece there is no dot, and the empty rest ends the loop.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  if (debug) return "debug";
  return std::nullopt;
}

std::optional<URL> TWConfiguration::normalizedURL(std::string_view text) {
  std::string trimmed = Text::trimmingWhitespace(text);
  if (trimmed.empty() || trimmed.find("$(") != std::string::npos) return std::nullopt;
  if (trimmed.back() == '/') trimmed.pop_back();
  auto url = URL::parse(trimmed);
  if (!url) return std::nullopt;
  const auto scheme = Text::lowercased(url->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!url->hasHost()) return std::nullopt;
  // Safe to read the host only after the hasHost check above.
  if (scheme == "http" && !isLoopbackHost(*url->host)) return std::nullopt;
  return url;
}

}  // namespace tw
