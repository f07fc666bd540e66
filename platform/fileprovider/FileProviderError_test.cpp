/*
 * Pins the numbers behind the named codes, then checks how an error forms its text and how it
 * compares with others. The comparisons build equal and nearly equal errors through both the
 * factories and the constructor.
 */
#include "platform/fileprovider/FileProviderError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::platform {
namespace {

// The numbers are written out a second time here on purpose: renumbering one of the listed
// enumerators fails this test instead of silently changing the code that an error carries.
TEST(FileProviderErrorTest, NamedCodes) {
  const std::vector<std::pair<int, int>> codes = {
      {FileProviderError::notAuthenticated, -1000},  {FileProviderError::filenameCollision, -1001},
      {FileProviderError::syncAnchorExpired, -1002}, {FileProviderError::insufficientQuota, -1003},
      {FileProviderError::serverUnreachable, -1004}, {FileProviderError::noSuchItem, -1005},
      {FileProviderError::directoryNotEmpty, -1007}, {FileProviderError::providerNotFound, -2001},
      {FileProviderError::cannotSynchronize, -2005}, {FileProviderError::excludedFromSync, -2010},
      {FileProviderError::fileWriteUnknown, 512},    {FileProviderError::userCancelled, 3072},
  };
  for (const auto& [named, value] : codes) EXPECT_EQ(named, value);
}

TEST(FileProviderErrorTest, DomainCodeAndDescription) {
  const auto noSuchItem = FileProviderError::fileProvider(FileProviderError::noSuchItem);
  EXPECT_EQ(noSuchItem.domain(), "NSFileProviderErrorDomain");
  EXPECT_EQ(noSuchItem.code(), -1005);
  EXPECT_EQ(noSuchItem.localizedDescription(), std::nullopt);
  EXPECT_STREQ(noSuchItem.what(), "NSFileProviderErrorDomain error -1005");

  const auto write = FileProviderError::cocoa(FileProviderError::fileWriteUnknown, "Disk full");
  EXPECT_EQ(write.domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(write.code(), 512);
  EXPECT_EQ(write.localizedDescription(), "Disk full");
  EXPECT_STREQ(write.what(), "Disk full");

  EXPECT_EQ(noSuchItem, FileProviderError("NSFileProviderErrorDomain", -1005, std::nullopt));
  // From here each pair differs in a single part, so that no part can drop out of the comparison
  // unnoticed: first a present description against an absent one, then the domain, then the code.
  EXPECT_NE(noSuchItem, FileProviderError::fileProvider(FileProviderError::noSuchItem, ""));
  EXPECT_NE(write, FileProviderError("NSFileProviderErrorDomain", 512, "Disk full"));
  EXPECT_NE(write, FileProviderError::cocoa(FileProviderError::userCancelled, "Disk full"));
}

}  // namespace
}  // namespace tw::platform
