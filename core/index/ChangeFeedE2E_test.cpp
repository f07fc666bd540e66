#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>

#include "core/api/APIClient.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TestAccounts.h"
#include "core/index/ChangeFeedClient.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeychainStore.h"
#include "core/wire/FolderFileBodies.h"
#include "devserver/testing/DevServerProcess.h"

namespace tw {
namespace {

// The feed against the local test server: a tree made through the server is pulled into a
// fresh index, changed on the server, and pulled again.
class ChangeFeedE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::DevServerProcess>();
    dir_ = std::filesystem::temp_directory_path() / ("tw-feed-e2e-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(std::random_device{}()));
    api_ = std::make_shared<APIClient>(
        TWConfiguration(*URL::parse(server_->baseUrl()), std::nullopt, std::nullopt, "group.e2e"),
        KeychainStore::inMemory(), nullptr,
        APIClient::Environment{.lockDirectory = dir_ / "locks"});
    rootId_ = testing::signUpTestAccount(*api_, "feed@example.com").user.rootFolderId;
    index_ = std::make_shared<LocalIndex>(dir_ / "index.sqlite");
    feed_ = std::make_shared<ChangeFeedClient>(
        std::make_shared<APIClientChangeFeed>(api_), index_, [this] { return mk_; },
        [] { return std::optional<std::string>(); });
  }
  void TearDown() override {
    feed_.reset();
    index_.reset();
    api_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  RemoteFolder createFolder(const std::string& parentId, const std::string& name) {
    CreateFolderRequest request;
    request.parentId = parentId;
    request.metaEnc = mk_.sealMeta(FolderMeta(name));
    request.nameBlindIndex = mk_.nameBlindIndex(name);
    return api_->createFolder(request);
  }

  int changeRequests() {
    return testing::DevServerControl(server_->baseUrl()).countRequests("/v1/changes");
  }

  // The live folders of the server's tree, walked from the root, are exactly the index's live
  // items below the root, with the same parents and names.
  void expectIndexMatchesServer() {
    std::set<std::string> onServer;
    std::vector<std::string> toVisit{rootId_};
    while (!toVisit.empty()) {
      const std::string id = toVisit.back();
      toVisit.pop_back();
      for (const auto& folder : api_->allChildren(id).folders) {
        const auto item = index_->item(folder.id);
        ASSERT_TRUE(item) << folder.id;
        EXPECT_EQ(item->parentId, folder.parentId);
        EXPECT_EQ(item->name, mk_.openMeta(*folder.metaEnc).name());
        onServer.insert(folder.id);
        toVisit.push_back(folder.id);
      }
    }
    std::set<std::string> inIndex;
    for (const auto& entry : index_->descendants(rootId_)) inIndex.insert(entry.item.id);
    EXPECT_EQ(inIndex, onServer);
  }

  std::unique_ptr<testing::DevServerProcess> server_;
  std::filesystem::path dir_;
  std::shared_ptr<APIClient> api_;
  std::shared_ptr<LocalIndex> index_;
  std::shared_ptr<ChangeFeedClient> feed_;
  MasterKey mk_ = MasterKey::generate();
  std::string rootId_;
};

TEST_F(ChangeFeedE2ETest, PullsAThousandItemsInPagesAndFollowsLaterChanges) {
  // 34 folders of 35 subfolders, and 10 more at the top: 1234 folders.
  std::vector<RemoteFolder> top;
  for (int i = 0; i < 44; ++i) top.push_back(createFolder(rootId_, "Folder " + std::to_string(i)));
  for (int i = 0; i < 34; ++i) {
    for (int j = 0; j < 35; ++j) createFolder(top[i].id, "Sub " + std::to_string(j));
  }

  const auto changes = feed_->sync();
  EXPECT_GE(changes.size(), 1234u);
  EXPECT_EQ(changeRequests(), 3);  // pages of 500
  EXPECT_EQ(index_->children(top[0].id).size(), 35u);
  expectIndexMatchesServer();

  // Rename, move, trash and restore on the server; one more pull brings them all.
  UpdateFolderRequest rename;
  rename.metaEnc = mk_.sealMeta(FolderMeta("Renamed"));
  rename.nameBlindIndex = mk_.nameBlindIndex("Renamed");
  api_->updateFolder(top[1].id, rename);
  UpdateFolderRequest move;
  move.parentId = top[3].id;
  api_->updateFolder(top[2].id, move);
  api_->deleteFolder(top[40].id);
  api_->deleteFolder(top[41].id);
  api_->restoreFolder(top[41].id);

  feed_->sync();
  EXPECT_EQ(index_->item(top[1].id)->name, "Renamed");
  EXPECT_EQ(index_->item(top[2].id)->parentId, top[3].id);
  EXPECT_TRUE(index_->item(top[40].id)->isDeleted());
  EXPECT_FALSE(index_->item(top[41].id)->isDeleted());
  EXPECT_EQ(index_->children(rootId_).size(), 42u);  // one moved away, one in the trash
  expectIndexMatchesServer();
}

}  // namespace
}  // namespace tw
