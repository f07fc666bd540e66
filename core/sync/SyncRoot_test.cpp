/*
 * Checks path placement, exclusions, key form and equality of a sync root, then the storing and
 * opening of roots. Path placement needs real folders and a symbolic link, because part of the
 * answer comes from realpath. The storage tests run on defaults held in memory, and the bookmark
 * test on a scripted provider whose folders can be moved and removed, so neither touches the
 * user's settings or folders.
 */
#include "core/sync/SyncRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/testing/ScratchDirectory.h"
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"
#include "platform/defaults/Defaults.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using platform::testing_support::ScriptedBookmarkProvider;

// The other fields are fixed, so two roots built here are equal exactly when path and exclusions
// are.
SyncRoot rootAt(std::string localPath, std::vector<std::string> excluded = {}) {
  return SyncRoot{"r1", std::move(localPath), std::nullopt, "f1", "Sync", std::move(excluded)};
}

TEST(SyncRootTest, RelativePathsThroughRealAndLinkedPaths) {
  testing_support::ScratchDirectory scratch("tw-syncroot");
  // The scratch directory may itself lie behind a link. Its canonical form makes `real` the path
  // realpath gives, so that the link below is the one difference between `real` and `link`.
  const std::string real = fs::canonical(scratch.path()).string() + "/Sync";
  fs::create_directories(real + "/a/b");
  fs::create_directories(real + "x/a");  // a sibling whose name extends the root's
  const std::string link = fs::canonical(scratch.path()).string() + "/Link";
  fs::create_directory_symlink(real, link);

  struct Case {
    std::string root;
    std::string path;
    std::optional<std::string> relative;
  };
  // "/a/./b/../c" becomes "a/c" although no such file exists, since the text alone settles it.
  // "/../x" climbs out of the root before anything is compared. The rows with `link` as root find
  // paths given in real form through the resolved root.
  const std::vector<Case> cases = {
      {real, real, ""},
      {real, real + "/", ""},
      {real, real + "/a/b", "a/b"},
      {real, real + "/a/./b/../c", "a/c"},
      {real, real + "x/a", std::nullopt},
      {real, real + "x", std::nullopt},
      {real, real + "/../x", std::nullopt},
      {real, real + "/..", std::nullopt},
      {real, link + "/a/b", "a/b"},  // given through a link
      {real, link, ""},
      {real, scratch.path().string() + "/missing/x", std::nullopt},  // realpath fails
      {real, real + "/Cafe\u0301", "Caf\u00e9"},                     // compared in NFC
      {link, link + "/a", "a"},                                      // stored through a link
      {link, real + "/a/b", "a/b"},
      {link, link + "/", ""},
      {link, real + "x/a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rootAt(c.root).relativePath(c.path), c.relative) << c.root << " | " << c.path;
  }
}

TEST(SyncRootTest, ExclusionsCoverTheEntryAndWhatLiesBelowIt) {
  struct Case {
    std::vector<std::string> excluded;
    std::string key;
    bool isExcluded;
  };
  // "ab" shares its first letter with the entry "a" but has no "/" after it, and "b/a" has the
  // entry's name further down; neither is excluded. Excluding "a/b" leaves its parent "a" in.
  const std::vector<Case> cases = {
      {{"a"}, "a", true},      {{"a"}, "a/b", true},  {{"a"}, "ab", false},
      {{"a"}, "b/a", false},   {{"a/b"}, "a", false}, {{"a/b"}, "a/b/c", true},
      {{"x", "a"}, "a", true}, {{}, "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rootAt("/r", c.excluded).isExcluded(c.key), c.isExcluded) << c.key;
  }
}

TEST(SyncRootTest, KeyFormFoldsCompositionAndCase) {
  // The left side has "e" with a combining accent, the right side one composed capital letter.
  // Both end as the same lower-case composed text.
  EXPECT_EQ(SyncRoot::key("Cafe\u0301/Menu.TXT"), SyncRoot::key("CAF\u00c9/menu.txt"));
  EXPECT_EQ(SyncRoot::key("CAF\u00c9"), "caf\u00e9");
  EXPECT_EQ(SyncRoot::key("\u0130"), "i\u0307");  // full lower-case mapping, no locale
  EXPECT_EQ(SyncRoot::key(" A/ "), " a/ ");       // nothing trimmed
}

TEST(SyncRootTest, EqualOverEveryField) {
  const SyncRoot base{"r", "/p", Bytes{1}, "f", "n", {"x"}};
  EXPECT_EQ(base, base);
  // Six copies for the six fields. A new field needs a copy of its own here, or its part in
  // equality goes untested.
  std::vector<SyncRoot> changed(6, base);
  changed[0].id = "s";
  changed[1].localPath = "/q";
  changed[2].bookmark = std::nullopt;
  changed[3].remoteFolderId = "g";
  changed[4].displayName = "m";
  changed[5].excluded = {};
  for (const SyncRoot& other : changed) EXPECT_NE(other, base);
}

// Each test gets a fresh fixture and with it an empty store. The text helpers go round `save` and
// `load`, so a test can plant values that `save` would not write and see exactly what is stored.
class SyncRootStoreTest : public ::testing::Test {
 protected:
  void storeText(const std::string& text) const {
    store_.setData(Bytes(text.begin(), text.end()), SyncRootStore::kRootsKey);
  }
  std::optional<std::string> storedText() const {
    const auto data = store_.data(SyncRootStore::kRootsKey);
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
  }

  const SharedDefaultsStore store_{std::make_shared<platform::MemoryDefaults>(), ""};
};

TEST_F(SyncRootStoreTest, SavesCompactJSONAndThePathsAndLoadsThemBack) {
  const std::vector<SyncRoot> roots = {
      {"r1", "/home/u/Sync", Bytes{1, 2}, "f1", "My Files", {"a", "b/c"}},
      {"r2", "/home/u/Other", std::nullopt, "f2", "Other", {}},
  };
  SyncRootStore::save(roots, store_);
  // The exact text fixes the stored format: bytes 1 and 2 become "AQI=", a root without a bookmark
  // has no such key at all, and an empty exclusion list is still written as "[]".
  EXPECT_EQ(storedText(),
            R"([{"id":"r1","localPath":"/home/u/Sync","bookmark":"AQI=","remoteFolderId":"f1",)"
            R"("displayName":"My Files","excluded":["a","b/c"]},{"id":"r2","localPath":)"
            R"("/home/u/Other","remoteFolderId":"f2","displayName":"Other","excluded":[]}])");
  EXPECT_EQ(store_.stringArray(SyncRootStore::kPathsKey),
            (std::vector<std::string>{"/home/u/Sync", "/home/u/Other"}));
  EXPECT_EQ(SyncRootStore::load(store_), roots);

  // Saving no roots writes an empty array under both keys; it does not remove them.
  SyncRootStore::save({}, store_);
  EXPECT_EQ(storedText(), "[]");
  EXPECT_EQ(store_.stringArray(SyncRootStore::kPathsKey), std::vector<std::string>{});
  EXPECT_EQ(SyncRootStore::load(store_), std::vector<SyncRoot>{});
}

TEST_F(SyncRootStoreTest, LoadsStrictlyOrNothing) {
  // JSON allows "/" to be written as "\/", and both must load as the same path.
  const std::string good =
      R"({"id":"r","localPath":"\/p","remoteFolderId":"f","displayName":"n","excluded":["x"]})";
  const SyncRoot loaded{"r", "/p", std::nullopt, "f", "n", {"x"}};
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::vector<SyncRoot> roots;
  };
  // Cases that expect no roots are of two kinds: nothing stored, or a value refused as a whole.
  // The element without "excluded" follows a good one, which has to be dropped along with it.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, {}},
      {"escaped slash", "[" + good + "]", {loaded}},
      {"null bookmark",
       R"([{"id":"r","localPath":"/p","bookmark":null,"remoteFolderId":"f","displayName":"n",)"
       R"("excluded":["x"]}])",
       {loaded}},
      {"unknown keys",
       R"([{"extra":1,"id":"r","localPath":"/p","remoteFolderId":"f","displayName":"n",)"
       R"("excluded":["x"],"more":{"a":[]}}])",
       {loaded}},
      {"one element without excluded",
       "[" + good + R"(,{"id":"s","localPath":"/q","remoteFolderId":"f","displayName":"n"}])",
       {}},
      {"wrong type",
       R"([{"id":1,"localPath":"/p","remoteFolderId":"f","displayName":"n","excluded":[]}])",
       {}},
      {"exclusion not a string",
       R"([{"id":"r","localPath":"/p","remoteFolderId":"f","displayName":"n","excluded":[1]}])",
       {}},
      {"bookmark without padding",
       R"([{"id":"r","localPath":"/p","bookmark":"AQI","remoteFolderId":"f","displayName":"n",)"
       R"("excluded":[]}])",
       {}},
      {"bookmark with white space",
       R"([{"id":"r","localPath":"/p","bookmark":"AQ I=","remoteFolderId":"f",)"
       R"("displayName":"n","excluded":[]}])",
       {}},
      {"not an array", good, {}},
      {"not JSON", "[{", {}},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      storeText(*c.stored);
    } else {
      // The cases share one store, so the value left by the case before would otherwise be loaded
      // here.
      store_.removeObject(SyncRootStore::kRootsKey);
    }
    EXPECT_EQ(SyncRootStore::load(store_), c.roots) << c.name;
    EXPECT_EQ(storedText(), c.stored) << c.name;  // a bad value stays until the next save
  }
}

TEST(SyncRootStoreAccessTest, OpensTheBookmarkedFolderWhereItIsNow) {
  ScriptedBookmarkProvider provider;
  provider.addFolder("/home/u/Sync");
  // Made before the folder moves, so the same bytes serve below as the stale bookmark.
  const Bytes bookmark = SyncRootStore::makeBookmark("/home/u/Sync", provider);

  // No bookmark: the stored path, nothing opened.
  SyncRoot plain = rootAt("/home/u/Plain");
  EXPECT_EQ(SyncRootStore::startAccessing(plain, provider), fs::path("/home/u/Plain"));
  EXPECT_EQ(plain, rootAt("/home/u/Plain"));
  EXPECT_TRUE(provider.openAccesses().empty());

  // Stale: the folder moved; the path follows it and the bookmark is made again.
  provider.moveFolder("/home/u/Sync", "/home/u/Moved");
  // The root still holds the old path and the old bookmark, as if read from a list saved before
  // the move.
  SyncRoot moved = rootAt("/home/u/Sync");
  moved.bookmark = bookmark;
  EXPECT_EQ(SyncRootStore::startAccessing(moved, provider), fs::path("/home/u/Moved"));
  EXPECT_EQ(moved.localPath, "/home/u/Moved");
  ASSERT_TRUE(moved.bookmark);
  EXPECT_NE(*moved.bookmark, bookmark);
  // The remade bookmark resolves to the new place and is no longer stale, so the next opening has
  // nothing to refresh.
  EXPECT_EQ(provider.resolve(*moved.bookmark),
            (platform::BookmarkProvider::Resolved{"/home/u/Moved", false}));
  // One entry in all: the root without a bookmark opened nothing, and the moved folder was opened
  // under its new path.
  EXPECT_EQ(provider.openAccesses(), (std::multiset<fs::path>{"/home/u/Moved"}));

  // Unresolvable: nothing, and the root stays as it was.
  provider.removeFolder("/home/u/Moved");
  // Taken after the successful opening, so it holds the new path and the remade bookmark. With the
  // folder gone, the bookmark does not resolve and the call returns before it changes either.
  const SyncRoot before = moved;
  EXPECT_EQ(SyncRootStore::startAccessing(moved, provider), std::nullopt);
  EXPECT_EQ(moved, before);
}

}  // namespace
}  // namespace tw
