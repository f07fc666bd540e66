// Creations and saves through the extension program, against the local test server: what the
// program stores reaches the account's other devices, and a program killed in the middle of a
// save is started again and finishes it once.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/api/testing/ChildProcess.h"
#include "core/fileprovider/testing/FileProviderE2E.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "platform/fileprovider/FileProviderExtensionProcess.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
namespace FileProviderContainer = platform::FileProviderContainer;
using platform::FileProviderItemField::contents;

// A file that cannot be opened reads as empty text, so it shows up as a failed comparison and not
// as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FileProviderProgramWritesE2ETest : public FileProviderE2E {
 protected:
  void SetUp() override {
    FileProviderE2E::SetUp();
    app_ = appService();
  }

  // Each file gets a directory with a random name, so two contents under one file name, such as
  // the two drafts of notes.txt, do not overwrite each other.
  fs::path write(const std::string& name, const std::string& content) {
    const auto path = scratch() / ("system-" + randomUUIDString()) / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone is given the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Whether another device of the account downloads exactly `expected` as the file `id`.
  bool otherDeviceReads(const std::string& email, const std::string& id,
                        const std::string& expected) {
    // The child runs the disabled test of that name, which signs in as `email`, downloads `id` and
    // compares the bytes with the file written here. Its new root directory gives it no local copy
    // to fall back on, so the content has to come from the server.
    return tw::testing::ChildProcess(
               "FileProviderOtherDevice.DISABLED_Act",
               {{"server", baseUrl()},
                {"root", (scratch() / ("device-" + randomUUIDString())).string()},
                {"email", email},
                {"action", "download"},
                {"id", id},
                {"expected", write("expected", expected).string()}})
        .succeeded();
  }
};

TEST_F(FileProviderProgramWritesE2ETest, CreatedAndSavedFilesReachAnotherDevice) {
  const auto email = freshEmail("program-writes");
  root_ = signUp(*app_, email).session.rootFolderId;
  startProgramHost(TW_FILEPROVIDER_PROGRAM);

  // The folder comes first because the file below needs its identifier as parent. It has no
  // contents, hence no changed fields and no file.
  const auto folder = host()
                          .createItem({"Docs", std::string(FileProviderContainer::root),
                                       platform::UTType::folder()},
                                      0, std::nullopt)
                          ->wait();
  ASSERT_TRUE(folder);
  ASSERT_FALSE(folder->error) << errorCode(folder->error);
  EXPECT_EQ(folder->item->filename(), "Docs");

  const auto created = host()
                           .createItem({"notes.txt", folder->item->itemIdentifier(),
                                        platform::UTType::forExtension("txt")},
                                       contents, write("notes.txt", "first draft"))
                           ->wait();
  ASSERT_TRUE(created);
  ASSERT_FALSE(created->error) << errorCode(created->error);
  const auto id = created->item->itemIdentifier();

  // Reads the first draft back through the program, so that a failure further down points at the
  // save and not at the creation.
  const auto fetched = host().fetchContents(id)->wait();
  ASSERT_TRUE(fetched && fetched->contents);
  EXPECT_EQ(readFile(*fetched->contents), "first draft");

  // The save builds on the item and version that the creation answered with.
  const auto saved = host()
                         .modifyItem(created->item, created->item->itemVersion(), contents,
                                     write("notes.txt", "second draft, longer"))
                         ->wait();
  ASSERT_TRUE(saved);
  ASSERT_FALSE(saved->error) << errorCode(saved->error);
  EXPECT_TRUE(otherDeviceReads(email, id, "second draft, longer"));
}

// The order of steps carries this test: the delay rule is set before the save starts, the kill
// waits until the rule has been used, and the restart waits until the process has ended. Otherwise
// the save might finish before the kill, and nothing would be left to resume.
TEST_F(FileProviderProgramWritesE2ETest, AProgramKilledDuringASaveFinishesItOnceWhenStartedAgain) {
  root_ = signUp(*app_, freshEmail("program-kill")).session.rootFolderId;
  const RemoteFile file = putFile("doc.txt", "as it was");
  startProgramHost(TW_FILEPROVIDER_PROGRAM);
  const auto item = host().item(file.id)->wait();
  ASSERT_TRUE(item && item->item);

  // The save's parts are held on the server until the program is gone; the rule is used up once
  // the first part arrives.
  fault({{"action", "delay"}, {"method", "PUT"}, {"path", "/storage/uploads/*"}, {"ms", 4000}});
  // Not waited for: its answer must still be outstanding when the program is killed.
  const auto save = host().modifyItem(item->item, item->item->itemVersion(), contents,
                                      write("doc.txt", "as it was saved"));
  // An empty list means that the first part has arrived and used up the rule, so the save is now
  // in progress. Parsing is told not to throw; an unreadable answer or one without "faults" counts
  // as not yet and is asked for again.
  ASSERT_TRUE(eventually([&] {
    const auto listed = control().call("GET", "/__control/faults");
    const auto body = nlohmann::json::parse(stringOf(listed.body), nullptr, false);
    return body.is_object() && body.value("faults", nlohmann::json()) == nlohmann::json::array();
  }));
  // SIGKILL cannot be caught, so the program gets no chance to finish, answer or tidy up.
  ASSERT_EQ(::kill(program().pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return program().hasEnded(); }));
  // The death of the program does not complete the request; it stays open for the restart to send
  // again.
  EXPECT_FALSE(save->isCompleted());

  const auto resent = host().restart();
  // The lookup of the item was answered before the kill, which leaves the save as the one request
  // to resend.
  ASSERT_EQ(resent.size(), 1u);
  const auto answer = resent.front()->wait();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->error) << errorCode(answer->error);
  EXPECT_FALSE(answer->shouldFetchContent);

  // One version is "as it was", the other the finished save; a third would mean that the save was
  // stored twice. The folder listing below likewise rules out a second file beside doc.txt.
  EXPECT_EQ(app_->versions(file.id).size(), 2u);
  std::vector<std::string> names;
  for (const auto& child : app_->refreshFolder(root_)) names.push_back(child.name);
  EXPECT_EQ(names, std::vector<std::string>{"doc.txt"});
  // Downloaded by the app's service and not through the program, so the bytes compared are those
  // the server holds.
  const auto copy = scratch() / "downloaded";
  app_->download(file.id, copy);
  EXPECT_EQ(readFile(copy), "as it was saved");
}

}  // namespace
}  // namespace tw::testing_support
