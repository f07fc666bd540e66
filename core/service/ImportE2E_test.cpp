/*
 * Imports local files and folders into a signed-in service and compares the returned summary with
 * the queued uploads, the copies in the staging folder and the state of the server. Most tests
 * leave the transfer queue stopped, so rows and copies stay where they can be read;
 * importAndUpload runs the queue, waits for the outcomes and stops it again. With the queue
 * stopped, its change handler runs on the importing thread during an enqueue. Tests use that
 * moment to record the order of uploads, to remove a file in the middle of an import, or to see
 * which accesses are open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/Encoding.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/testing/EventCounter.h"
#include "core/foundation/testing/Umask.h"
#include "core/index/IndexItem.h"
#include "core/index/LocalIndex.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/transfer/TransferOutcome.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadSource.h"
#include "crypto/ChunkCrypto.h"
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;

// An upper bound for the uploads of one wait, after which the wait counts as failed.
constexpr auto kUploadDeadline = std::chrono::seconds(60);

// Every outcome the service's queue reported, from whichever job thread.
class Outcomes {
 public:
  // The outcome is stored before it is counted, so a thread released by waitFor(n) finds at least
  // n entries in all().
  void add(const TransferOutcome& outcome) {
    {
      MutexLock lock(mutex_);
      all_.push_back(outcome);
    }
    counter_.count();
  }
  // n is the total since the fixture was made, not the number of outcomes still to come.
  bool waitFor(int n) { return counter_.waitFor(n, kUploadDeadline); }
  // Returns a copy, so callers can walk it without holding the lock while job threads go on
  // adding.
  std::vector<TransferOutcome> all() {
    MutexLock lock(mutex_);
    return all_;
  }

 private:
  Mutex mutex_;  // guards everything below
  std::vector<TransferOutcome> all_ GUARDED_BY(mutex_);
  EventCounter counter_;
};

// One queued row with its decoded job.
struct QueuedUpload {
  std::string transferId;
  UploadJob job;
};

// Binary mode keeps the bytes as they are. A file that can't be opened reads as empty text, not as
// an error.
std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the hash as hexadecimal text, the form in which an IndexItem carries it, so the two can be
// compared directly.
std::string sha256Of(const fs::path& file) {
  return Hex::encode(ChunkCrypto::sha256OfFile(file, UploadSource::kHashBufferSize).hash);
}

// regex_match has to cover the whole text, so an extension or any other extra character makes this
// false.
bool isLowerCaseUUID(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(text, uuid);
}

class ImportE2ETest : public ServiceE2E {
 protected:
  // The base class is set up first because makeService and the sign-up build on it. The queue is
  // not started here.
  void SetUp() override {
    ServiceE2E::SetUp();
    service_ = makeService();
    signUp(*service_, freshEmail("import"));
    root_ = service_->rootFolderId().value_or("");
    ASSERT_FALSE(root_.empty());
    // The handler holds its own reference to the recorder, so an outcome reported late does not
    // reach into a destroyed fixture.
    service_->queue()->addOutcomeHandler(
        [outcomes = outcomes_](const TransferOutcome& outcome) { outcomes->add(outcome); });
    local_ = scratch() / "local";
    fs::create_directories(local_);
  }

  void TearDown() override {
    // The service is released before the base class takes down what the service was built on.
    service_.reset();
    ServiceE2E::TearDown();
  }

  // A local file below the scratch folder "local", with its parents.
  fs::path write(const fs::path& relative, const std::string& contents) {
    const fs::path file = local_ / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the path is returned.
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  ImportSummary import(const std::vector<fs::path>& relative, const std::string& folderId) {
    std::vector<fs::path> items;
    for (const auto& path : relative) items.push_back(local_ / path);
    return service_->importItems(items, folderId, TransferOrigin::manual());
  }

  // Imports with the queue running and waits until every queued upload succeeded.
  ImportSummary importAndUpload(const std::vector<fs::path>& relative,
                                const std::string& folderId) {
    // waitFor counts from the start of the test, so earlier outcomes are added to the target:
    // after 3 uploads, an import of 4 files waits for 7.
    const int before = static_cast<int>(outcomes_->all().size());
    service_->queue()->start();
    const ImportSummary summary = import(relative, folderId);
    EXPECT_TRUE(outcomes_->waitFor(before + static_cast<int>(summary.files)));
    // This looks at the outcomes of earlier imports in the same test too; they must also have
    // succeeded.
    for (const auto& outcome : outcomes_->all()) {
      EXPECT_TRUE(std::holds_alternative<TransferOutcome::Uploaded>(outcome.value));
    }
    // Stopped again so that a later plain import leaves its rows in the queue to be inspected.
    service_->queue()->stop();
    return summary;
  }

  // Decodes the stored payload of each row, so the tests see what was saved and not what the
  // importer held in memory.
  std::vector<QueuedUpload> queued() const {
    std::vector<QueuedUpload> out;
    for (const auto& record : service_->queue()->snapshot()) {
      out.push_back({record.id, TWJSON::decode<UploadJob>(stringOf(record.payload))});
    }
    return out;
  }

  // The names of the uploads as they are enqueued, in that order: the queue tells its change
  // handler on the enqueueing thread, right after the new row is stored.
  std::shared_ptr<std::vector<std::string>> recordEnqueueOrder() {
    auto names = std::make_shared<std::vector<std::string>>();
    // Each call scans the whole queue and appends the names it has not seen yet. A second upload
    // with the same name is therefore not recorded, and the list has no lock, so use this only
    // while the queue is stopped.
    service_->queue()->setChangeHandler([this, names] {
      for (const auto& upload : queued()) {
        if (std::find(names->begin(), names->end(), upload.job.name) == names->end()) {
          names->push_back(upload.job.name);
        }
      }
    });
    return names;
  }

  static std::set<std::string> stagedNames() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(SharedContainer::importStaging())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The live child of the folder with that name, as the server lists it now.
  IndexItem cloudChild(const std::string& folderId, const std::string& name) const {
    // Asks the server again on each call instead of relying on the local index. If the name is
    // missing the failure is recorded and an empty item returned, so the test goes on.
    for (auto& child : service_->refreshFolder(folderId)) {
      if (child.name == name) return child;
    }
    ADD_FAILURE() << "no child named " << name;
    return {};
  }

  // Counts the logged requests that create a folder; call clearLog first to leave out those of the
  // preparation.
  int folderCreations() const {
    const auto log = requests();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const auto& request) {
      return request.method == "POST" && request.path == "/v1/folders";
    }));
  }

  const std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
  std::shared_ptr<TarnwellService> service_;
  std::string root_;
  fs::path local_;
};

TEST_F(ImportE2ETest, EmptyListStillRefreshesTheTarget) {
  // Drops the requests made by SetUp, so that a listing found below must come from the import.
  clearLog();
  EXPECT_EQ(import({}, root_), ImportSummary());
  const auto log = requests();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& request) {
    return request.is("GET", "/v1/folders/" + root_ + "/children");
  }));
}

TEST_F(ImportE2ETest, TargetGoneOnTheServerIsDestinationMissingAndMarkedDeleted) {
  const IndexItem gone = service_->createFolder("Gone", root_, randomUUIDString());
  // Deleting through the API object goes past the local index, which still shows the folder as
  // live. The assertion below confirms that stale state, without which the test would prove
  // nothing.
  service_->api()->deleteFolder(gone.id);
  service_->api()->deletePermanently(gone.id);
  ASSERT_FALSE(service_->index()->item(gone.id)->isDeleted());

  write("kept.txt", "never sent");
  try {
    import({"kept.txt"}, gone.id);
    FAIL() << "the import went on";
  } catch (const ImportError& error) {
    EXPECT_EQ(error.kind(), ImportError::Case::destinationMissing);
    EXPECT_STREQ(error.what(),
                 "This folder no longer exists in your cloud (it was deleted or moved to the Trash "
                 "elsewhere). Go back to My Files and try again.");
  }
  // The import itself corrects the stale row. The failure comes before the file is handled, so
  // there is neither a queued job nor a staged copy.
  EXPECT_TRUE(service_->index()->item(gone.id)->isDeleted());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(stagedNames().empty());
}

TEST_F(ImportE2ETest, OtherFailureOfTheTargetRefreshIsThrownUnchanged) {
  // A 403 says nothing about whether the folder exists, so it must not be turned into
  // destinationMissing.
  fault({{"action", "status"},
         {"method", "GET"},
         {"path", "/v1/folders/" + root_},
         {"status", 403},
         {"code", "forbidden"}});
  write("kept.txt", "never sent");
  try {
    import({"kept.txt"}, root_);
    FAIL() << "the import went on";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::forbidden);
  }
  // The root may have no row in the index at all; if it has one, it must not be marked deleted.
  const auto row = service_->index()->item(root_);
  EXPECT_TRUE(!row || !row->isDeleted());
  EXPECT_TRUE(queued().empty());
}

TEST_F(ImportE2ETest, SkipsClutterLinksAndSpecialFilesAndQueuesTheRest) {
  write("Mixed/.DS_Store", "finder");
  write("Mixed/notes.swp", "editor");
  write("Mixed/archive.tar.gz", "tarball");
  write("Mixed/Makefile", "all:\n");
  write("Mixed/report.pdf", "%PDF-1.7");
  // A name made of spaces alone is legal on disk; the upload is named "Untitled" instead.
  write("Mixed/   ", "blank name");
  // The link points at a file that is imported anyway, so following it would show as a fifth
  // upload.
  fs::create_symlink("report.pdf", local_ / "Mixed/current");
  ASSERT_EQ(::mkfifo((local_ / "Mixed/Pipe").c_str(), 0600), 0) << errno;
  const auto order = recordEnqueueOrder();

  const ImportSummary summary = import({"Mixed"}, root_);
  EXPECT_EQ(summary.files, 4);
  EXPECT_EQ(summary.folders, 1);
  EXPECT_EQ(summary.alreadyUploaded, 0);
  // Skipped entries are reported in the order of the walk, by code point: "." comes before "P",
  // which comes before "c" and "n".
  EXPECT_EQ(summary.skipped,
            (std::vector<std::string>{".DS_Store", "Pipe", "current", "notes.swp"}));
  // "Untitled" comes first because entries are sorted by their name on disk, where a space
  // precedes "M". Sorted by upload name it would follow "Makefile".
  EXPECT_EQ(*order,
            (std::vector<std::string>{"Untitled", "Makefile", "archive.tar.gz", "report.pdf"}));

  const IndexItem folder = cloudChild(root_, "Mixed");
  EXPECT_TRUE(folder.isFolder);
  struct Expected {
    std::string name;
    std::string onDisk;
    std::string mime;
    std::string stagedExtension;
  };
  const std::vector<Expected> expected = {
      {"Untitled", "   ", "application/octet-stream", ""},
      {"Makefile", "Makefile", "application/octet-stream", ""},
      {"archive.tar.gz", "archive.tar.gz", "application/gzip", ".gz"},
      {"report.pdf", "report.pdf", "application/pdf", ".pdf"},
  };
  const auto uploads = queued();
  ASSERT_EQ(uploads.size(), expected.size());
  std::set<std::string> staged;
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    const auto it = std::find_if(uploads.begin(), uploads.end(),
                                 [&](const auto& upload) { return upload.job.name == want.name; });
    ASSERT_NE(it, uploads.end());
    const UploadJob& job = it->job;
    const fs::path source = job.sourcePath;
    // The copy is named by a fresh UUID plus the last extension, so "archive.tar.gz" keeps just
    // ".gz". The real name travels in the job.
    EXPECT_EQ(source.parent_path(), SharedContainer::importStaging());
    EXPECT_TRUE(isLowerCaseUUID(source.stem().string())) << source;
    EXPECT_EQ(source.extension().string(), want.stagedExtension);
    EXPECT_EQ(contentsOf(source), contentsOf(local_ / "Mixed" / want.onDisk));
    // The copy can be read and written by its owner alone.
    EXPECT_EQ(modeOf(source), 0600u);
    staged.insert(source.filename().string());

    // The source is the importer's own copy, so the queue may remove it after the upload; the
    // user's file is a different path.
    EXPECT_TRUE(job.deleteSourceWhenDone);
    EXPECT_EQ(job.folderId, folder.id);
    EXPECT_EQ(job.mime, want.mime);
    EXPECT_EQ(job.mtime, std::nullopt);
    // With no file id and no base version, the job names no existing cloud file to replace.
    EXPECT_EQ(job.fileId, std::nullopt);
    EXPECT_EQ(job.baseVersion, std::nullopt);
    EXPECT_TRUE(isLowerCaseUUID(job.clientFileId));
    EXPECT_TRUE(isLowerCaseUUID(it->transferId));
    // The row's id and the client's file id are two separate UUIDs, so one can't stand in for the
    // other.
    EXPECT_NE(job.clientFileId, it->transferId);
    EXPECT_EQ(job.origin, TransferOrigin::manual());
    EXPECT_FALSE(job.requiresUnmetered);
    EXPECT_EQ(job.sha256, std::nullopt);
    EXPECT_EQ(job.nameAttempt, 1);
    EXPECT_FALSE(job.isConflictCopy);
  }
  // The staging folder holds these copies and nothing else, so the skipped entries left nothing
  // behind.
  EXPECT_EQ(stagedNames(), staged);
}

TEST_F(ImportE2ETest, WalksFoldersDepthFirstInCodePointOrderOfNFCNames) {
  // "é" written decomposed on disk sorts by its composed form U+00E9, after "z"; by the bytes
  // on disk it would come before "f".
  for (const char* name : {"a", "B", "file9", "file10", "f", "e\xCC\x81", "z"}) {
    write(fs::path("Order") / name, name);
  }
  write("Order/Sub/inner", "deeper");
  const auto order = recordEnqueueOrder();

  // The two folders are "Order" and "Sub"; the eight files are the seven directly in "Order" and
  // "inner".
  const ImportSummary summary = import({"Order"}, root_);
  EXPECT_EQ(summary.folders, 2);
  EXPECT_EQ(summary.files, 8);
  // "inner" stands where its folder "Sub" sorts, between "B" and "a", because a folder is walked
  // when its turn comes. "file10" precedes "file9" since digits are compared as characters. The
  // composed form is used for sorting only: the last upload keeps the decomposed name from disk.
  EXPECT_EQ(*order, (std::vector<std::string>{"B", "inner", "a", "f", "file10", "file9", "z",
                                              "e\xCC\x81"}));
}

TEST_F(ImportE2ETest, TopLevelLinksClutterAndPipesAreSkippedInTheOrderGiven) {
  write("Folder/inside.txt", "inside");
  fs::create_directory_symlink("Folder", local_ / "linked");
  write("~$draft.docx", "lock file");
  ASSERT_EQ(::mkfifo((local_ / "fifo").c_str(), 0600), 0) << errno;
  clearLog();

  const ImportSummary summary = import({"linked", "~$draft.docx", "fifo"}, root_);
  // The names come back in the order of the arguments; sorted, "fifo" would be first. The link to
  // a folder is skipped and not followed, so no cloud folder is made for it.
  EXPECT_EQ(summary, (ImportSummary{0, 0, 0, {"linked", "~$draft.docx", "fifo"}}));
  EXPECT_EQ(folderCreations(), 0);
  EXPECT_TRUE(queued().empty());
}

TEST_F(ImportE2ETest, StagedCopiesKeepOnlyTheLastExtensionAndRefuseLinksAndPipes) {
  struct Case {
    std::string name;
    std::string stagedExtension;
  };
  // A leading dot starts no extension, so ".bashrc" has none, and the trailing dot of "a." is
  // dropped. The case of an extension is kept, as with ".JPG".
  const std::vector<Case> cases = {
      {".bashrc", ""},       {"a.", ""}, {"Makefile", ""}, {"archive.tar.gz", ".gz"},
      {"photo.JPG", ".JPG"},
  };
  std::set<std::string> staged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = stageImportCopy(write(c.name, "contents of " + c.name));
    EXPECT_EQ(copy.parent_path(), SharedContainer::importStaging());
    // A UUID text is 36 characters long, so what follows it is exactly the extension.
    EXPECT_TRUE(isLowerCaseUUID(copy.filename().string().substr(0, 36)));
    EXPECT_EQ(copy.filename().string().substr(36), c.stagedExtension);
    EXPECT_EQ(contentsOf(copy), "contents of " + c.name);
    EXPECT_EQ(modeOf(copy), 0600u);
    staged.insert(copy.filename().string());
  }

  // The link's target was written by the loop above. The refusal is therefore about the link
  // itself and not about a missing file.
  fs::create_symlink("Makefile", local_ / "link");
  ASSERT_EQ(::mkfifo((local_ / "fifo").c_str(), 0600), 0) << errno;
  // A link is refused with ELOOP and a pipe with EINVAL. Waiting to read the pipe would hang the
  // test, as nothing writes to it.
  for (const auto& [name, error] : {std::pair{"link", ELOOP}, std::pair{"fifo", EINVAL}}) {
    SCOPED_TRACE(name);
    try {
      stageImportCopy(local_ / name);
      ADD_FAILURE() << "staged";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::error_code(error, std::generic_category()));
    }
  }
  // The refused sources left no partial copy in the staging folder.
  EXPECT_EQ(stagedNames(), staged);
}

TEST_F(ImportE2ETest, FolderOfOtherCaseIsReusedAndUnchangedFilesAreLeftOut) {
  write("first/Photos/same.jpg", std::string(5000, 'j'));
  write("first/Photos/resized.txt", "old");
  write("first/Photos/changed.txt", "abc");
  // The first set is really uploaded, so the second import has cloud files to be compared with.
  EXPECT_EQ(importAndUpload({"first/Photos"}, root_).files, 3);
  const IndexItem cloud = cloudChild(root_, "Photos");

  // The three files cover the three cases: identical bytes, a different size (3 and 5 bytes), and
  // equal size with different bytes. "abc" and "abd" can be told apart only by their contents.
  write("second/PHOTOS/same.jpg", std::string(5000, 'j'));
  write("second/PHOTOS/resized.txt", "older");
  write("second/PHOTOS/changed.txt", "abd");
  clearLog();
  const ImportSummary summary = import({"second/PHOTOS"}, root_);
  // Two files are queued, one folder is counted and one file was already uploaded. The folder
  // counts although it is reused and no creation request is sent.
  EXPECT_EQ(summary, (ImportSummary{2, 1, 1, {}}));
  EXPECT_EQ(folderCreations(), 0);

  std::set<std::string> names, sources;
  for (const auto& upload : queued()) {
    names.insert(upload.job.name);
    sources.insert(fs::path(upload.job.sourcePath).filename().string());
    EXPECT_EQ(upload.job.folderId, cloud.id);
    // The changed files are queued without the id of the cloud file that has their name.
    EXPECT_EQ(upload.job.fileId, std::nullopt);
  }
  EXPECT_EQ(names, (std::set<std::string>{"changed.txt", "resized.txt"}));
  EXPECT_EQ(stagedNames(), sources);  // the unchanged file was never staged
}

TEST_F(ImportE2ETest, LocalFolderNamedLikeACloudFileGetsANewFolder) {
  // This puts a plain file called "Reports" into the cloud, so the name is taken when the folder
  // of the same name is imported.
  write("file/Reports", "a file");
  EXPECT_EQ(importAndUpload({"file/Reports"}, root_).files, 1);
  const IndexItem file = cloudChild(root_, "Reports");
  ASSERT_FALSE(file.isFolder);

  write("folder/Reports/q1.txt", "numbers");
  clearLog();
  EXPECT_EQ(import({"folder/Reports"}, root_), (ImportSummary{1, 1, 0, {}}));
  const auto uploads = queued();
  ASSERT_EQ(uploads.size(), 1u);
  // The new folder is looked up by the id in the job, which shows that the upload goes to the
  // folder and not to the file.
  const auto folder = service_->index()->item(uploads[0].job.folderId);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isFolder);
  EXPECT_EQ(folder->parentId, root_);
  // The server holds the file's name in the folder, so the new folder is numbered.
  EXPECT_EQ(folder->name, "Reports (2)");
}

TEST_F(ImportE2ETest, FileRemovedBeforeItsCopyEndsTheImportAndKeepsEarlierJobs) {
  write("Batch/a.txt", "first");
  write("Batch/b.txt", "second");
  const fs::path last = write("Batch/c.txt", "third");
  // The folder is listed before its first file is queued; the queue tells its change handler
  // on the importing thread inside that enqueue, so the last file goes after the listing and
  // before its own copy, every time.
  service_->queue()->setChangeHandler([&] { fs::remove(last); });

  try {
    import({"Batch"}, root_);
    FAIL() << "the import went on";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    // The error names the user's file, not the staged copy that could not be made.
    EXPECT_EQ(error.path1(), last);
  }
  // The handler refers to a local variable of this test, so it is taken off before that goes out
  // of scope.
  service_->queue()->setChangeHandler(nullptr);
  std::set<std::string> names, sources;
  for (const auto& upload : queued()) {
    names.insert(upload.job.name);
    sources.insert(fs::path(upload.job.sourcePath).filename().string());
  }
  // The import stops at the missing file but takes nothing back: both earlier jobs stay queued,
  // and their copies stay with them.
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(stagedNames(), sources);
}

TEST_F(ImportE2ETest, AccessToEachItemLastsItsImportAlsoWhenItFails) {
  auto bookmarks = std::make_shared<platform::testing_support::ScriptedBookmarkProvider>();
  // The service from SetUp is released before its replacement is made with the scripted bookmark
  // provider. root_ is kept and remains the import target.
  service_.reset();
  TarnwellService::Options options;
  options.bookmarks = bookmarks;
  service_ = makeService("index.sqlite", std::move(options));
  write("a.txt", "a");
  write("Batch/b.txt", "b");
  // The queue is not running: it tells its change handler on the importing thread.
  std::vector<std::multiset<fs::path>> openAtEnqueue;
  service_->queue()->setChangeHandler([&] { openAtEnqueue.push_back(bookmarks->openAccesses()); });
  import({"a.txt", "Batch"}, root_);
  // At the first enqueue only "a.txt" is open, and at the second only "Batch": an item's access
  // ends before the next one begins. The file inside "Batch" has no access of its own and is
  // covered by the folder's.
  EXPECT_EQ(openAtEnqueue,
            (std::vector<std::multiset<fs::path>>{{local_ / "a.txt"}, {local_ / "Batch"}}));
  EXPECT_TRUE(bookmarks->openAccesses().empty());

  write("Later/c.txt", "c");
  // Queuing "c.txt" removes "d.txt" after the folder was listed, so the import fails while access
  // to "Later" is open. That access must be closed on the way out as well.
  service_->queue()->setChangeHandler([&] { fs::remove(local_ / "Later" / "d.txt"); });
  write("Later/d.txt", "d");
  EXPECT_THROW(import({"Later"}, root_), fs::filesystem_error);
  service_->queue()->setChangeHandler(nullptr);
  EXPECT_TRUE(bookmarks->openAccesses().empty());
}

TEST_F(ImportE2ETest, StartedQueueUploadsEveryImportedFileAndRemovesItsCopy) {
  // The size is 3 MiB and 17 bytes, so the file is no whole number of mebibytes.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two, so blocks of such a
  // size that were swapped or repeated would change the hash.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  write("Done/archive.tar.gz", "tarball");
  write("Done/Makefile", "all:\n");
  write("Done/large.bin", large);
  write("Done/Nested/empty.txt", "");

  const ImportSummary summary = importAndUpload({"Done"}, root_);
  // Four files and two folders, "Done" and "Nested"; the empty file counts and is uploaded like
  // the rest.
  EXPECT_EQ(summary, (ImportSummary{4, 2, 0, {}}));
  for (const auto& outcome : outcomes_->all()) {
    const auto* uploaded = std::get_if<TransferOutcome::Uploaded>(&outcome.value);
    ASSERT_TRUE(uploaded);
    // A finished upload must have removed the staged copy that its job names as the source.
    EXPECT_FALSE(fs::exists(uploaded->job.sourcePath)) << uploaded->job.sourcePath;
  }
  EXPECT_TRUE(stagedNames().empty());
  EXPECT_TRUE(queued().empty());

  const IndexItem done = cloudChild(root_, "Done");
  for (const char* name : {"archive.tar.gz", "Makefile", "large.bin"}) {
    // The hash listed by the server is compared with one computed from the user's own file, which
    // the import left in place.
    EXPECT_EQ(cloudChild(done.id, name).sha256, sha256Of(local_ / "Done" / name)) << name;
  }
  const IndexItem nested = cloudChild(done.id, "Nested");
  EXPECT_EQ(cloudChild(nested.id, "empty.txt").size, 0);
}

}  // namespace
}  // namespace tw::testing_support
