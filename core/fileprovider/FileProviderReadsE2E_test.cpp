// The File Provider extension's requests that read the drive or remove from it: contents,
// thumbnails, deletion and enumerator creation, against the local test server.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fileprovider/testing/FileProviderE2E.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/sharing/Quarantine.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/images/ImageThumbnails.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
namespace FileProviderContainer = platform::FileProviderContainer;
using platform::FileProviderError;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The content is the same on every run: byte i is (i * 131 + 7) % 251, so it starts 7, 138, 18.
// The pattern repeats every 251 bytes, a prime, so a block of a power-of-two size that lands in
// another block's place gives different bytes unless the shift is a multiple of 251.
std::string randomContent(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
  return content;
}

// `getxattr` returns the value's length, or -1 on failure. A missing mark, an empty one and one
// longer than the 256-byte buffer all count as not quarantined.
bool isQuarantined(const fs::path& file) {
  char buffer[256];
  return ::getxattr(file.c_str(), std::string(Quarantine::attributeName).c_str(), buffer,
                    sizeof buffer) > 0;
}

// Gives each test a signed-up app service, `app_`, beside the extension host. Tests change the
// index through `app_` and watch how the host's requests respond.
class ReadsE2ETest : public FileProviderE2E {
 protected:
  // The account is signed up before the host starts, so each test begins with a session. Without
  // one, requests end with notAuthenticated, as later tests show.
  void SetUp() override {
    FileProviderE2E::SetUp();
    app_ = appService();
    signUpApp("reads");
    startHost();
  }

  std::vector<fs::path> fetchDirectories() { return requestDirectories("fp-fetch-"); }

  // Adds each comparison as 0 or 1. Tests call `clearLog` beforehand so that earlier uploads and
  // fetches are not counted.
  std::size_t requestsTo(const std::string& pathPrefix) {
    std::size_t count = 0;
    for (const auto& request : requests()) count += request.path.starts_with(pathPrefix);
    return count;
  }
};

TEST_F(ReadsE2ETest, FetchedContentsArriveWholeAndReceivedFilesAreQuarantined) {
  const std::string content = randomContent(700'000);
  const RemoteFile plain = putFile("plain.bin", content);
  const RemoteFile dropped =
      receiveDropFile(*app_, control(), root_, "dropped.txt", "from a stranger");

  const auto request = host().fetchContents(plain.id);
  const auto answer = request->wait();
  // An assertion that ends the test, because the lines below dereference the contents.
  ASSERT_TRUE(answer->contents) << errorCode(answer->error);
  EXPECT_EQ(readFile(*answer->contents), content);
  EXPECT_EQ(answer->item->itemIdentifier(), plain.id);
  EXPECT_EQ(request->progress()->completedUnitCount(), 100);
  // The file name is fixed, so it is the "fp-fetch-" directory around it that keeps fetches apart:
  // <domain temporary directory>/fp-fetch-.../content.
  EXPECT_EQ(answer->contents->filename(), "content");
  EXPECT_TRUE(answer->contents->parent_path().filename().string().starts_with("fp-fetch-"));
  EXPECT_EQ(answer->contents->parent_path().parent_path(), domainTemporaryDirectory());

  const auto received = host().fetchContents(dropped.id)->wait();
  ASSERT_TRUE(received->contents) << errorCode(received->error);
  EXPECT_EQ(readFile(*received->contents), "from a stranger");
  {
    // A file system without user attributes cannot carry the mark.
    std::ofstream(scratch() / "probe") << "x";
    // Skipping ends the test here: the marks and the directory count go unchecked, while the
    // contents have already been compared.
    if (::setxattr((scratch() / "probe").c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "no user attributes on " << scratch();
    }
  }
  EXPECT_TRUE(isQuarantined(*received->contents));
  // The account's own upload is the counterexample: a fetch that marked every file would pass the
  // check above.
  EXPECT_FALSE(isQuarantined(*answer->contents));
  // Both directories stay for the system to take the files.
  EXPECT_EQ(fetchDirectories().size(), 2u);
}

TEST_F(ReadsE2ETest, TwoFetchesOfOneItemBothSucceed) {
  const std::string content = randomContent(300'000);
  const RemoteFile file = putFile("shared.bin", content);
  // Both requests are started before either is waited for, so that they can overlap.
  const auto first = host().fetchContents(file.id);
  const auto second = host().fetchContents(file.id);
  for (const auto& request : {first, second}) {
    const auto answer = request->wait();
    ASSERT_TRUE(answer->contents) << errorCode(answer->error);
    EXPECT_EQ(readFile(*answer->contents), content);
  }
  // Waiting again on a finished request gives its answer again. The paths must differ, or the
  // system taking one file would remove the other's.
  EXPECT_NE(*first->wait()->contents, *second->wait()->contents);
}

TEST_F(ReadsE2ETest, AFailedOrCancelledFetchLeavesNoDirectory) {
  const RemoteFile file = putFile("fragile.bin", randomContent(200'000));
  // With a count of 100 the corruption also reaches repeated attempts, so the fetch has to fail in
  // the end and not recover on a retry.
  fault({{"action", "flipByte"}, {"method", "GET"}, {"path", "/storage/blobs/*"}, {"count", 100}});
  const auto failed = host().fetchContents(file.id)->wait();
  EXPECT_FALSE(failed->contents);
  EXPECT_FALSE(failed->item);
  EXPECT_NE(errorCode(failed->error), 0);
  EXPECT_TRUE(fetchDirectories().empty());

  // The remaining byte flips are removed first; otherwise the second fetch could fail from
  // corruption before it is cancelled. Dividing by 100 accepts any 2xx status.
  ASSERT_EQ(control().call("DELETE", "/__control/faults").status / 100, 2);
  fault({{"action", "delay"}, {"method", "GET"}, {"path", "/storage/blobs/*"}, {"ms", 30000}});
  // The failed fetch has already logged blob requests. Without clearing them the wait below would
  // succeed at once and the cancel could come before the download began.
  clearLog();
  const auto request = host().fetchContents(file.id);
  ASSERT_TRUE(eventually([&] { return requestsTo("/storage/blobs/") > 0; }));
  request->cancel();
  const auto cancelled = request->wait();
  EXPECT_EQ(errorCode(cancelled->error), FileProviderError::userCancelled);
  EXPECT_FALSE(cancelled->contents);
  EXPECT_TRUE(fetchDirectories().empty());
}

TEST_F(ReadsE2ETest, ThumbnailsComeOneByOneAndStopWhenCancelled) {
  // A real image first: its thumbnail arrives as JPEG data.
  const fs::path pixels = scratch() / "photo.ppm";
  // A binary PPM: the header gives 64 by 48 pixels, followed by 64 * 48 * 3 = 9216 bytes of
  // mid-grey.
  std::ofstream(pixels, std::ios::binary) << "P6\n64 48\n255\n" << std::string(64 * 48 * 3, '\x80');
  const auto jpeg = platform::ImageThumbnails::jpegThumbnail(pixels, {});
  ASSERT_TRUE(jpeg.has_value());
  const RemoteFile picture = putFile("photo.jpg", std::string(jpeg->begin(), jpeg->end()));
  // The index must know about the thumbnail before the fetch, since an item without that flag is
  // answered empty without asking the server.
  ASSERT_TRUE(eventually([&] { return app_->index()->item(picture.id)->hasThumbnail; }));
  const auto shown = host().fetchThumbnails({picture.id})->wait();
  ASSERT_EQ(shown->thumbnails.size(), 1u);
  ASSERT_TRUE(shown->thumbnails[0].imageData);
  // JPEG data begins with the byte 0xFF.
  EXPECT_EQ((*shown->thumbnails[0].imageData)[0], 0xFF);
  EXPECT_FALSE(shown->error);

  // Five items said to have thumbnails; the third one's is held up by the server.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    const RemoteFile file = putFile("t" + std::to_string(i) + ".txt", "t");
    // The flag is set by hand because these are text files; it makes the host send a request for
    // each.
    app_->index()->setHasThumbnail(file.id, true);
    ids.push_back(file.id);
  }
  fault({{"action", "delay"},
         {"method", "GET"},
         {"path", "/v1/files/" + ids[2] + "/thumbnail"},
         {"ms", 30000}});
  clearLog();
  const auto request = host().fetchThumbnails(ids);
  EXPECT_EQ(request->progress()->totalUnitCount(), 5);
  // Thumbnails are fetched in order, one at a time, so a request for the third means the first two
  // are finished and the last two have not begun.
  ASSERT_TRUE(eventually([&] { return requestsTo("/v1/files/" + ids[2] + "/thumbnail") > 0; }));
  request->cancel();
  const auto answer = request->wait();
  // Three of five: the two finished items and the one held up when the cancel came. The
  // interrupted item carries no error of its own; the cancellation is reported once, for the whole
  // request.
  ASSERT_EQ(answer->thumbnails.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answer->thumbnails[i].identifier, ids[i]);
    EXPECT_FALSE(answer->thumbnails[i].error);
  }
  EXPECT_EQ(errorCode(answer->error), FileProviderError::userCancelled);

  // Folders, items without a thumbnail and unknown ids get an empty answer without a request.
  const IndexItem folder = makeFolder("Pictures");
  const RemoteFile plain = putFile("plain.txt", "p");
  // The random id is in neither the index nor the server, yet it still gets an entry, so the
  // answers match the requested ids in number and order.
  const std::vector<std::string> quiet = {folder.id, plain.id, randomUUIDString()};
  clearLog();
  const auto empty = host().fetchThumbnails(quiet)->wait();
  ASSERT_EQ(empty->thumbnails.size(), 3u);
  for (std::size_t i = 0; i < quiet.size(); ++i) {
    EXPECT_EQ(empty->thumbnails[i].identifier, quiet[i]);
    EXPECT_FALSE(empty->thumbnails[i].imageData);
  }
  EXPECT_FALSE(empty->error);
  EXPECT_TRUE(requests().empty());

  // Signed out: the final error alone.
  app_->signOut(/*remote=*/false);
  const auto signedOut = host().fetchThumbnails(ids)->wait();
  EXPECT_TRUE(signedOut->thumbnails.empty());
  EXPECT_EQ(errorCode(signedOut->error), FileProviderError::notAuthenticated);
}

TEST_F(ReadsE2ETest, DeletionMovesToTheTrashAndCountsUnknownItemsAsDone) {
  // Already deleted in the index: done, without the server.
  const RemoteFile gone = putFile("gone.txt", "g");
  // The mark is written to the local index alone, with no deletion sent to the server. An answer
  // without a request therefore shows that the index was enough.
  app_->index()->markDeleted(gone.id, Date{1'700'000'000});
  clearLog();
  EXPECT_FALSE(host().deleteItem(gone.id, {})->wait()->error);
  EXPECT_TRUE(requests().empty());

  // Unknown to the server: done; with the server out of reach: not done.
  const std::string stranger = randomUUIDString();
  EXPECT_FALSE(host().deleteItem(stranger, {})->wait()->error);
  // An id missing from the index does not tell whether it is a file or a folder, so both addresses
  // are cut off. An unreachable server must not pass for an unknown item, or a deletion that never
  // happened would be reported as done.
  fault({{"action", "drop"}, {"path", "/v1/files/" + stranger}, {"count", 100}});
  fault({{"action", "drop"}, {"path", "/v1/folders/" + stranger}, {"count", 100}});
  EXPECT_EQ(errorCode(host().deleteItem(stranger, {})->wait()->error),
            FileProviderError::serverUnreachable);

  // A folder with a live child needs the recursive flag; one with only deleted children does
  // not.
  const IndexItem full = makeFolder("Full");
  const RemoteFile child = putFile("child.txt", "c", full.id);
  // The uploads above are in the log; clearing it lets the check below show that the refusal came
  // from the index, before any request.
  clearLog();
  EXPECT_EQ(errorCode(host().deleteItem(full.id, {})->wait()->error),
            FileProviderError::directoryNotEmpty);
  EXPECT_TRUE(requests().empty());

  const IndexItem emptied = makeFolder("Emptied");
  const RemoteFile old = putFile("old.txt", "o", emptied.id);
  // Marked in the index only, so it is the local state of the children that decides whether the
  // folder counts as empty.
  app_->index()->markDeleted(old.id, Date{1'700'000'000});
  EXPECT_FALSE(host().deleteItem(emptied.id, {})->wait()->error);
  EXPECT_TRUE(app_->index()->item(emptied.id)->isDeleted());

  EXPECT_FALSE(host()
                   .deleteItem(full.id, {}, platform::FileProviderDeleteItemOption::recursive)
                   ->wait()
                   ->error);
  EXPECT_TRUE(app_->index()->item(full.id)->isDeleted());
  std::vector<std::string> trashed;
  // Only membership is checked below, so the order of the listing and further entries, such as the
  // child, do not matter.
  for (const auto& item : app_->trashListing()) trashed.push_back(item.id);
  EXPECT_NE(std::find(trashed.begin(), trashed.end(), full.id), trashed.end());
  EXPECT_NE(std::find(trashed.begin(), trashed.end(), emptied.id), trashed.end());
  // The child went with its folder.
  EXPECT_TRUE(app_->index()->item(child.id)->isDeleted());
}

TEST_F(ReadsE2ETest, EnumeratorsNeedASessionButNoMasterKey) {
  // Takes away the master key but keeps the session: an enumerator can still be created, while
  // looking up the root item fails with notAuthenticated.
  KeychainStore(TWIdentifiers::keychainService(), accessGroup())
      .remove(KeychainStore::Key::masterKey);
  EXPECT_NE(host().enumerator(std::string(FileProviderContainer::root)), nullptr);
  EXPECT_EQ(errorCode(host().item(std::string(FileProviderContainer::root))->wait()->error),
            FileProviderError::notAuthenticated);

  app_->signOut(/*remote=*/false);
  // Creating an enumerator returns directly and has no answer to wait for, so its error arrives as
  // an exception.
  EXPECT_EQ(thrownCode([&] { host().enumerator(std::string(FileProviderContainer::root)); }),
            FileProviderError::notAuthenticated);
}

}  // namespace
}  // namespace tw::testing_support
