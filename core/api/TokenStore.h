#pragma once

#include <optional>
#include <string>

namespace tw {

// The persistent home of the API client's token pair, shared by every process of the app
// group (the keychain items "access-token" and "refresh-token"). The client keeps only a copy
// in memory and reads the store again whenever it holds no pair.
//
// Thread safety: implementations may be called from any thread.
class TokenStore {
 public:
  enum class Item { accessToken, refreshToken };

  virtual ~TokenStore() = default;
  // The stored text, or absent.
  virtual std::optional<std::string> string(Item item) = 0;
  // Throws when the value could not be stored.
  virtual void setString(const std::string& value, Item item) = 0;
};

}  // namespace tw
