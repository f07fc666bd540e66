#pragma once

#include <string>

#include "devserver/Router.h"
#include "devserver/State.h"

// Public share links (/v1/shares) and drop links (/v1/drops) as far as the client's endpoints
// use them. The server stores what the client sealed for a link as opaque values: share entries
// with their link-sealed metadata and keys, the drop key pair with its wrapped private key, the
// drop link's sealed secret and the hash of its token. Drop-inbox items arrive through the
// control API (`seedDropItem`), standing in for anonymous senders; claiming one turns its blob
// into a file of the account.
//
// Thread safety: handlers may run on any thread; each holds the state's mutex while it runs.
namespace tw::devserver {

class SharingApi {
 public:
  static constexpr std::size_t kMaxEntriesPerRequest = 1000;
  static constexpr std::size_t kMaxEntriesPerShare = 100000;

  explicit SharingApi(State& state);
  void addRoutes(Router& router);

  // Puts a received file into the inbox of the account that owns the body's "linkId", as an
  // anonymous sender would (the control API's drop seeding). Returns the item as listed.
  nlohmann::json seedDropItem(const std::string& body);

 private:
  Response createShare(const Request& request);
  Response listShares(const Request& request);
  Response getShare(const Request& request, const std::string& id);
  Response updateEntries(const Request& request, const std::string& id);
  Response updateShare(const Request& request, const std::string& id);
  Response revokeShare(const Request& request, const std::string& id);
  Response getDropKey(const Request& request);
  Response putDropKey(const Request& request);
  Response createDropLink(const Request& request);
  Response listDropLinks(const Request& request);
  Response revokeDropLink(const Request& request, const std::string& id);
  Response dropInbox(const Request& request);
  Response claimDropItem(const Request& request, const std::string& id);
  Response deleteDropItem(const Request& request, const std::string& id);

  Share& ownedShare(const Caller& caller, const std::string& id) REQUIRES(state_.mutex);
  DropItem& ownedDropItem(const Caller& caller, const std::string& id) REQUIRES(state_.mutex);

  State& state_;
};

}  // namespace tw::devserver
