// The extension program against the local test server, driven through the test host over the
// host side of the channel, with the containing app played by a service in this process on the
// same container, keychain and server, and another device of the account in a child process.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/api/testing/ChildProcess.h"
#include "core/fileprovider/FileProviderSupport.h"
#include "core/fileprovider/testing/FileProviderE2E.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/wire/Changes.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/extension/JsonLineChannel.h"
#include "platform/fileprovider/FileProviderExtensionProcess.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace FileProviderContainer = platform::FileProviderContainer;

constexpr const char* kOtherDevice = "FileProviderOtherDevice.DISABLED_Act";

// The password of the fixture's accounts, for the other device.
struct Password : ServiceE2E {
  static constexpr const char* value = kPassword;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names(const std::vector<platform::FileProviderItemRef>& items) {
  std::vector<std::string> found;
  for (const auto& item : items) found.push_back(item->filename());
  return found;
}

class FileProviderProgramE2ETest : public FileProviderE2E {
 protected:
  void SetUp() override {
    FileProviderE2E::SetUp();
    app_ = appService();
  }

  std::string signUpAs(const std::string& email) {
    root_ = signUp(*app_, email).session.rootFolderId;
    return root_;
  }

  EnumerationAnswer list(const std::string& container) {
    const auto enumerator = host().enumerator(container);
    auto answer = host().enumerateItems(*enumerator, {})->wait();
    return answer ? *answer : EnumerationAnswer{};
  }

  // Runs one step on another device of the account, signed in with kPassword.
  bool onOtherDevice(const std::string& email, std::map<std::string, std::string> step) {
    step["server"] = baseUrl();
    step["root"] = (scratch() / ("device-" + randomUUIDString())).string();
    step["email"] = email;
    return tw::testing::ChildProcess(kOtherDevice, step).succeeded();
  }
};

TEST_F(FileProviderProgramE2ETest, ServesTheAppsAccountUntilSignOutAndThenTheNextUser) {
  const auto email = freshEmail("program");
  signUpAs(email);
  const RemoteFile file = putFile("notes.txt", "first words");
  startProgramHost(TW_FILEPROVIDER_PROGRAM);

  EXPECT_EQ(names(list(std::string(FileProviderContainer::root)).items),
            std::vector<std::string>{"notes.txt"});

  const auto fetched = host().fetchContents(file.id)->wait();
  ASSERT_TRUE(fetched);
  ASSERT_FALSE(fetched->error);
  ASSERT_TRUE(fetched->contents);
  EXPECT_EQ(readFile(*fetched->contents), "first words");
  EXPECT_EQ(fetched->item->filename(), "notes.txt");

  // A rename on another device shows in the next change enumeration.
  const auto workingSet = host().enumerator(std::string(FileProviderContainer::workingSet));
  const auto anchor = host().currentSyncAnchor(*workingSet)->wait();
  ASSERT_TRUE(anchor && anchor->anchor);
  ASSERT_TRUE(onOtherDevice(email, {{"action", "rename"}, {"id", file.id}, {"name", "plan.txt"}}));
  const auto changes = host().enumerateChanges(*workingSet, *anchor->anchor)->wait();
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->error);
  EXPECT_EQ(names(changes->updated), std::vector<std::string>{"plan.txt"});

  // Deleting sends it to the server's trash.
  const auto item = host().item(file.id)->wait();
  ASSERT_TRUE(item && item->item);
  const auto deleted = host().deleteItem(file.id, item->item->itemVersion())->wait();
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->error);
  bool trashed = false;
  for (const auto& entry : app_->trashListing()) trashed |= entry.id == file.id;
  EXPECT_TRUE(trashed);

  // A sign-out in the app reaches the running program with its next request.
  app_->signOut(/*remote=*/false);
  EXPECT_EQ(errorCode(host().item(std::string(FileProviderContainer::root))->wait()->error),
            platform::FileProviderError::notAuthenticated);

  // Another user signs in in the app; the same program serves that user's tree, and what it
  // saves opens on another device of that user's.
  const auto next = freshEmail("program-next");
  signUpAs(next);
  putFile("theirs.txt", "other tree");
  EXPECT_EQ(names(list(std::string(FileProviderContainer::root)).items),
            std::vector<std::string>{"theirs.txt"});
  const auto saved = scratch() / "saved.txt";
  std::ofstream(saved, std::ios::binary) << "saved by the program";
  const auto created = host()
                           .createItem({"saved.txt", std::string(FileProviderContainer::root),
                                        platform::UTType::forExtension("txt")},
                                       platform::FileProviderItemField::contents, saved)
                           ->wait();
  ASSERT_TRUE(created && created->item);
  ASSERT_FALSE(created->error) << errorCode(created->error);
  EXPECT_TRUE(onOtherDevice(next, {{"action", "download"},
                                   {"id", created->item->itemIdentifier()},
                                   {"expected", saved.string()}}));
}

// The host's progress of a fetch follows the program's, in percent, to its end.
TEST_F(FileProviderProgramE2ETest, TheProgressOfAFetchEndsAtAllItsUnitsOnTheHost) {
  signUpAs(freshEmail("program-progress"));
  const RemoteFile file = putFile("progress.txt", "counted");
  startProgramHost(TW_FILEPROVIDER_PROGRAM);

  const auto fetch = host().fetchContents(file.id);
  const auto fetched = fetch->wait();
  ASSERT_TRUE(fetched && fetched->contents);
  EXPECT_EQ(readFile(*fetched->contents), "counted");
  EXPECT_EQ(fetch->progress()->totalUnitCount(), 100);
  EXPECT_EQ(fetch->progress()->completedUnitCount(), 100);
}

TEST_F(FileProviderProgramE2ETest, MalformedLinesGetErrorAnswersAndTheProgramKeepsServing) {
  signUpAs(freshEmail("program-lines"));
  std::vector<json> stray;
  Mutex strayMutex;
  startProgramHost(TW_FILEPROVIDER_PROGRAM);
  auto& process = this->program();
  process.setStrayAnswerHandler([&](const json& answer) {
    MutexLock lock(strayMutex);
    stray.push_back(answer);
  });

  // A line of 200 KB whose id nests 100,000 deep, a line past the program's limit and ids that
  // are not integers: each is answered in turn, and the id is repeated only when an integer.
  const std::string deepId = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string oversized =
      R"({"id": 9100, "request": "item", "identifier": ")" +
      std::string(platform::JsonLineChannel::defaultMaxLineBytes, 'a') + R"("})";
  struct Case {
    std::string line;
    std::optional<json> id;  // none: the answer has no "id"
    std::string message;
  };
  const std::vector<Case> cases = {
      {"this is not json", std::nullopt, "The line is not JSON."},
      {"[1, 2, 3]", std::nullopt, "The line is not a JSON object."},
      {R"({"id": 9001})", 9001, "The field \"request\" is missing."},
      {R"({"id": 9002, "request": "format the disk"})", 9002,
       "The request \"format the disk\" is unknown."},
      {R"({"id": 9003, "request": "item"})", 9003, "The field \"identifier\" is missing."},
      {R"({"id": 9004, "request": "item", "identifier": 5})", 9004,
       "The field \"identifier\" is not a string."},
      {R"({"id": "x", "request": "item", "identifier": "a"})", nullptr,
       "The field \"id\" is not an integer."},
      {R"({"id": 9005, "request": "enumerateItems", "enumerator": 77, "page": ""})", 9005,
       "No enumerator with the id 77 exists."},
      {R"({"request": "cancel", "target": 9999})", std::nullopt,
       "No request with the id 9999 is in flight."},
      {R"({"id": 9006, "request": "fetchContents", "identifier": "a", "version": {"content": "!"}})",
       9006, "The field \"content\" is not Base64 text."},
      {R"({"id": 9007, "request": "modifyItem", "item": {"identifier": "a"}})", 9007,
       "The field \"parent\" is missing."},
      {R"({"id": )" + deepId + R"(, "request": "item", "identifier": "a"})", std::nullopt,
       "The line nests arrays and objects deeper than 64 levels."},
      {oversized, std::nullopt, "The line is longer than 1048576 bytes."},
      {R"({"id": [[[1]]], "request": "item", "identifier": "a"})", nullptr,
       "The field \"id\" is not an integer."},
      {R"({"id": 1.5, "request": "item", "identifier": "a"})", nullptr,
       "The field \"id\" is not an integer."},
      {R"({"id": {"a": "b"}, "request": "item", "identifier": "a"})", nullptr,
       "The field \"id\" is not an integer."},
      {R"({"id": 9223372036854775808, "request": "item", "identifier": "a"})", nullptr,
       "The field \"id\" is not an integer."},
  };
  for (const auto& c : cases) ASSERT_TRUE(process.sendRawLine(c.line)) << c.line.substr(0, 80);
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(strayMutex);
    return stray.size() >= cases.size();
  }));
  {
    MutexLock lock(strayMutex);
    ASSERT_EQ(stray.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].line.substr(0, 80));
      json expected = {{"error", {{"message", cases[i].message}}}};
      if (cases[i].id) expected["id"] = *cases[i].id;
      EXPECT_EQ(stray[i], expected);
    }
  }

  // Still serving.
  const auto root = host().item(std::string(FileProviderContainer::root))->wait();
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->error);
  EXPECT_FALSE(process.hasEnded());
}

TEST_F(FileProviderProgramE2ETest, AnUnregisteredDomainIsRefused) {
  platform::FileProviderExtensionProcess::Options options;
  options.program = TW_FILEPROVIDER_PROGRAM;
  options.domainIdentifier = "com.velkor.tarnwell.unregistered";
  options.environment = {
      {"TW_APP_GROUP_DIR", SharedContainer::url(TWIdentifiers::appGroup).string()}};
  const auto process = platform::FileProviderExtensionProcess::start(options);
  EXPECT_TRUE(eventually([&] { return process->hasEnded(); }));
  std::exception_ptr error;
  bool answered = false;
  process->item(std::string(FileProviderContainer::root),
                [&](platform::FileProviderItemRef, std::exception_ptr e) {
                  error = e;
                  answered = true;
                });
  EXPECT_TRUE(answered);
  EXPECT_EQ(errorCode(error), platform::FileProviderError::providerNotFound);
}

// The other device of a test above: a service on a place of its own, signed in to the account,
// that does one step: "rename" the item `id` to `name`, or "download" the file `id` and compare
// it with the file `expected`.
TEST(FileProviderOtherDevice, DISABLED_Act) {
  using tw::testing::childParameter;
  const DevicePlace place(childParameter("root").value_or("/nonexistent"));
  place.activate();
  const auto service = placeService(place, childParameter("server").value_or(""));
  service->signIn(childParameter("email").value_or(""), Password::value, "Other device");
  service->syncChanges();
  const auto id = childParameter("id").value_or("");
  const auto item = service->index()->item(id);
  ASSERT_TRUE(item.has_value()) << id;
  const auto action = childParameter("action").value_or("");
  if (action == "rename") {
    service->renameOrMove(*item, childParameter("name"), std::nullopt);
  } else if (action == "download") {
    const auto copy = place.root() / "download";
    service->download(id, copy);
    EXPECT_EQ(readFile(copy), readFile(childParameter("expected").value_or("")));
  } else {
    FAIL() << "unknown step " << action;
  }
}

}  // namespace
}  // namespace tw::testing_support
