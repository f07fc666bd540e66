// The File Provider extension's construction, preparation, request context, item lookup and
// upload step, driven through the test host against the local test server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/fileprovider/FileProviderItem.h"
#include "core/fileprovider/testing/FileProviderE2E.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/testing/Eventually.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/sharing/ShareManager.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
namespace FileProviderContainer = platform::FileProviderContainer;
using platform::FileProviderError;

std::string root() { return std::string(FileProviderContainer::root); }

// A file that cannot be opened reads as an empty string rather than throwing, so a comparison with
// expected text still fails.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ExtensionE2ETest : public FileProviderE2E {
 protected:
  // Source files live outside any "fp-" directory, so what a request later removes is the copy
  // made by `stage()`, not this file. The temporary stream closes at the end of its statement,
  // which puts the bytes on disk before the path is handed out.
  fs::path writeSource(const std::string& name, const std::string& content) {
    const fs::path path = scratch() / "sources" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Each job gets a fresh client file id and aims at `root_`; a test that needs another folder
  // overwrites `folderId` before the upload.
  UploadJob jobFor(const fs::path& staged, const std::string& name) {
    return UploadJob(UploadRequest{.sourcePath = staged.string(),
                                   .folderId = root_,
                                   .name = name,
                                   .clientFileId = randomUUIDString(),
                                   .origin = TransferOrigin::manual()});
  }

  // Every request of the system, each expected to fail with `code` without a per-item answer.
  void expectEveryRequestFails(int code) {
    auto& h = host();
    EXPECT_EQ(errorCode(h.item(root())->wait()->error), code);
    const auto fetched = h.fetchContents(randomUUIDString())->wait();
    EXPECT_EQ(errorCode(fetched->error), code);
    EXPECT_FALSE(fetched->contents);
    const auto thumbnails = h.fetchThumbnails({randomUUIDString()})->wait();
    EXPECT_EQ(errorCode(thumbnails->error), code);
    EXPECT_TRUE(thumbnails->thumbnails.empty());
    EXPECT_EQ(errorCode(h.deleteItem(randomUUIDString(), {})->wait()->error), code);
    // `enumerator()` returns an object instead of a progress with a completion, so its failure
    // arrives as an exception.
    EXPECT_EQ(thrownCode([&] { h.enumerator(root()); }), code);
  }
};

TEST_F(ExtensionE2ETest, AnIndexThatCannotBeOpenedFailsEveryRequestAsSignedOut) {
  // This has to be in place before `startHost()`, because the extension opens the index while it
  // is constructed. SQLite cannot open a directory as a database, which leaves the service absent.
  fs::create_directories(SharedContainer::databaseURL());  // a directory where the file goes
  startHost();
  EXPECT_EQ(extension().service(), nullptr);
  EXPECT_FALSE(extension().hasUploader());
  // Start-up traffic is dropped here, so the empty log at the end speaks only of the failed
  // requests: they stop at the missing context, before any call to the server.
  clearLog();
  expectEveryRequestFails(FileProviderError::notAuthenticated);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ExtensionE2ETest, AQueueDatabaseThatCannotBeOpenedStillReadsAndFetches) {
  app_ = appService();
  signUpApp();
  const RemoteFile file = putFile("notes.txt", "the notes");
  // Only the private queue's path is blocked; the shared index still opens, so reads have a
  // service while uploads have no queue.
  fs::create_directories(SharedContainer::directory("db", TWIdentifiers::appGroup) /
                         "fileprovider-queue.sqlite");
  startHost();
  ASSERT_NE(extension().service(), nullptr);
  EXPECT_FALSE(extension().hasUploader());

  EXPECT_EQ(host().item(file.id)->wait()->item->filename(), "notes.txt");
  const auto fetched = host().fetchContents(file.id)->wait();
  ASSERT_TRUE(fetched->contents) << errorCode(fetched->error);
  EXPECT_EQ(readFile(*fetched->contents), "the notes");

  // An upload has no queue to go to: cannotSynchronize, and its staged copy is gone.
  const fs::path staged = extension().stage(writeSource("new.txt", "new"));
  const auto context = extension().context();
  const UploadJob job = jobFor(staged, "new.txt");
  EXPECT_EQ(thrownCode([&] { extension().upload(job, *context.service, context.masterKey); }),
            FileProviderError::cannotSynchronize);
  // The parent is checked, not just the file: for a path named "content" the whole per-request
  // directory has to go, even though no transfer was ever queued.
  EXPECT_FALSE(fs::exists(staged.parent_path()));
}

TEST_F(ExtensionE2ETest, AnUploadLandsInTheIndexSignalsTheWorkingSetAndRemovesItsSource) {
  app_ = appService();
  signUpApp();
  startHost();
  const fs::path staged = extension().stage(writeSource("report.txt", "quarterly"));
  // `removeStaged()` recognises a staged file by this name, and the sweep finds abandoned
  // directories by the "fp-" prefix. Changing either here or there would leave plaintext copies
  // behind.
  EXPECT_EQ(staged.filename(), "content");
  EXPECT_TRUE(staged.parent_path().filename().string().starts_with("fp-"));
  const auto context = extension().context();
  const UploadJob job = jobFor(staged, "report.txt");
  // The call returns only after the preparation has ended and the transfer is done, so the index
  // and the staging directory can be checked without polling.
  const IndexItem uploaded = extension().upload(job, *context.service, context.masterKey);
  EXPECT_EQ(uploaded.name, "report.txt");
  // Read through the app's service rather than the extension's, which shows that the row reached
  // the shared database.
  EXPECT_EQ(app_->index()->item(uploaded.id)->name, "report.txt");
  EXPECT_FALSE(fs::exists(staged.parent_path()));
  EXPECT_TRUE(host().waitForWorkingSetSignals(1));
}

TEST_F(ExtensionE2ETest, AnUploadIntoASharedFolderJoinsItsLink) {
  app_ = appService();
  signUpApp();
  startHost();
  const auto context = extension().context();
  const IndexItem shared = context.service->createFolder("Shared", root_, randomUUIDString());
  // The link is created while the folder is still empty, so the file's entry in it can only come
  // from the upload below.
  const auto link = context.service->shares()->create(shared.id, std::nullopt, std::nullopt);

  UploadJob job = jobFor(extension().stage(writeSource("in.txt", "inside")), "in.txt");
  job.folderId = shared.id;
  const IndexItem uploaded = extension().upload(job, *context.service, context.masterKey);
  // Keyed by entity id, so the order in which the server lists the entries does not matter.
  std::map<std::string, std::optional<std::string>> entries;
  for (const auto& entry : context.service->api()->share(link.share.id).entries) {
    entries[entry.entityId] = entry.blobId;
  }
  // A folder has no blob, hence its empty value; the file's entry must carry the same blob id as
  // the uploaded row. Comparing whole maps also rejects an entry for anything else.
  EXPECT_EQ(entries, (std::map<std::string, std::optional<std::string>>{
                         {shared.id, std::nullopt}, {uploaded.id, uploaded.blobId}}));
}

// Preparation: every row of the private queue goes, whatever its state; in the staging and
// fetch root an "fp-" entry older than 600 s goes (a link as a link), and so does one whose date
// cannot be read; younger ones and other names stay.
TEST_F(ExtensionE2ETest, PreparationEmptiesTheQueueAndSweepsOldRequestDirectories) {
  const fs::path queueURL =
      SharedContainer::directory("db", TWIdentifiers::appGroup) / "fileprovider-queue.sqlite";
  {
    // The inner scope closes this connection before the extension opens the same database.
    LocalIndex queueIndex(queueURL);
    for (const auto state : {TransferRecord::State::pending, TransferRecord::State::running,
                             TransferRecord::State::failed, TransferRecord::State::paused}) {
      TransferRecord record;
      record.id = randomUUIDString();
      record.title = "left over";
      record.payload = bytesOf("{}");
      // The row is inserted first and then updated to the state under test, giving one row for
      // each of the four states.
      queueIndex.insertTransfer(record, std::nullopt);
      record.state = state;
      queueIndex.updateTransfer(record);
    }
    // Without this check the later wait for an empty queue would also pass if nothing had been
    // planted.
    ASSERT_EQ(queueIndex.transfers(std::nullopt, 100).size(), 4u);
  }

  auto clock = std::make_shared<ManualClock>();
  const double now = clock->now().secondsSince1970;
  // The ages sit one second either side of the 600 s limit: 601 is stale and 599 is not.
  // "old-other" is old enough but lacks the prefix, and "fp-undated" is left out on purpose so
  // that its date is missing.
  const std::map<std::string, double> ages = {
      {"fp-old", 601}, {"fp-young", 599}, {"old-other", 601}, {"fp-link", 601}};
  TarnwellFileProviderExtension::Options options;
  options.clock = clock;
  // The directories are really brand new, so their ages are supplied by name. The captures are
  // copies because the preparation task calls this on its own thread, and the name alone decides,
  // so both roots get the same answers.
  options.entryDate = [ages, now](const fs::path& entry) -> std::optional<Date> {
    const auto it = ages.find(entry.filename().string());
    if (it == ages.end()) return std::nullopt;  // "fp-undated"
    return Date{now - it->second};
  };
  const fs::path target = scratch() / "link-target";
  fs::create_directories(target);
  // Each directory holds a file, so a sweep that removes only empty directories would fail here.
  const auto plant = [&](const fs::path& directory) {
    fs::create_directories(directory);
    for (const auto* name : {"fp-old", "fp-young", "old-other", "fp-undated"}) {
      fs::create_directories(directory / name);
      std::ofstream(directory / name / "content") << "x";
    }
    fs::create_directory_symlink(target, directory / "fp-link");
  };
  // With the system's manager both roots are its temporary directory; without one the staging
  // root is the container's "tmp-plain".
  const fs::path domainTemporary = scratch() / "fileprovider" / "com.velkor.tarnwell.test" / "tmp";
  plant(domainTemporary);
  plant(SharedContainer::plaintextTemp());

  // The rounds reach different directories, both planted beforehand. The queue rows are planted
  // once, so the first round empties them and the second finds the queue still empty.
  for (const bool providesManager : {true, false}) {
    SCOPED_TRACE(providesManager ? "manager" : "no manager");
    const fs::path directory = providesManager ? domainTemporary : SharedContainer::plaintextTemp();
    startHost(options, providesManager);
    // The constructor only starts the preparation, so its results have to be polled for.
    ASSERT_TRUE(eventually([&] {
      // The link is tested through `symlink_status`, since a plain `exists` follows it and would
      // report a dangling link as gone.
      return !fs::exists(directory / "fp-old") && !fs::exists(directory / "fp-undated") &&
             !fs::exists(fs::symlink_status(directory / "fp-link"));
    }));
    EXPECT_TRUE(fs::exists(directory / "fp-young" / "content"));
    EXPECT_TRUE(fs::exists(directory / "old-other" / "content"));
    // Had the sweep followed the link, its target would be missing.
    EXPECT_TRUE(fs::is_directory(target));
    // Each poll opens the database afresh and so reads what is stored at that moment.
    EXPECT_TRUE(
        eventually([&] { return LocalIndex(queueURL).transfers(std::nullopt, 100).empty(); }));
  }
}

TEST_F(ExtensionE2ETest, EntryDatesAreThoseOfTheEntryItself) {
  const fs::path file = scratch() / "dated";
  std::ofstream(file) << "x";
  // The file is dated 48 hours back while the link is made now, so their dates differ by about 48
  // hours; the check for more than 47 leaves an hour of slack. Following the link would give a
  // difference of zero.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(48));
  const fs::path link = scratch() / "link";
  fs::create_symlink(file, link);
  const auto fileDate = TarnwellFileProviderExtension::modificationDate(file);
  const auto linkDate = TarnwellFileProviderExtension::modificationDate(link);
  ASSERT_TRUE(fileDate && linkDate);
  EXPECT_GT(linkDate->secondsSince1970 - fileDate->secondsSince1970, 47 * 3600.0);
  // No date is also what makes the sweep remove an "fp-" entry.
  EXPECT_FALSE(TarnwellFileProviderExtension::modificationDate(scratch() / "missing"));
}

// The context follows the containing app's keychain: signed out, signed in, signed out by the
// app, and another account signed in, all on one extension instance.
TEST_F(ExtensionE2ETest, TheContextFollowsTheContainingAppsAccount) {
  app_ = appService();
  // The extension starts while nobody is signed in and is not restarted below, so each change of
  // account has to be picked up by a later request.
  startHost();
  EXPECT_EQ(errorCode(host().item(root())->wait()->error), FileProviderError::notAuthenticated);

  signUpApp("first");
  const auto rootAnswer = host().item(root())->wait();
  ASSERT_TRUE(rootAnswer->item) << errorCode(rootAnswer->error);
  EXPECT_EQ(rootAnswer->item->filename(), "Tarnwell");
  const MasterKey firstKey = extension().context().masterKey;
  putFile("first.txt", "first");

  // Nothing tells the extension about the sign-out; the next request finds out by reading the
  // keychain.
  app_->signOut(/*remote=*/true);
  EXPECT_EQ(errorCode(host().item(root())->wait()->error), FileProviderError::notAuthenticated);
  EXPECT_EQ(thrownCode([&] { host().enumerator(root()); }), FileProviderError::notAuthenticated);

  // The app removes the domain at sign-out and registers it again at sign-in.
  host().linuxDomainManager()->removeDomain(host().domain(),
                                            platform::FileProviderDomainRemovalMode::removeAll);
  signUpApp("second");
  host().linuxDomainManager()->addDomain(host().domain());
  putFile("second.txt", "second");

  const MasterKey secondKey = *app_->vault()->masterKey();
  // If both accounts had the same key, the next check would pass even with a stale one.
  ASSERT_NE(secondKey, firstKey);
  EXPECT_EQ(extension().context().masterKey, secondKey);
  EXPECT_EQ(extension().context().rootId, root_);
  const auto enumerator = host().enumerator(root());
  const auto listed = host().enumerateItems(*enumerator, {})->wait();
  ASSERT_TRUE(listed && !listed->error) << errorCode(listed->error);
  // Exactly one item: a row left from the first account, such as "first.txt", would show up as a
  // second.
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0]->filename(), "second.txt");
}

TEST_F(ExtensionE2ETest, ItemLookups) {
  app_ = appService();
  signUpApp();
  startHost();

  // The system's own containers answer at once, before the entry point returns.
  for (const auto container : {FileProviderContainer::trash, FileProviderContainer::workingSet}) {
    const auto request = host().item(std::string(container));
    // Checked before `wait()`, which would otherwise hide a request that finishes only later.
    EXPECT_TRUE(request->isCompleted());
    EXPECT_EQ(errorCode(request->wait()->error), FileProviderError::noSuchItem);
    EXPECT_EQ(request->progress()->totalUnitCount(), 0);
  }

  // A deleted row is answered from the index, without the server.
  const RemoteFile trashed = putFile("trashed.txt", "t");
  // Only the index row is marked; the server still holds the file as live, so an answer placed in
  // the trash must come from the index.
  app_->index()->markDeleted(trashed.id, Date{1'700'000'000});
  clearLog();
  const auto deleted = host().item(trashed.id)->wait();
  ASSERT_TRUE(deleted->item);
  EXPECT_EQ(deleted->item->parentItemIdentifier(), FileProviderContainer::trash);
  EXPECT_TRUE(requests().empty());

  // An id the index lacks is looked up and recorded; a folder after a failed file lookup.
  const RemoteFile unknownFile = putFile("remote.txt", "r");
  const IndexItem unknownFolder = makeFolder("Remote");
  for (const auto& id : {unknownFile.id, unknownFolder.id}) {
    // Without its row the id goes to `fetchRemote()`, which asks for a file first, so the folder's
    // id is found only by the second lookup.
    app_->index()->remove(id);
    const auto request = host().item(id);
    const auto found = request->wait();
    ASSERT_TRUE(found->item) << errorCode(found->error);
    EXPECT_EQ(found->item->itemIdentifier(), id);
    EXPECT_TRUE(app_->index()->item(id).has_value());
    // The progress is completed only when a value was produced; on an error it stays as it was.
    EXPECT_EQ(request->progress()->completedUnitCount(), 1);
  }

  // Unknown to the server: noSuchItem. Both lookups dropped: the server is out of reach, which
  // says nothing of the item.
  const std::string stranger = randomUUIDString();
  EXPECT_EQ(errorCode(host().item(stranger)->wait()->error), FileProviderError::noSuchItem);
  // Both paths are dropped, and the count of 100 far exceeds the two lookups, so repeated attempts
  // fail as well. Answering noSuchItem here would tell the system that an item is gone when the
  // server was merely unreachable.
  fault({{"action", "drop"}, {"path", "/v1/files/" + stranger}, {"count", 100}});
  fault({{"action", "drop"}, {"path", "/v1/folders/" + stranger}, {"count", 100}});
  EXPECT_EQ(errorCode(host().item(stranger)->wait()->error), FileProviderError::serverUnreachable);

  // An identifier that is no single path segment never reaches the server.
  clearLog();
  // Which error comes back is left open; what matters is the empty log. Placed in a request path,
  // ".." could resolve to a different route.
  EXPECT_NE(errorCode(host().item("..")->wait()->error), 0);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tw::testing_support
