#pragma once

#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/foundation/Bytes.h"
#include "core/foundation/Error.h"
#include "platform/fileprovider/FileProviderTypes.h"

// The values of File Provider requests as JSON, for the channel between a host and an
// extension program (platform/extension's JsonLineChannel). Every request carries an integer
// "id" and its name in "request"; everything that answers it carries the same "id":
//
//   host -> program                              program -> host
//   {"request":"item","identifier"}              {"event":"complete","item"|"error"}
//   {"request":"fetchContents","identifier",     {"event":"complete","contents","item"|"error"}
//    "version"?}
//   {"request":"createItem","template","fields", {"event":"complete","item","stillPending",
//    "contents"?,"options"}                       "shouldFetchContent"|"error"}
//   {"request":"modifyItem","item","baseVersion",  (the same)
//    "changedFields","contents"?}
//   {"request":"deleteItem","identifier",        {"event":"complete"[,"error"]}
//    "baseVersion","options"}
//   {"request":"fetchThumbnails","identifiers",  {"event":"thumbnail","identifier","data"?,
//    "width","height"}                            "error"?}..., {"event":"complete"[,"error"]}
//   {"request":"enumerator","container"}         {"event":"complete","enumerator"|"error"}
//   {"request":"enumerateItems","enumerator",    {"event":"items","items"}...,
//    "page"}                                      {"event":"complete","nextPage"|"error"}
//   {"request":"enumerateChanges","enumerator",  {"event":"updated","items"}...,
//    "anchor"}                                    {"event":"deleted","identifiers"}...,
//                                                 {"event":"complete","anchor","moreComing"
//                                                  |"error"}
//   {"request":"currentSyncAnchor","enumerator"} {"event":"complete","anchor"}
//   {"request":"invalidateEnumerator","enumerator"}  {"event":"complete"}
//   {"request":"cancel","target"}                (none: the target's answer follows)
//
// The requests that return a progress (item, fetchContents, createItem, modifyItem, deleteItem,
// fetchThumbnails) also get {"event":"progress","completed","total"} whenever the extension's
// progress of the request moves, and their "complete" carries "progress": {"completed","total"},
// the progress as the request ended.
//
// Bytes (versions, pages, anchors, thumbnails) are Base64 texts; dates seconds since 1970;
// absent values are left out or null. A message the program cannot serve is answered with
// JsonLineChannel's error answer, {"id"?, "error": {"message"}}, which completes the request.
// Errors are {"domain","code","message"?} for FileProviderError values, {"message"} for others.
namespace tw::platform::FileProviderChannel {

// An error of the extension that is not a FileProviderError, known on this side by its text.
class RemoteError : public Error {
 public:
  using Error::Error;
};

nlohmann::json encodeBytes(const Bytes& bytes);
// ChannelMessageError when `value` is not a Base64 text.
Bytes decodeBytes(const nlohmann::json& value, const std::string& what);

nlohmann::json encodeVersion(const FileProviderItemVersion& version);
FileProviderItemVersion decodeVersion(const nlohmann::json& value);

nlohmann::json encodeType(const UTType& type);
// The type of an encoded one; data for an identifier this side does not know.
UTType decodeType(const nlohmann::json& value);

// Null for a null item.
nlohmann::json encodeItem(const FileProviderItemRef& item);
FileProviderItemRef decodeItem(const nlohmann::json& value);

nlohmann::json encodeTemplate(const FileProviderItemTemplate& itemTemplate);
FileProviderItemTemplate decodeTemplate(const nlohmann::json& value);

// Null for no error.
nlohmann::json encodeError(const std::exception_ptr& error);
// Null for null; a FileProviderError or a RemoteError otherwise.
std::exception_ptr decodeError(const nlohmann::json& value);

}  // namespace tw::platform::FileProviderChannel
