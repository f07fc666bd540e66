#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/URL.h"

namespace tw {

namespace platform {
class Bundle;
}

// Where the server and its web pages are, which keychain access group and app group the
// processes share. Read from the program's bundle information with per-installation overrides
// from the shared defaults.
//
// Base URLs must be http or https with a host; plain http is accepted only for loopback hosts
// (127.0.0.0/8, ::1, localhost), so tokens and ciphertext never cross a network unencrypted.
//
// A value record; every static function may be called from any thread.
struct TWConfiguration {
  URL apiBaseURL;
  URL webBaseURL;
  std::optional<std::string> keychainAccessGroup;  // absent: the process's default group
  std::string appGroup;

  // The API base when no value is configured: the local development server.
  static constexpr std::string_view developmentServer = "http://127.0.0.1:8787";
  static constexpr std::string_view apiOverrideKey = "TWAPIBaseURLOverride";
  static constexpr std::string_view webOverrideKey = "TWWebBaseURLOverride";

  // An absent web base is the API base.
  TWConfiguration(URL apiBaseURL, std::optional<URL> webBaseURL,
                  std::optional<std::string> keychainAccessGroup, std::string appGroup);

  // Never fails: values that do not normalise are passed over, and the API base falls back to
  // the development server. A bundle file that could not be read is logged.
  static TWConfiguration fromBundle(const platform::Bundle& bundle);

  // Stores the two override texts in the shared defaults; an absent, empty or invalid text
  // removes its key. Configurations already built do not change.
  static void setOverrides(const std::optional<std::string>& api,
                           const std::optional<std::string>& web);
  // The stored override texts, exactly as stored.
  static std::optional<std::string> apiOverride();
  static std::optional<std::string> webOverride();

  // "<web base>/s/<token>#<fragment>" and "<web base>/d/<token>#<fragment>"; the arguments are
  // not escaped (callers pass URL-safe text); absent when the result does not parse.
  std::optional<URL> shareURL(std::string_view token, std::string_view fragment) const;
  std::optional<URL> dropURL(std::string_view token, std::string_view fragment) const;

  // The push channel: the API base with "v1/sync" appended to its path, secure ("wss") when
  // the base is https (in any letter case), else "ws".
  std::optional<URL> webSocketURL() const;

  // "staging" when a "."-separated piece of the identifier is exactly "staging", else "debug"
  // for a piece "debug", else none.
  static std::optional<std::string> bundleFlavour(const std::optional<std::string>& identifier);

  // The acceptance rule for every configured base URL: trimmed of white space; no "$(";
  // one trailing "/" removed; http or https (any case, kept as written) with a host; http only
  // for loopback hosts.
  static std::optional<URL> normalizedURL(std::string_view text);

  bool operator==(const TWConfiguration&) const = default;
};

}  // namespace tw
