#pragma once

// The answers of a server that hands out an earlier version of a file as current, for the
// tests of every download path.

#include <string>
#include <vector>

#include "core/foundation/TWJSON.h"
#include "core/wire/Entities.h"
#include "core/wire/FolderFileBodies.h"

namespace tw::testing_support {

struct RolledBackAnswer {
  std::string what;
  std::string path;  // the request the answer replaces, GET
  JSON faultRule;    // for the local test server's POST /__control/faults
};

// The earlier version's record in place of the file's current one, and its download
// information in place of the current one's: each the next answer to its GET, 200, as given.
inline std::vector<RolledBackAnswer> rolledBackAnswers(const RemoteFile& earlier,
                                                       const DownloadInfo& earlierInfo) {
  const std::string filePath = "/v1/files/" + earlier.id;
  const auto answer = [](const std::string& path, const JSON& body) {
    return JSON{{"action", "raw"},
                {"method", "GET"},
                {"path", path},
                {"status", 200},
                {"contentType", "application/json"},
                {"body", body.dump()}};
  };
  return {
      {"record", filePath, answer(filePath, JSON{{"file", earlier.toJSON()}})},
      {"download information", filePath + "/download",
       answer(filePath + "/download", earlierInfo.toJSON())},
  };
}

}  // namespace tw::testing_support
