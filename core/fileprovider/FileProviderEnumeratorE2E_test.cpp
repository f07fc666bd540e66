// Enumeration through the File Provider extension: item pages, change batches and anchors of
// every kind of container, over the shared index and the local test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/fileprovider/FileProviderSupport.h"
#include "core/fileprovider/testing/FileProviderE2E.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/UUID.h"
#include "core/keychain/KeychainStore.h"
#include "core/wire/Changes.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw::testing_support {
namespace {

namespace FileProviderContainer = platform::FileProviderContainer;
using platform::FileProviderError;
using platform::FileProviderItemRef;
using platform::FileProviderPage;

// Keeps the order of the items, so comparing the result with a list checks the order as well.
std::vector<std::string> identifiers(const std::vector<FileProviderItemRef>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item->itemIdentifier());
  return ids;
}

// Spells out a missing value, so that a comparison fails with readable text instead of
// dereferencing an empty optional.
std::string text(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(textOf(*bytes)) : "(none)";
}

// Gives each test a signed-up app service and a running host over the same index. Rows written
// through `app_->index()` are therefore what the host's enumerators read.
class EnumeratorE2ETest : public FileProviderE2E {
 protected:
  void SetUp() override {
    // The account is signed up before the host starts, so an enumerator meets a missing session
    // only in a test that signs out.
    FileProviderE2E::SetUp();
    app_ = appService();
    signUpApp("enum");
    startHost();
  }

  // A row of the shared index only (the server knows nothing of it).
  IndexItem row(const std::string& id, const std::string& parent, std::int64_t seq,
                bool isFolder = false) {
    // The name equals the id, and the date grows with the sequence number: 10 gives 1,700,000,010.
    // A row with a higher number is thus also the more recent one.
    IndexItem item;
    item.id = id;
    item.isFolder = isFolder;
    item.parentId = parent;
    item.name = id;
    item.seq = seq;
    item.updatedAt = Date{1'700'000'000.0 + static_cast<double>(seq)};
    return item;
  }

  std::shared_ptr<platform::FileProviderEnumerator> enumerator(const std::string& container) {
    return host().enumerator(container);
  }

  // Asks the host for the enumerator on each call, so a test carries nothing from page to page but
  // the token. If the wait yields nothing, a default answer is returned instead of dereferencing
  // it.
  EnumerationAnswer page(const std::string& container, const FileProviderPage& page) {
    auto answer = host().enumerateItems(*enumerator(container), page)->wait();
    return answer ? *answer : EnumerationAnswer{};
  }

  // Takes a plain sequence number and encodes it as an anchor, so tests can reckon in numbers.
  ChangesAnswer changes(const std::string& container, std::int64_t since) {
    auto answer =
        host().enumerateChanges(*enumerator(container), FileProviderSupport::anchor(since))->wait();
    return answer ? *answer : ChangesAnswer{};
  }

  // The change feed answers 500 from now on, so batches come from the index alone.
  void failThePull() {
    app_->index()->setLastSeq(1);
    // The count is far above what one test requests, so the fault lasts to its end. The enumerator
    // passes over a failed pull and still delivers a batch.
    fault({{"action", "status"}, {"path", "/v1/changes"}, {"status", 500}, {"count", 1000}});
  }

  // Matches by prefix, so requests for paths below the given one count too.
  std::size_t requestsTo(const std::string& pathPrefix) {
    std::size_t count = 0;
    for (const auto& request : requests()) count += request.path.starts_with(pathPrefix);
    return count;
  }
};

TEST_F(EnumeratorE2ETest, TheTrashIsOneEmptyPage) {
  // Drops the requests made during set-up, so the final check speaks of this page alone.
  clearLog();
  const auto answer = page(std::string(FileProviderContainer::trash), {});
  EXPECT_FALSE(answer.error);
  EXPECT_TRUE(answer.items.empty());
  EXPECT_FALSE(answer.nextPage);
  EXPECT_TRUE(requests().empty());
}

// Any first page refreshes the folder from the server; later pages read the index.
TEST_F(EnumeratorE2ETest, FirstPagesRefreshTheFolderAndLaterPagesDoNot) {
  const IndexItem folder = makeFolder("Docs");
  const RemoteFile file = putFile("a.txt", "a", folder.id);
  // With the row gone from the index, the file can appear in the first round only if the refresh
  // fetched it.
  app_->index()->remove(file.id);  // only the server knows it now
  // Four ways to begin: no token, an explicit offset of 0, a token in a foreign form and one of
  // the system's initial pages. All must be taken as offset 0.
  for (const auto& first : {FileProviderPage{}, FileProviderSupport::page(0), bytesOf("x:7"),
                            FileProviderPage(platform::FileProviderInitialPage::sortedByName)}) {
    SCOPED_TRACE(std::string(textOf(first)));
    clearLog();
    const auto answer = page(folder.id, first);
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(identifiers(answer.items), std::vector<std::string>{file.id});
    // After the first round the index holds the file again, so from then on the request is what
    // proves the refresh.
    EXPECT_GT(requestsTo("/v1/folders/" + folder.id), 0u);
  }
  clearLog();
  // The folder has one child, so offset 1 is already past the last.
  const auto later = page(folder.id, FileProviderSupport::page(1));
  EXPECT_TRUE(later.items.empty());
  EXPECT_FALSE(later.nextPage);  // beyond the end: an empty last page
  EXPECT_TRUE(requests().empty());

  // The root container lists the account's root folder.
  const auto top = page(std::string(FileProviderContainer::root), {});
  // Direct children only: the file inside the folder is not listed.
  EXPECT_EQ(identifiers(top.items), std::vector<std::string>{folder.id});
}

TEST_F(EnumeratorE2ETest, ARefreshThatFailsFallsBackOnlyWhileTheServerIsOutOfReach) {
  const IndexItem folder = makeFolder("Local");
  // 501 children the index holds; the server, failing, is not asked again.
  for (int i = 0; i < 501; ++i) {
    // The ids run from c1000 to c1500. Being equally long, they sort the same as text and as
    // numbers, which leaves c1500 for the second page.
    app_->index()->upsert(row("c" + std::to_string(1000 + i), folder.id, 0));
  }
  // The fault covers this folder's path alone, so the unknown folder at the end still gets the
  // server's own answer.
  fault({{"action", "status"},
         {"path", "/v1/folders/" + folder.id + "*"},
         {"status", 503},
         {"count", 1000}});
  const auto first = page(folder.id, {});
  ASSERT_FALSE(first.error) << errorCode(first.error);
  // The refresh failed with a status that counts as out of reach, so these come from the index.
  EXPECT_EQ(first.items.size(), 500u);
  ASSERT_TRUE(first.nextPage);
  EXPECT_EQ(text(first.nextPage), "o:500");
  // An offset above 0 skips the refresh, and the one remaining child fills the page.
  const auto second = page(folder.id, *first.nextPage);
  EXPECT_EQ(identifiers(second.items), std::vector<std::string>{"c1500"});
  EXPECT_FALSE(second.nextPage);

  // Exactly 500: one page.
  app_->index()->remove("c1500");
  const auto whole = page(folder.id, {});
  EXPECT_EQ(whole.items.size(), 500u);
  // A list that ends exactly with the page has no next page, so no empty one follows.
  EXPECT_FALSE(whole.nextPage);

  // A folder the server does not know ends the listing with the mapped error.
  const auto missing = page(randomUUIDString(), {});
  // The index has no children for this id either. Falling back to it would have given an empty
  // page without an error.
  EXPECT_EQ(errorCode(missing.error), FileProviderError::noSuchItem);
}

TEST_F(EnumeratorE2ETest, TheWorkingSetListsPinsFirstOnceInIdOrder) {
  const auto& index = app_->index();
  // Inserted out of order and with the same sequence number, so neither can account for the sorted
  // result below.
  for (const auto* id : {"pin-c", "pin-a", "pin-b", "recent-1", "recent-2"}) {
    index->upsert(row(id, root_, 10));
  }
  IndexItem deletedPin = row("pin-d", root_, 10);
  // Pinned further down although deleted, to show that a pin does not bring a deleted item back.
  deletedPin.deletedAt = Date{1'700'000'000};
  index->upsert(deletedPin);
  for (const auto* id : {"pin-c", "pin-a", "pin-b", "pin-d"}) index->setPinned(id, true);

  clearLog();
  const auto first = page(std::string(FileProviderContainer::workingSet), {});
  ASSERT_FALSE(first.error);
  const auto ids = identifiers(first.items);
  // A lower bound, since the recent part may hold more than these rows; it also keeps `begin() +
  // 3` below within the list.
  ASSERT_GE(ids.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"pin-a", "pin-b", "pin-c"}));
  // The pinned row is a recent file as well, so it would be counted twice if the second part did
  // not leave out pins.
  for (const auto* id : {"pin-a", "recent-1", "recent-2"}) {
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
  }
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "pin-d"), 0);
  // Pages are cut from lists built anew, so two requests have to agree on the order or items would
  // be skipped or repeated.
  EXPECT_EQ(identifiers(page(std::string(FileProviderContainer::workingSet), {}).items), ids);
  EXPECT_TRUE(requests().empty());
}

TEST_F(EnumeratorE2ETest, ChangeBatchesFollowMovesAndPurgesPerContainer) {
  failThePull();
  const auto& index = app_->index();
  // Far above the account's own feed, which is what the index holds so far.
  const std::int64_t base = 1'000'000;
  const std::string a = "folder-a", b = "folder-b";
  index->upsert(row(a, root_, base, true));
  index->upsert(row(b, root_, base, true));
  index->upsert(row("moving", a, base + 1));
  index->upsert(row("purged", a, base + 2));
  // The anchor stands after the rows above: a system at this point knows both files as children of
  // folder-a.
  const std::int64_t since = base + 2;

  // The same id under another parent is a move: a deletion for folder-a, an update for folder-b
  // and a plain update for the whole index.
  index->upsert(row("moving", b, base + 3));
  index->purge("purged", base + 4);
  // The root folder itself changes too, and is never reported.
  IndexItem rootRow = row(root_, "", base + 5, true);
  // `row` sets a parent in any case, here an empty string, whereas the root has none.
  rootRow.parentId.reset();
  index->upsert(rootRow);

  const auto inA = changes(a, since);
  ASSERT_FALSE(inA.error) << errorCode(inA.error);
  EXPECT_TRUE(inA.updated.empty());
  EXPECT_EQ(inA.deleted, (std::vector<std::string>{"moving", "purged"}));
  // The anchor passes the root's own change at base + 5 although nothing is reported for it, so
  // the next batch does not start before it again.
  EXPECT_EQ(text(inA.anchor), std::to_string(base + 5));
  EXPECT_FALSE(inA.moreComing);

  const auto inB = changes(b, since);
  EXPECT_EQ(identifiers(inB.updated), std::vector<std::string>{"moving"});
  // The purge concerns folder-a, where the file last was.
  EXPECT_TRUE(inB.deleted.empty());

  const auto workingSet = changes(std::string(FileProviderContainer::workingSet), since);
  EXPECT_EQ(identifiers(workingSet.updated), std::vector<std::string>{"moving"});
  EXPECT_EQ(workingSet.deleted, std::vector<std::string>{"purged"});

  const auto top = changes(std::string(FileProviderContainer::root), since);
  // The two folders were written at `base`, before the anchor, and the move took place below them,
  // so the root's direct children are unchanged.
  EXPECT_TRUE(top.updated.empty());
  EXPECT_TRUE(top.deleted.empty());

  // Beyond the newest: nothing, and the same anchor back.
  const auto beyond = changes(a, base + 9'000);
  EXPECT_TRUE(beyond.updated.empty() && beyond.deleted.empty());
  // The index ends at 1,000,005, but the anchor of 1,009,000 is not pulled back to it.
  EXPECT_EQ(text(beyond.anchor), std::to_string(base + 9'000));
  EXPECT_FALSE(beyond.moreComing);
}

TEST_F(EnumeratorE2ETest, BatchesStopAtTheChangeLimit) {
  failThePull();
  app_->index()->writeBatch([&](LocalIndex::Batch& batch) {
    for (int i = 1; i <= 1001; ++i) {
      // Sequence numbers run from 1,000,001 to 1,001,001, one row more than a batch may hold.
      batch.upsert(row("f" + std::to_string(i), root_, 1'000'000 + i));
    }
  });
  const auto batch = changes(std::string(FileProviderContainer::workingSet), 1'000'000);
  ASSERT_FALSE(batch.error);
  EXPECT_EQ(batch.updated.size(), 1000u);
  EXPECT_TRUE(batch.moreComing);
  // The number of the last row reported, f1000, and not the newest in the index; otherwise f1001
  // would be lost.
  EXPECT_EQ(text(batch.anchor), "1001000");
  // The start is exclusive, so resuming here does not repeat f1000.
  const auto rest = changes(std::string(FileProviderContainer::workingSet), 1'001'000);
  EXPECT_EQ(identifiers(rest.updated), std::vector<std::string>{"f1001"});
  EXPECT_FALSE(rest.moreComing);
}

TEST_F(EnumeratorE2ETest, AnAnchorBelowTheTrimmedJournalHasExpired) {
  failThePull();
  app_->index()->writeBatch([&](LocalIndex::Batch& batch) {
    // Purges numbered 1001 to 21,001. Writing them trims the journal up to the first, which the
    // assertion below confirms before the anchors are tried.
    for (int i = 1; i <= 20'001; ++i) batch.purge("p" + std::to_string(i), 1000 + i);
  });
  ASSERT_EQ(app_->index()->journalTrimmedSeq(), 1001);
  const std::string workingSet(FileProviderContainer::workingSet);
  EXPECT_EQ(errorCode(changes(workingSet, 0).error), FileProviderError::syncAnchorExpired);
  // One below the trimmed number is already too old.
  EXPECT_EQ(errorCode(changes(workingSet, 1000).error), FileProviderError::syncAnchorExpired);
  // Well above the trimmed number, with a single purge after it, the one at 21,001.
  const auto kept = changes(workingSet, 21'000);
  EXPECT_FALSE(kept.error);
  EXPECT_EQ(kept.deleted, std::vector<std::string>{"p20001"});
}

TEST_F(EnumeratorE2ETest, CurrentAnchorsComeFromTheIndex) {
  // With no rows and no journal both maxima are 0, and so is the anchor.
  app_->index()->reset();
  const auto empty =
      host().currentSyncAnchor(*enumerator(std::string(FileProviderContainer::root)))->wait();
  EXPECT_EQ(text(empty->anchor), "0");
  app_->index()->upsert(row("x", root_, 40));
  app_->index()->purge("y", 41);
  const auto later =
      host().currentSyncAnchor(*enumerator(std::string(FileProviderContainer::root)))->wait();
  // The purge left no row, so 41 can only come from the journal; the newest row stands at 40.
  EXPECT_EQ(text(later->anchor), "41");
}

// Another device renames and moves a file; the pull before each batch brings the change.
TEST_F(EnumeratorE2ETest, ARemoteMoveShowsInTheChangesOfBothFolders) {
  const IndexItem from = makeFolder("From");
  const IndexItem to = makeFolder("To");
  const RemoteFile file = putFile("draft.txt", "d", from.id);
  // Takes in this device's own changes before the anchor is read, so the later batches start after
  // the file's creation.
  app_->syncChanges();
  const auto anchor =
      host().currentSyncAnchor(*enumerator(std::string(FileProviderContainer::root)))->wait();
  const std::int64_t since = FileProviderSupport::seq(*anchor->anchor);

  TarnwellService::Options options;
  options.argon2 = accountArgon2();
  // An index file and a keychain of its own keep this service's state apart from the app's, so its
  // change can reach the host only by way of the server.
  auto other = TarnwellService::create(configuration(), nullptr, place().indexURL("other.sqlite"),
                                       KeychainStore::inMemory(), nullptr, options);
  const std::string email = app_->session()->email;
  // Another device: without the device id this device remembers for the account.
  SharedDefaults::store().removeObject(rememberedDeviceIdKey(email));
  other->signIn(email, kPassword, "Other Mac");
  // The new index has to learn of the file first, because the next line dereferences the row it
  // looks up.
  other->refreshFolder(from.id);
  other->renameOrMove(*other->index()->item(file.id), "final.txt", to.id);

  const auto inFrom = changes(from.id, since);
  ASSERT_FALSE(inFrom.error) << errorCode(inFrom.error);
  EXPECT_EQ(inFrom.deleted, std::vector<std::string>{file.id});
  // Starts from the same anchor as the batch before: reading a batch uses nothing up, and each
  // container follows its own anchor.
  const auto inTo = changes(to.id, since);
  ASSERT_EQ(inTo.updated.size(), 1u);
  EXPECT_EQ(inTo.updated[0]->itemIdentifier(), file.id);
  EXPECT_EQ(inTo.updated[0]->filename(), "final.txt");
}

TEST_F(EnumeratorE2ETest, SignedOutEnumerationsFail) {
  // Obtained while still signed in, which shows that the session is looked up for each request and
  // not when the enumerator is made.
  const auto folderEnumerator = enumerator(std::string(FileProviderContainer::root));
  app_->signOut(/*remote=*/false);
  EXPECT_EQ(errorCode(host().enumerateItems(*folderEnumerator, {})->wait()->error),
            FileProviderError::notAuthenticated);
  EXPECT_EQ(errorCode(host().enumerateChanges(*folderEnumerator, {})->wait()->error),
            FileProviderError::notAuthenticated);
  // The anchor is read from the index without asking for a session.
  EXPECT_TRUE(host().currentSyncAnchor(*folderEnumerator)->wait()->anchor.has_value());
}

}  // namespace
}  // namespace tw::testing_support
