/*
 * Exercises the scripted provider through its public methods with invented paths. One test follows
 * bookmarks through a move and a removal, the other the balance of started and stopped accesses.
 */
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"

#include <gtest/gtest.h>

namespace tw::platform::testing_support {
namespace {

TEST(ScriptedBookmarkProviderTest, PlaysMovedAndVanishedFolders) {
  ScriptedBookmarkProvider provider;
  EXPECT_THROW(provider.make("/unknown"), std::system_error);
  provider.addFolder("/home/u/Sync");
  provider.addFolder("/home/u/Other");
  const Bytes sync = provider.make("/home/u/Sync");
  const Bytes other = provider.make("/home/u/Other");
  // Distinct bytes let the two folders be moved and removed independently below.
  EXPECT_NE(sync, other);
  EXPECT_EQ(provider.resolve(sync), (BookmarkProvider::Resolved{"/home/u/Sync", false}));

  provider.moveFolder("/home/u/Sync", "/home/u/Moved");
  EXPECT_EQ(provider.resolve(sync), (BookmarkProvider::Resolved{"/home/u/Moved", true}));
  // Staleness belongs to the bookmark, not the folder: a new one for the new place starts fresh.
  EXPECT_EQ(provider.resolve(provider.make("/home/u/Moved")),
            (BookmarkProvider::Resolved{"/home/u/Moved", false}));

  provider.removeFolder("/home/u/Other");
  EXPECT_EQ(provider.resolve(other), std::nullopt);
  EXPECT_EQ(provider.resolve(Bytes{1, 2, 3}), std::nullopt);
}

TEST(ScriptedBookmarkProviderTest, CountsOpenAccesses) {
  ScriptedBookmarkProvider provider;
  EXPECT_TRUE(provider.startAccessing("/a"));
  EXPECT_TRUE(provider.startAccessing("/a"));
  provider.stopAccessing("/a");
  // Two starts and one stop leave a single entry.
  EXPECT_EQ(provider.openAccesses(), (std::multiset<std::filesystem::path>{"/a"}));
  provider.setGrantsAccess(false);
  EXPECT_FALSE(provider.startAccessing("/b"));
  // The refused start left no record of "/b".
  EXPECT_EQ(provider.openAccesses(), (std::multiset<std::filesystem::path>{"/a"}));
}

}  // namespace
}  // namespace tw::platform::testing_support
