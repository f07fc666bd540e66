// Share upkeep end to end against the local test server: changes that reach the local index
// (planted there as a change-feed pull would write them) become entry upserts and deletes of the
// links this device holds.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/foundation/SharedDefaults.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/index/ChangeFeedClient.h"
#include "core/service/TarnwellService.h"
#include "core/wire/Changes.h"
#include "core/sharing/testing/ShareTestSupport.h"
#include "crypto/CryptoContext.h"
#include "crypto/LinkKey.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"

namespace tw::testing_support {
namespace {

// Tests change the index, call maintain() and inspect the requests that reached the server. The
// fixture's manager has a share's entries cached from create() on. A second one from makeManager()
// starts with an empty cache but finds the same stored share keys, which is how tests reach the
// path that first asks the server.
class ShareUpkeepE2ETest : public ShareE2E {
 protected:
  // Keeps the share's keys in the clear, so a test can open the metadata and file keys found in a
  // request.
  struct Link {
    IndexItem item;
    std::string id;
    ShareManager::LocalShareKey key;
  };

  void SetUp() override {
    // The override hides the base set-up unless it is called, and makeManager() comes from that
    // base, so this has to run first.
    ShareE2E::SetUp();
    manager_ = makeManager();
  }

  // A new folder (or the given item) shared by the fixture's manager.
  Link share(const std::optional<IndexItem>& item = {}, const std::string& name = "Shared") {
    const IndexItem shared = item ? *item : folder(name);
    const auto created = manager_->create(shared.id, std::nullopt, std::nullopt);
    // Dereferencing the local key relies on create() having stored it by the time it returns.
    return {shared, created.share.id, *localKey(created.share.id)};
  }

  // The entry the manager's cache holds for an item; fails the test without one.
  ShareEntry cached(const Link& link, const std::string& entityId) {
    // Held in a local so that find() and end() refer to the same map.
    const auto map = manager_->entryCache(link.id);
    const auto found = map.find(entityId);
    EXPECT_NE(found, map.end()) << entityId;
    // EXPECT_NE records a failure but does not return, so the end iterator must still be kept from
    // being dereferenced here.
    return found == map.end() ? ShareEntry() : found->second;
  }

  static std::string nameOf(const Link& link, const ShareEntry& entry) {
    return openLinkMeta(link.key.entryKey, entry.metaEnc).name();
  }

  std::shared_ptr<ShareManager> manager_;
};

TEST_F(ShareUpkeepE2ETest, ChangesInsideOneSharedFolder) {
  // One change and the requests it must cause. The change runs after the entries exist and the log
  // is cleared, so the expectation sees nothing of the preparation. Both parts are functions
  // because the ids they need exist only once the loop has made a share.
  struct Case {
    std::string what;
    // Changes the index below the link's folder `s`, whose file `f` and subfolder `sub` have
    // entries; returns the changed ids.
    std::function<std::set<std::string>(const IndexItem& s, const IndexItem& f,
                                        const IndexItem& sub)>
        change;
    std::function<void(const Link&, const std::vector<UpdateShareEntriesRequest>&)> expect;
  };
  const std::vector<Case> cases = {
      {"a rename keeps the entry id and the parent entry",
       [&](const IndexItem& s, const IndexItem& f, const IndexItem&) {
         // Planting with an existing id replaces that item's row, so the same file now has a new
         // name.
         plantFile("renamed.txt", s.id, f.id);
         return std::set<std::string>{f.id};
       },
       [&](const Link& link, const std::vector<UpdateShareEntriesRequest>& calls) {
         ASSERT_EQ(calls.size(), 1u);
         ASSERT_EQ(calls[0].upsert.size(), 1u);
         EXPECT_TRUE(calls[0].deleteEntryIds.empty());
         const ShareEntry& entry = calls[0].upsert[0];
         EXPECT_EQ(nameOf(link, entry), "renamed.txt");
         EXPECT_EQ(entry.parentEntryId, cached(link, link.item.id).entryId);
         const auto item = service_->index()->item(entry.entityId);
         // The two wrapped forms use different keys and cannot be compared directly. Both are
         // opened, one with the link's entry key and one with the master key, and must give the
         // same file key.
         EXPECT_EQ(unwrapLinkKey(link.key.entryKey, *entry.wrappedKey),
                   mk_->unwrapFileKey(*item->wrappedFileKey));
         EXPECT_EQ(entry.blobId, item->blobId);
         EXPECT_EQ(entry.encryptedSize, item->encryptedSize);
       }},
      {"a new folder and a file inside it go in one request",
       [&](const IndexItem& s, const IndexItem&, const IndexItem&) {
         const IndexItem n = plantFolder("New", s.id);
         const IndexItem g = plantFile("g.txt", n.id);
         return std::set<std::string>{n.id, g.id};
       },
       [&](const Link& link, const std::vector<UpdateShareEntriesRequest>& calls) {
         ASSERT_EQ(calls.size(), 1u);
         ASSERT_EQ(calls[0].upsert.size(), 2u);
         // The set sorts ids by value and not by depth, so folder before file is an order the
         // manager has to establish. The file's entry needs the entry id newly given to the
         // folder.
         const ShareEntry& folderEntry = calls[0].upsert[0];
         const ShareEntry& fileEntry = calls[0].upsert[1];
         EXPECT_EQ(nameOf(link, folderEntry), "New");
         EXPECT_EQ(folderEntry.entityType, "folder");
         EXPECT_EQ(folderEntry.parentEntryId, cached(link, link.item.id).entryId);
         // A folder has no content of its own, hence no key, no blob and zero sizes.
         EXPECT_FALSE(folderEntry.wrappedKey || folderEntry.blobId);
         EXPECT_EQ(folderEntry.encryptedSize, 0);
         EXPECT_EQ(folderEntry.chunkCount, 0);
         EXPECT_EQ(fileEntry.parentEntryId, folderEntry.entryId);
       }},
      {"a new file in a subfolder without an entry sends nothing",
       [&](const IndexItem& s, const IndexItem&, const IndexItem&) {
         const IndexItem m = plantFolder("Unknown", s.id);
         // Only the file is reported, not its new parent folder. Without an entry for that folder
         // there is no parent entry id to give the file, so it is left out.
         return std::set<std::string>{plantFile("h.txt", m.id).id};
       },
       [&](const Link&, const std::vector<UpdateShareEntriesRequest>& calls) {
         EXPECT_TRUE(calls.empty());
       }},
      {"a move out of the folder deletes its entry and every entry below it",
       [&](const IndexItem&, const IndexItem&, const IndexItem& sub) {
         // Same id under another parent, which is a move. The file below it is not reported, so
         // its deletion has to follow from the entries already known under this folder.
         plantFolder("Sub", root_, sub.id);
         return std::set<std::string>{sub.id};
       },
       [&](const Link& link, const std::vector<UpdateShareEntriesRequest>& calls) {
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_TRUE(calls[0].upsert.empty());
         EXPECT_EQ(calls[0].deleteEntryIds.size(), 2u) << "sub and its file, in one request";
         // Four entries existed before, for the shared folder, f, sub and s.txt, and two of them
         // left.
         EXPECT_EQ(manager_->entryCache(link.id).size(), 2u) << "the folder and f";
       }},
      {"a subfolder in the trash takes the entries below it along",
       [&](const IndexItem& s, const IndexItem&, const IndexItem& sub) {
         // The parent stays the same here, so the trashed flag alone must take the folder and its
         // unreported file out of the link.
         plantFolder("Sub", s.id, sub.id, /*trashed=*/true);
         return std::set<std::string>{sub.id};
       },
       [&](const Link& link, const std::vector<UpdateShareEntriesRequest>& calls) {
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_TRUE(calls[0].upsert.empty());
         EXPECT_EQ(calls[0].deleteEntryIds.size(), 2u);
         EXPECT_EQ(manager_->entryCache(link.id).size(), 2u);
       }},
      {"a child that stays in the link keeps its entry when its folder leaves",
       [&](const IndexItem& s, const IndexItem&, const IndexItem& sub) {
         plantFolder("Sub", root_, sub.id);
         // Looked up by its place under sub, so this must come before the next line plants the
         // same id directly in the shared folder.
         const auto subFile = service_->index()->child(sub.id, "s.txt");
         plantFile("s.txt", s.id, subFile->id);
         return std::set<std::string>{sub.id, subFile->id};
       },
       [&](const Link& link, const std::vector<UpdateShareEntriesRequest>& calls) {
         ASSERT_EQ(calls.size(), 1u);
         // Removing sub would normally take s.txt along, as in the two cases above. Here s.txt has
         // a new place inside the link, so it is upserted under the shared folder and three of
         // four entries remain.
         EXPECT_EQ(calls[0].deleteEntryIds.size(), 1u) << "sub's own";
         ASSERT_EQ(calls[0].upsert.size(), 1u);
         EXPECT_EQ(nameOf(link, calls[0].upsert[0]), "s.txt");
         EXPECT_EQ(calls[0].upsert[0].parentEntryId, cached(link, link.item.id).entryId);
         EXPECT_EQ(manager_->entryCache(link.id).size(), 3u);
       }},
      {"the shared folder in the trash loses every entry and keeps the link",
       [&](const IndexItem& s, const IndexItem&, const IndexItem&) {
         plantFolder(s.name, root_, s.id, /*trashed=*/true);
         return std::set<std::string>{s.id};
       },
       [&](const Link& link, const std::vector<UpdateShareEntriesRequest>& calls) {
         ASSERT_EQ(calls.size(), 1u);
         // The shared folder's own entry goes too, together with f, sub and s.txt.
         EXPECT_EQ(calls[0].deleteEntryIds.size(), 4u);
         EXPECT_TRUE(manager_->entryCache(link.id).empty());
         // An emptied link is still held: its key stays, unlike after a revocation.
         EXPECT_TRUE(manager_->knownShareIds().contains(link.id));
       }},
      {"a change to the shared folder upserts it without parent entry",
       [&](const IndexItem& s, const IndexItem&, const IndexItem&) {
         // The index is left untouched. Reporting the id is enough to have the entry sent again.
         return std::set<std::string>{s.id};
       },
       [&](const Link& link, const std::vector<UpdateShareEntriesRequest>& calls) {
         ASSERT_EQ(calls.size(), 1u);
         ASSERT_EQ(calls[0].upsert.size(), 1u);
         EXPECT_EQ(calls[0].upsert[0].entryId, cached(link, link.item.id).entryId);
         EXPECT_FALSE(calls[0].upsert[0].parentEntryId.has_value());
       }},
      {"a purged item loses its entry",
       [&](const IndexItem&, const IndexItem& f, const IndexItem&) {
         // With the row gone there is no parent or flag left to judge by, so the entry has to be
         // found by item id alone.
         service_->index()->remove(f.id);
         return std::set<std::string>{f.id};
       },
       [&](const Link&, const std::vector<UpdateShareEntriesRequest>& calls) {
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_TRUE(calls[0].upsert.empty());
         EXPECT_EQ(calls[0].deleteEntryIds.size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh share per case keeps the entry counts independent. The manager still holds the links
    // of earlier cases, so the expectations read the requests of this link alone.
    const Link link = share();
    const IndexItem f = plantFile("f.txt", link.item.id);
    const IndexItem sub = plantFolder("Sub", link.item.id);
    const IndexItem subFile = plantFile("s.txt", sub.id);
    // Gives the three items their entries. With the one made by create() for the shared folder,
    // each case starts from four.
    manager_->maintain({f.id, sub.id, subFile.id});

    clearLog();
    // The change runs while the argument is evaluated, so the index is already altered when
    // maintain() begins.
    manager_->maintain(c.change(link.item, f, sub));
    c.expect(link, entriesCalls(link.id));
    // What the server holds is what the manager remembers.
    std::map<std::string, std::string> server;
    for (const auto& entry : serverEntries(link.id)) server[entry.entityId] = entry.entryId;
    std::map<std::string, std::string> remembered;
    for (const auto& [entityId, entry] : manager_->entryCache(link.id)) {
      remembered[entityId] = entry.entryId;
    }
    // Comparing the whole maps catches an entry missing on either side as well as a differing id.
    // Later upserts and deletes name these ids, so a mismatch would make them address the wrong
    // entry.
    EXPECT_EQ(server, remembered);
  }
}

TEST_F(ShareUpkeepE2ETest, AMoveBetweenTwoSharesDeletesInOneAndAddsToTheOther) {
  const Link first = share(std::nullopt, "First");
  const Link second = share(std::nullopt, "Second");
  const IndexItem file = plantFile("moving.txt", first.item.id);
  manager_->maintain({file.id});
  // Saved before the move, because the upkeep below removes the file from the first link's cache.
  const std::string oldEntry = cached(first, file.id).entryId;

  // The file keeps its item id, so one reported id concerns both links: the first by its existing
  // entry, the second by its new parent.
  plantFile("moving.txt", second.item.id, file.id);
  clearLog();
  manager_->maintain({file.id});
  const auto fromFirst = entriesCalls(first.id);
  ASSERT_EQ(fromFirst.size(), 1u);
  EXPECT_EQ(fromFirst[0].deleteEntryIds, std::vector<std::string>{oldEntry});
  EXPECT_TRUE(fromFirst[0].upsert.empty());
  const auto intoSecond = entriesCalls(second.id);
  ASSERT_EQ(intoSecond.size(), 1u);
  ASSERT_EQ(intoSecond[0].upsert.size(), 1u);
  // Entry ids belong to one link, so the file gets a new one in the second instead of carrying the
  // old one over.
  EXPECT_NE(intoSecond[0].upsert[0].entryId, oldEntry);
  EXPECT_EQ(intoSecond[0].upsert[0].parentEntryId, cached(second, second.item.id).entryId);
  EXPECT_EQ(nameOf(second, intoSecond[0].upsert[0]), "moving.txt");
}

TEST_F(ShareUpkeepE2ETest, AFileShareMindsOnlyItsFile) {
  const RemoteFile remote = upload(root_, "alone.txt", "content");
  const Link link = share(service_->index()->item(remote.id));
  const IndexItem other = plantFile("other.txt", root_);
  clearLog();
  // Even a change to the folder that contains the shared file is none of this link's business.
  manager_->maintain({other.id, root_});
  EXPECT_TRUE(entriesCalls(link.id).empty());

  manager_->maintain({remote.id});
  const auto calls = entriesCalls(link.id);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].upsert.size(), 1u);
  EXPECT_EQ(calls[0].upsert[0].entryId, cached(link, remote.id).entryId);
  // The shared item is the top of its link, so a file shared by itself has no parent entry, just
  // like a shared folder.
  EXPECT_FALSE(calls[0].upsert[0].parentEntryId.has_value());
}

TEST_F(ShareUpkeepE2ETest, RequestsCarryAtMost500UpsertsAnd500Deletes) {
  const Link link = share();
  std::set<std::string> leaving;
  for (int i = 0; i < 300; ++i)
    leaving.insert(plantFile("old" + std::to_string(i), link.item.id).id);
  // Gives the 300 files their entries first. Without them, removing the files later would leave
  // nothing to delete.
  manager_->maintain(leaving);
  std::set<std::string> changed;
  for (const auto& id : leaving) {
    service_->index()->remove(id);
    changed.insert(id);
  }
  for (int i = 0; i < 1200; ++i)
    changed.insert(plantFile("new" + std::to_string(i), link.item.id).id);

  clearLog();
  manager_->maintain(changed);
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (const auto& call : entriesCalls(link.id)) {
    sizes.emplace_back(call.upsert.size(), call.deleteEntryIds.size());
  }
  // 1200 new files split into 500, 500 and 200. The 300 deletions fit under the limit and ride
  // along with the first upserts instead of taking a request of their own.
  EXPECT_EQ(sizes,
            (std::vector<std::pair<std::size_t, std::size_t>>{{500, 300}, {500, 0}, {200, 0}}));
  // The shared folder's entry plus the 1200 new files. None of the 300 old entries is left.
  EXPECT_EQ(serverEntries(link.id).size(), 1201u);
}

TEST_F(ShareUpkeepE2ETest, TwoServerEntriesForOneItemReuseTheFirstInServerOrder) {
  const Link link = share();
  const IndexItem file = plantFile("twice.txt", link.item.id);
  // The server keeps entries in entry-id order: these two ids fix which one it lists first.
  const std::string firstId = "00000000-0000-4000-8000-000000000001";
  const std::string secondId = "ffffffff-ffff-4fff-bfff-ffffffffffff";
  std::vector<ShareEntry> twins;
  // Sent with the higher id first, so choosing the right one cannot be a result of the order of
  // sending.
  for (const std::string& id : {secondId, firstId}) {
    ShareEntry entry;
    entry.entryId = id;
    entry.entityType = "file";
    entry.entityId = file.id;
    entry.parentEntryId = cached(link, link.item.id).entryId;
    // Random bytes are no readable metadata, so the expected upsert cannot depend on opening what
    // the server holds.
    entry.metaEnc = TWCrypto::randomBytes(40);
    twins.push_back(entry);
  }
  // Goes around the managers, so the fixture's cache knows nothing of these two entries.
  service_->api()->updateShareEntries(link.id, twins, {});

  // A manager without a cache reads the server's entries.
  const auto fresh = makeManager();
  clearLog();
  fresh->maintain({file.id});
  const auto calls = entriesCalls(link.id);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].upsert.size(), 1u);
  // The upkeep must adopt an id the server already has. A new one would add a third entry for the
  // same file.
  EXPECT_EQ(calls[0].upsert[0].entryId, firstId);
}

TEST_F(ShareUpkeepE2ETest, ARevokedOrUnknownShareLosesItsKeysAndIsNotExaminedAgain) {
  const Link revoked = share(std::nullopt, "Revoked");
  const Link deleted = share(std::nullopt, "Deleted");
  const IndexItem a = plantFile("a.txt", revoked.item.id);
  const IndexItem b = plantFile("b.txt", deleted.item.id);
  // Revoking through the client directly leaves both managers unaware, so they have to find out
  // from the server's answers.
  service_->api()->revokeShare(revoked.id);
  service_->api()->revokeShare(deleted.id);

  // Without a cache the fetch reports the revocation; with one, the entries call is refused.
  const auto fresh = makeManager();
  clearLog();
  // Only an item of the first share is reported, yet both rows go. Without a cache the manager
  // asks for the entries of every share it holds, and each answer reveals a revocation.
  fresh->maintain({a.id});
  EXPECT_TRUE(entriesCalls(revoked.id).empty());
  EXPECT_EQ(fresh->knownShareIds(), std::set<std::string>{}) << "both rows are gone";
  EXPECT_EQ(logged("PUT", "/v1/shares/" + deleted.id).size(), 0u);

  ASSERT_FALSE(manager_->entryCache(deleted.id).empty());
  // The other manager has just deleted this row. Writing it back, sealed as the manager expects,
  // makes the link count as held again, so the stale cache leads to an entries call.
  service_->index()->saveShareKey(
      deleted.id, deleted.item.id,
      TWCrypto::seal(mk_->bytes(), viewOf(deleted.key.serialized()), CryptoContext::localShareKey));
  clearLog();
  manager_->maintain({b.id});
  // The file has no cached entry yet, so one upsert is tried. Its refusal must remove both the key
  // row and the cache.
  EXPECT_EQ(logged("PUT", "/v1/shares/" + deleted.id).size(), 1u);
  EXPECT_TRUE(manager_->knownShareIds().empty());
  EXPECT_TRUE(manager_->entryCache(deleted.id).empty());

  clearLog();
  // With no key rows left, the same changes cause no request about shares at all.
  manager_->maintain({a.id, b.id});
  EXPECT_TRUE(logged("GET", "/v1/shares").empty());
  EXPECT_TRUE(logged("PUT", "/v1/shares").empty());
}

TEST_F(ShareUpkeepE2ETest, NotFoundOnTheSecondOfThreeRequestsKeepsTheFirstApplied) {
  const Link link = share();
  std::set<std::string> changed;
  // 1001 new files make three requests of 500, 500 and 1.
  for (int i = 0; i < 1001; ++i)
    changed.insert(plantFile("n" + std::to_string(i), link.item.id).id);
  // Skipping one match lets the first entries request through and fails the second.
  fault({{"action", "status"},
         {"method", "PUT"},
         {"path", "/v1/shares/" + link.id + "/entries"},
         {"skip", 1},
         {"status", 404},
         {"code", "not_found"}});
  clearLog();
  manager_->maintain(changed);
  EXPECT_EQ(logged("PUT", "/v1/shares/").size(), 2u) << "the third is not sent";
  // The shared folder's entry and the 500 files of the first request, which is not rolled back.
  EXPECT_EQ(serverEntries(link.id).size(), 501u);
  // A not-found answer counts as the share being gone, so the key row and the cache are dropped
  // even though part of the work was applied.
  EXPECT_TRUE(manager_->knownShareIds().empty());
  EXPECT_TRUE(manager_->entryCache(link.id).empty());
}

TEST_F(ShareUpkeepE2ETest, ASealingFailureEndsOnlyItsOwnShare) {
  const Link first = share(std::nullopt, "A first");
  const Link second = share(std::nullopt, "B second");
  // The share with the lower id gets the unopenable key. If shares are handled in id order, the
  // failure comes first and the healthy share shows that the work goes on after it.
  const Link broken = first.id < second.id ? first : second;
  const Link healthy = first.id < second.id ? second : first;
  // A file key sealed under another master key does not open.
  const IndexItem bad = plantFile("bad.txt", broken.item.id, std::nullopt, false,
                                  MasterKey::generate().wrapFileKey(TWCrypto::randomBytes(32)));
  const IndexItem good = plantFile("good.txt", healthy.item.id);
  const IndexItem alsoGood = plantFile("fine.txt", broken.item.id);

  clearLog();
  manager_->maintain({bad.id, good.id, alsoGood.id});
  // The sound file in the same share is held back too: a share's request is not sent with some of
  // its entries missing.
  EXPECT_TRUE(entriesCalls(broken.id).empty());
  // Even the entry from create() is forgotten, so a later upkeep has to read this share's entries
  // from the server again.
  EXPECT_TRUE(manager_->entryCache(broken.id).empty());
  // A local sealing failure says nothing about whether the share still exists, so its key stays.
  EXPECT_TRUE(manager_->knownShareIds().contains(broken.id));
  const auto calls = entriesCalls(healthy.id);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].upsert.size(), 1u);
}

TEST_F(ShareUpkeepE2ETest, ASecondCallReadsNothingFromTheServer) {
  const Link first = share(std::nullopt, "One");
  const Link second = share(std::nullopt, "Two");
  const IndexItem file = plantFile("x.txt", first.item.id);
  const auto fresh = makeManager();

  clearLog();
  // An empty set returns before any entries are fetched, even with an empty cache.
  fresh->maintain({});
  EXPECT_TRUE(requests().empty());
  fresh->maintain({file.id});
  // The second share is asked as well, although the file lies in the first: an entry left there
  // could not be known otherwise.
  EXPECT_EQ(logged("GET", "/v1/shares/").size(), 2u) << "each share's entries once";
  EXPECT_EQ(entriesCalls(first.id).size(), 1u);
  EXPECT_TRUE(entriesCalls(second.id).empty());

  clearLog();
  fresh->maintain({file.id});
  EXPECT_TRUE(logged("GET", "/v1/shares/").empty());
  // The cache saves the reading, not the writing. A reported item is upserted again even when
  // nothing about it differs.
  EXPECT_EQ(entriesCalls(first.id).size(), 1u);
}

TEST_F(ShareUpkeepE2ETest, OverlappingCallsGiveANewItemOneEntryId) {
  const Link link = share();
  std::set<std::string> changed;
  for (int i = 0; i < 50; ++i) changed.insert(plantFile("c" + std::to_string(i), link.item.id).id);
  clearLog();
  // std::launch::async forces separate threads. The default policy may defer both calls until
  // get() and run them one after the other, which would leave no overlap to test.
  auto one = std::async(std::launch::async, [&] { manager_->maintain(changed); });
  auto two = std::async(std::launch::async, [&] { manager_->maintain(changed); });
  // Both calls must end before the log is read, and get() also rethrows whatever an upkeep threw.
  one.get();
  two.get();
  std::map<std::string, std::set<std::string>> idsOf;
  for (const auto& call : entriesCalls(link.id)) {
    for (const auto& entry : call.upsert) idsOf[entry.entityId].insert(entry.entryId);
  }
  EXPECT_EQ(idsOf.size(), 50u);
  // Two ids for one item would mean that the calls each made up their own instead of the later one
  // reusing the earlier.
  for (const auto& [entityId, ids] : idsOf) EXPECT_EQ(ids.size(), 1u) << entityId;
  EXPECT_EQ(serverEntries(link.id).size(), 51u);
}

TEST_F(ShareUpkeepE2ETest, FoldersMovedOrTrashedOnAnotherDeviceLeaveTheLinkWithAllBelowThem) {
  // This device shares a folder; a private folder of the account lies outside it.
  const IndexItem shared = folder("Shared");
  const IndexItem moved = folder("Moved", shared.id);
  const IndexItem trashed = folder("Trashed", shared.id);
  const IndexItem deeper = folder("Deeper", moved.id);
  upload(moved.id, "secret.txt", "moved secret");
  upload(deeper.id, "secret.txt", "deeper secret");
  upload(trashed.id, "secret.txt", "trashed secret");
  upload(shared.id, "kept.txt", "for everyone");
  const IndexItem privateFolder = folder("Private");
  const RemoteFile privateFile = upload(privateFolder.id, "private.txt", "mine alone");
  const auto created = service_->shares()->create(shared.id, std::nullopt, std::nullopt);
  // Brings the feed up to date, so the sync further down returns what the other device did and not
  // the set-up above.
  service_->feed()->sync();

  // Opens the link anew on every call, so the same check can run before and after the upkeep.
  const auto view = [&] {
    return recipientView(*service_, created.url, created.share.id, std::nullopt, cheapArgon2());
  };
  const std::map<std::string, std::string> everything = {
      {"Shared", "<folder>"},
      {"Shared/kept.txt", "for everyone"},
      {"Shared/Moved", "<folder>"},
      {"Shared/Moved/secret.txt", "moved secret"},
      {"Shared/Moved/Deeper", "<folder>"},
      {"Shared/Moved/Deeper/secret.txt", "deeper secret"},
      {"Shared/Trashed", "<folder>"},
      {"Shared/Trashed/secret.txt", "trashed secret"},
  };
  // The starting point: what must vanish later was readable through the link before.
  EXPECT_EQ(view(), everything);

  // The other device moves one folder into the private one and trashes the other.
  SharedDefaults::store().removeObject(rememberedDeviceIdKey(email_));
  const DevicePlace otherPlace(scratch() / "other");
  const auto other = placeService(place(), baseUrl(), "other.sqlite", {}, otherPlace.keychain());
  other->signIn(email_, kPassword, "Other Mac");
  // Fills the second device's own index. The lookups of the two folders below depend on it.
  other->feed()->sync();
  other->renameOrMove(*other->index()->item(moved.id), std::nullopt, privateFolder.id);
  other->trash(*other->index()->item(trashed.id));

  // This device learns of it as its sync engine does: the feed's changed ids, one per folder.
  std::set<std::string> changed;
  for (const Change& change : service_->feed()->sync()) {
    if (change.entityType == EntityType::file || change.entityType == EntityType::folder) {
      changed.insert(change.entityId);
    }
  }
  // The feed names the two folders and nothing beneath them, so the manager has to work out the
  // remaining entries itself.
  EXPECT_EQ(changed, (std::set<std::string>{moved.id, trashed.id}));
  clearLog();
  service_->shares()->maintain(changed);
  const auto calls = entriesCalls(created.share.id);
  ASSERT_EQ(calls.size(), 1u) << "every entry leaves in one request";
  // Moved, Deeper, Trashed and the secret.txt in each of them.
  EXPECT_EQ(calls[0].deleteEntryIds.size(), 6u);

  // The URL alone now reads the shared folder and what is still in it: nothing of what left,
  // and nothing of the private folder that one of them went into.
  EXPECT_EQ(view(), (std::map<std::string, std::string>{{"Shared", "<folder>"},
                                                        {"Shared/kept.txt", "for everyone"}}));
  // The view shows what a recipient can open. The server's entries are checked as well, since an
  // unwanted one might not appear there.
  std::set<std::string> entities;
  for (const auto& entry : serverEntries(created.share.id)) entities.insert(entry.entityId);
  EXPECT_FALSE(entities.contains(privateFolder.id));
  EXPECT_FALSE(entities.contains(privateFile.id));
  EXPECT_FALSE(entities.contains(moved.id));
}

TEST_F(ShareUpkeepE2ETest, StoppingEndsTheUpkeepWithoutWaitingForAStalledServer) {
  const Link link = share();
  const IndexItem file = plantFile("waiting.txt", link.item.id);
  // A manager without a cache asks the server for the share's entries first; the server holds
  // that answer far longer than the test waits.
  const auto fresh = makeManager();
  // The delay of 60 seconds is well beyond the 20 allowed below, so finishing in time cannot be
  // due to the server's answer.
  fault({{"action", "delay"}, {"method", "GET"}, {"path", "/v1/shares/" + link.id}, {"ms", 60'000}});
  clearLog();
  std::stop_source stop;
  // Declared after the stop source and the manager, so this future is destroyed before them. Its
  // destructor waits for the thread, which uses both by reference.
  auto running = std::async(std::launch::async, [&] { fresh->maintain({file.id}, stop.get_token()); });
  // Waits until the request has reached the server, so the stop arrives during the wait for the
  // answer and not before the upkeep has begun.
  ASSERT_TRUE(eventually([&] { return !logged("GET", "/v1/shares/" + link.id).empty(); }));
  stop.request_stop();
  EXPECT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the upkeep still waits for the server";
  // Would rethrow an exception from the upkeep, so a stop has to end maintain() with a normal
  // return.
  running.get();
  EXPECT_TRUE(entriesCalls(link.id).empty());
  EXPECT_TRUE(fresh->entryCache(link.id).empty());
  // Being stopped is no sign that the share is gone. The key remains, and the empty cache makes a
  // later upkeep ask the server again.
  EXPECT_TRUE(fresh->knownShareIds().contains(link.id));
}

}  // namespace
}  // namespace tw::testing_support
