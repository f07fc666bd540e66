// The share-link and drop-link endpoints of APIClient.
#include "core/api/APIClient.h"
#include "core/api/APIRequest.h"
#include "core/wire/DropBodies.h"
#include "core/wire/Envelopes.h"
#include "core/wire/ShareBodies.h"

namespace tw {
namespace {

// Used by the calls that address one share, with any suffix added after the encoded id. An empty
// id would give "/shares//entries", the kind of path that is refused as a bad url before anything
// is sent.
std::string sharePath(const std::string& id) { return "/shares/" + encodePathSegment(id); }
std::string dropItemPath(const std::string& id) { return "/drops/inbox/" + encodePathSegment(id); }

}  // namespace

Share APIClient::createShare(const CreateShareRequest& request, std::stop_token stop) {
  return decodeAnswer<ShareEnvelope>(send({.method = "POST",
                                           .path = "/shares",
                                           .body = request.toJSON(),
                                           .authenticated = true},
                                          stop))
      .share;
}

std::vector<Share> APIClient::shares(std::stop_token stop) {
  // One request without limit or cursor: the result is what this single answer lists, with no
  // paging as in dropInbox().
  return decodeAnswer<SharesResponse>(
             send({.method = "GET", .path = "/shares", .authenticated = true}, stop))
      .shares;
}

ShareDetail APIClient::share(const std::string& shareId, std::stop_token stop) {
  // The answer is itself the ShareDetail, so nothing is unwrapped here, unlike the ShareEnvelope
  // of createShare() and updateShare().
  return decodeAnswer<ShareDetail>(
      send({.method = "GET", .path = sharePath(shareId), .authenticated = true}, stop));
}

void APIClient::updateShareEntries(const std::string& shareId,
                                   const std::vector<ShareEntry>& upsert,
                                   const std::vector<std::string>& deleteEntryIds,
                                   std::stop_token stop) {
  // Additions and removals travel in one PUT, which goes out even when both lists are empty. The
  // answer is dropped: a normal return is the only sign of success, and a failure arrives as the
  // exception send() throws.
  const UpdateShareEntriesRequest request{upsert, deleteEntryIds};
  send({.method = "PUT",
        .path = sharePath(shareId) + "/entries",
        .body = request.toJSON(),
        .authenticated = true},
       stop);
}

Share APIClient::updateShare(const std::string& shareId, const std::optional<Date>& expiresAt,
                             std::stop_token stop) {
  // An empty expiresAt does not skip the call. It is handed to UpdateShareRequest, whose toJSON()
  // decides how a missing date is written.
  return decodeAnswer<ShareEnvelope>(send({.method = "PATCH",
                                           .path = sharePath(shareId),
                                           .body = UpdateShareRequest{expiresAt}.toJSON(),
                                           .authenticated = true},
                                          stop))
      .share;
}

void APIClient::revokeShare(const std::string& shareId, std::stop_token stop) {
  send({.method = "DELETE", .path = sharePath(shareId), .authenticated = true}, stop);
}

std::optional<DropKeyRecord> APIClient::dropKey(std::stop_token stop) {
  // An empty result means the answer decoded but held no key. A failed request throws instead, so
  // callers can tell the two apart.
  return decodeAnswer<DropKeyEnvelope>(
             send({.method = "GET", .path = "/drops/key", .authenticated = true}, stop))
      .key;
}

std::optional<DropKeyRecord> APIClient::putDropKey(const Bytes& publicKey,
                                                   const Bytes& wrappedPrivateKey,
                                                   std::stop_token stop) {
  // Both values have the same type and are passed by position, so swapping them would compile and
  // upload each key in the other's place.
  const PutDropKeyRequest request{publicKey, wrappedPrivateKey};
  return decodeAnswer<DropKeyEnvelope>(send({.method = "PUT",
                                             .path = "/drops/key",
                                             .body = request.toJSON(),
                                             .authenticated = true},
                                            stop))
      .key;
}

std::vector<DropLink> APIClient::dropLinks(std::stop_token stop) {
  return decodeAnswer<DropLinksResponse>(
             send({.method = "GET", .path = "/drops", .authenticated = true}, stop))
      .links;
}

void APIClient::revokeDropLink(const std::string& linkId, std::stop_token stop) {
  // Links sit directly below "/drops/" while received items sit below "/drops/inbox/", so
  // dropItemPath() does not fit here.
  send({.method = "DELETE", .path = "/drops/" + encodePathSegment(linkId), .authenticated = true},
       stop);
}

DropInboxResponse APIClient::dropInbox(const std::optional<std::string>& cursor,
                                       std::stop_token stop) {
  std::vector<QueryItem> query = {{"limit", "500"}};
  // A query item without a value would still be sent as a bare name, so the first page leaves the
  // cursor out entirely. With cursor "p2" the query reads limit=500&cursor=p2. Fetching further
  // pages is up to the caller.
  if (cursor) query.push_back({"cursor", *cursor});
  return decodeAnswer<DropInboxResponse>(send(
      {.method = "GET", .path = "/drops/inbox", .query = std::move(query), .authenticated = true},
      stop));
}

RemoteFile APIClient::claimDropItem(const std::string& itemId, const ClaimDropItemRequest& request,
                                    std::stop_token stop) {
  return decodeAnswer<FileEnvelope>(send({.method = "POST",
                                          .path = dropItemPath(itemId) + "/claim",
                                          .body = request.toJSON(),
                                          .authenticated = true},
                                         stop))
      .file;
}

void APIClient::deleteDropItem(const std::string& itemId, std::stop_token stop) {
  send({.method = "DELETE", .path = dropItemPath(itemId), .authenticated = true}, stop);
}

}  // namespace tw
