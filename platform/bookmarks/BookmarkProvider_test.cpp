/*
 * Runs the Linux provider against real directories in a scratch area, since its answers come from
 * stat. The tests make a bookmark, then change what stands at the path and resolve again, covering
 * the same folder, a replacement, a missing folder and a plain file. Handwritten bytes cover the
 * parsing checks.
 */
#include "platform/bookmarks/BookmarkProvider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "core/foundation/testing/ScratchDirectory.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// Members are initialised in declaration order, so scratch_ must stay above folder_, which uses
// its path. folder_ is only a name until a test creates the directory.
class LinuxBookmarkProviderTest : public ::testing::Test {
 protected:
  testing_support::ScratchDirectory scratch_{"tw-bookmarks"};
  const fs::path folder_ = scratch_.path() / "Synced folder";
  LinuxBookmarkProvider provider_;
};

TEST_F(LinuxBookmarkProviderTest, ABookmarkResolvesToItsFolder) {
  fs::create_directory(folder_);
  const Bytes bookmark = provider_.make(folder_);
  const std::string text(bookmark.begin(), bookmark.end());
  const auto json = nlohmann::ordered_json::parse(text);
  // Parsing into ordered_json matters: plain json would sort the keys to dev, ino, path and the
  // dumped text would differ.
  EXPECT_EQ(text, json.dump());  // compact, in the order path, dev, ino
  EXPECT_EQ(text.rfind("{\"path\":", 0), 0u) << text;
  EXPECT_EQ(json.size(), 3u);
  EXPECT_EQ(json.at("path"), folder_.string());
  EXPECT_TRUE(json.at("dev").is_number_unsigned());
  EXPECT_TRUE(json.at("ino").is_number_unsigned());

  EXPECT_EQ(provider_.resolve(bookmark), (BookmarkProvider::Resolved{folder_, false}));
  // Renaming the folder's contents changes nothing.
  std::ofstream(folder_ / "file") << "x";
  // A new entry alters the folder's timestamps but not its device or inode.
  EXPECT_EQ(provider_.resolve(bookmark), (BookmarkProvider::Resolved{folder_, false}));
}

TEST_F(LinuxBookmarkProviderTest, AnotherFolderAtThePathIsStale) {
  fs::create_directory(folder_);
  const Bytes bookmark = provider_.make(folder_);
  // The old folder is moved aside and not deleted, so its inode stays in use. After a deletion the
  // file system could give the same number to the new folder, which would then look unchanged.
  fs::rename(folder_, scratch_.path() / "moved");
  fs::create_directory(folder_);
  EXPECT_EQ(provider_.resolve(bookmark), (BookmarkProvider::Resolved{folder_, true}));
  // Made again, it is fresh.
  EXPECT_EQ(provider_.resolve(provider_.make(folder_)),
            (BookmarkProvider::Resolved{folder_, false}));
}

TEST_F(LinuxBookmarkProviderTest, NothingResolvesForAMissingFolderOrBadBytes) {
  fs::create_directory(folder_);
  const Bytes bookmark = provider_.make(folder_);
  fs::remove(folder_);
  EXPECT_EQ(provider_.resolve(bookmark), std::nullopt);
  // stat succeeds on this file, so the answer depends on the directory test.
  std::ofstream(folder_) << "a file in the folder's place";
  EXPECT_EQ(provider_.resolve(bookmark), std::nullopt);

  // Where a path is given as text it is "/", an existing directory, so the refusal comes from the
  // fields and not from a missing folder. For example, -1 parses as a signed number and "1" as a
  // string, and neither is accepted as unsigned.
  for (const std::string& garbage : std::vector<std::string>{
           "", "not json", "[]", "{\"path\":\"/\"}", "{\"path\":1,\"dev\":1,\"ino\":1}",
           "{\"path\":\"/\",\"dev\":-1,\"ino\":1}", "{\"path\":\"/\",\"dev\":1,\"ino\":\"1\"}",
           std::string("\xff\xfe{", 3)}) {
    EXPECT_EQ(provider_.resolve(Bytes(garbage.begin(), garbage.end())), std::nullopt) << garbage;
  }
}

TEST_F(LinuxBookmarkProviderTest, OnlyExistingDirectoriesCanBeBookmarked) {
  std::ofstream(scratch_.path() / "file") << "x";
  // The file reaches the explicit ENOTDIR branch, the missing path the failed stat.
  for (const fs::path& path : {scratch_.path() / "file", scratch_.path() / "missing"}) {
    EXPECT_THROW(provider_.make(path), std::system_error) << path;
  }
}

TEST_F(LinuxBookmarkProviderTest, AccessIsNeverGrantedAndStoppingIsHarmless) {
  EXPECT_FALSE(provider_.startAccessing(scratch_.path()));
  provider_.stopAccessing(scratch_.path());
}

}  // namespace
}  // namespace tw::platform
