#pragma once

#include <string>

#include "devserver/Router.h"
#include "devserver/State.h"

// The tree endpoints under /v1: folders (create, get, children, rename and move, trash,
// restore), files (create over a stored blob, get, rename and move, trash, restore, versions,
// restore a version, download information, thumbnails), the trash (list, restore, delete one,
// empty) and the change feed.
//
// Rules the client relies on: one account never sees another's items (they are 404); a name
// clashes when a live sibling (folder or file) carries the same blind index; a stale base
// version is a 409 "version_conflict" with the current record in details.file; a missing or
// trashed target folder is a 404 with details {reason: "folder_missing", folderId, trashed};
// every mutation appends one change with the entity's new record to the account's feed.
//
// Thread safety: handlers may run on any thread; each holds the state's mutex while it runs.
namespace tw::devserver {

class TreeApi {
 public:
  explicit TreeApi(State& state);
  void addRoutes(Router& router);

 private:
  Response createFolder(const Request& request);
  Response getFolder(const Request& request, const std::string& id);
  Response children(const Request& request, const std::string& id);
  Response updateFolder(const Request& request, const std::string& id);
  Response trashFolder(const Request& request, const std::string& id);
  Response restoreFolder(const Request& request, const std::string& id);
  Response createFile(const Request& request);
  Response getFile(const Request& request, const std::string& id);
  Response updateFile(const Request& request, const std::string& id);
  Response trashFile(const Request& request, const std::string& id);
  Response restoreFile(const Request& request, const std::string& id);
  Response versions(const Request& request, const std::string& id);
  Response restoreVersion(const Request& request, const std::string& id,
                          const std::string& version);
  Response downloadInfo(const Request& request, const std::string& id);
  Response putThumbnail(const Request& request, const std::string& id);
  Response getThumbnail(const Request& request, const std::string& id);
  Response trash(const Request& request);
  Response restoreFromTrash(const Request& request, const std::string& id);
  Response deleteFromTrash(const Request& request, const std::string& id);
  Response emptyTrash(const Request& request);
  Response changes(const Request& request);

  // Shared by the folder, file and trash endpoints.
  nlohmann::json restoreFolderLocked(const Caller& caller, Folder& folder) REQUIRES(state_.mutex);
  nlohmann::json restoreFileLocked(const Caller& caller, File& file) REQUIRES(state_.mutex);

  State& state_;
};

}  // namespace tw::devserver
