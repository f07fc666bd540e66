/*
 * Checks the two static functions that refuse an item and put the refusal into an error, without
 * building an extension, a service or a queue. The first test runs a table of names, types and
 * folder flags through the reason lookup and expects the exact text, or nothing for an accepted
 * item. The second turns one of those texts into an error and reads it back.
 */
#include "core/fileprovider/TarnwellFileProviderExtension.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/FileProviderError.h"
#include "platform/uti/UTType.h"

namespace tw {
namespace {

using platform::FileProviderError;
using platform::UTType;

const std::string kLinks = "Links and aliases aren't synced.";

TEST(TarnwellFileProviderExtensionTest, UnsupportedItemReasonsFirstMatchWins) {
  struct Case {
    std::string name;
    UTType type;
    bool isFolder;
    // Empty when the item is accepted.
    std::optional<std::string> reason;
  };
  // Used twice below, with the folder flag off and on: the flag alone separates a refused package
  // from an accepted folder.
  const UTType app = *UTType::forExtension("app");
  const std::vector<Case> cases = {
      {"draft.swp", UTType::data(), false,
       "\u201Cdraft.swp\u201D is a system or temporary file and isn't synced."},
      // A name that is never synced wins over a folder and over a link.
      {".DS_Store", UTType::folder(), true,
       "\u201C.DS_Store\u201D is a system or temporary file and isn't synced."},
      {"~$report.docx", UTType::symbolicLink(), false,
       "\u201C~$report.docx\u201D is a system or temporary file and isn't synced."},
      {"shortcut", UTType::symbolicLink(), false, kLinks},
      {"Alias", UTType::aliasFile(), false, kLinks},
      // A link is refused even when presented as a folder.
      {"linked folder", UTType::symbolicLink(), true, kLinks},
      {"Game.app", app, false,
       "Packages and bundles (like \u201CGame.app\u201D) aren't synced; zip them first."},
      {"Bare", UTType::directory(), false,
       "Packages and bundles (like \u201CBare\u201D) aren't synced; zip them first."},
      // Presented as a folder, a package is a folder.
      {"Game.app", app, true, std::nullopt},
      {"Photos", UTType::folder(), true, std::nullopt},
      {"notes.txt", *UTType::forExtension("txt"), false, std::nullopt},
      {"data", UTType::data(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace tells which row failed.
    SCOPED_TRACE(c.name + " as " + c.type.identifier());
    EXPECT_EQ(TarnwellFileProviderExtension::unsupportedItemReason(c.name, c.type, c.isFolder),
              c.reason);
  }
}

TEST(TarnwellFileProviderExtensionTest, ExcludedFromSyncErrorCarriesTheText) {
  const FileProviderError error = TarnwellFileProviderExtension::excludedFromSyncError(kLinks);
  // The code is written as a number, so a changed enumerator value fails here.
  EXPECT_EQ(error,
            FileProviderError(std::string(FileProviderError::fileProviderDomain), -2010, kLinks));
  EXPECT_EQ(std::string(error.what()), kLinks);
}

}  // namespace
}  // namespace tw
