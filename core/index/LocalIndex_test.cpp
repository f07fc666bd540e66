/*
 * Checks the item side of the index: the folder tree and its lookups, the journal of items that
 * left a folder or were purged, the key-value store, schema versions, batches and behaviour on a
 * damaged file. Items written by single calls or through a batch feed the tree walks, while moves
 * and purges add journal rows that are trimmed to the newest 20000. Tests compare public reads
 * with each other or with raw table contents. Note the two resets used here: one through the
 * pointer closes the index, and one on the index itself empties its tables.
 */
#include "core/index/LocalIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/index/testing/IndexTestSupport.h"

namespace tw {
namespace {

using testing_support::IndexFixture;

class LocalIndexTest : public IndexFixture {
 protected:
  std::vector<std::string> schemaObjects() {
    // Opens a connection of its own, so it sees what is really in the file. SQLite's internal
    // objects, such as automatic indexes, are filtered out by their name prefix.
    SQLiteDatabase db(path());
    std::vector<std::string> names;
    for (const auto& row :
         db.query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name")) {
      names.push_back(row.string("name").value_or(""));
    }
    return names;
  }

  std::int64_t journalCount() {
    // Counts raw rows, including those that the journal reader would skip as unreadable.
    return index_->withDatabaseForTesting([](SQLiteDatabase& db) {
      return db.query("SELECT COUNT(*) AS n FROM item_journal").at(0).integer("n").value_or(-1);
    });
  }

  std::vector<std::string> names(const std::vector<IndexItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.name);
    return out;
  }

  // root <- a <- b <- ... : a chain of `depth` folders below "root", the last one named "leaf".
  std::string chain(std::size_t depth) {
    // Ids run c1, c2 and so on, names n1, n2 and so on, with "leaf" for the last. The root does
    // not count as a level, and the returned id is the deepest folder.
    std::string parent = "root";
    index_->upsert(folder("root", std::nullopt, ""));
    for (std::size_t i = 1; i <= depth; ++i) {
      const std::string id = "c" + std::to_string(i);
      index_->upsert(folder(id, parent, i == depth ? "leaf" : "n" + std::to_string(i)));
      parent = id;
    }
    return parent;
  }
};

// Kept in the order of the query's ORDER BY, because the vectors are compared element by element.
// An underscore sorts before "s", so the journal names come before "items".
const std::vector<std::string> kAllSchemaObjects = {
    "activity",   "camera_assets",  "item_journal", "item_journal_seq", "items",
    "items_name", "items_parent",   "kv",           "pinned",           "share_keys",
    "sync_base",  "sync_base_item", "transfers",    "transfers_dedupe", "transfers_state"};

TEST_F(LocalIndexTest, NewFileHasVersionTwoAndEveryTableAndIndex) {
  EXPECT_EQ(schemaObjects(), kAllSchemaObjects);
  // Destroys the index and so closes its connection before the version is read from the file.
  index_.reset();
  SQLiteDatabase db(path());
  EXPECT_EQ(db.userVersion(), 2);
}

TEST_F(LocalIndexTest, VersionOneFileGainsTheJournal) {
  // The index must be closed while the file is turned back into a version 1 file; the migration
  // runs in the constructor below.
  index_.reset();
  // Dropping the table drops its index with it, so the migration has to recreate both.
  rawExecute("DROP TABLE item_journal; PRAGMA user_version=1");
  index_ = std::make_unique<LocalIndex>(path(), clock_);
  EXPECT_EQ(schemaObjects(), kAllSchemaObjects);
  // A purge writes a journal row even for an unknown id, which shows that the recreated table is
  // usable.
  index_->purge("x", 3);
  EXPECT_EQ(index_->journalEntries(0, 10).size(), 1u);
}

TEST_F(LocalIndexTest, NewerVersionOpensWithoutSchemaStatements) {
  const auto newer = dir_ / "newer.sqlite";
  {
    SQLiteDatabase db(newer);
    // An otherwise empty file that claims version 3. Any CREATE statement run by the constructor
    // would show up in sqlite_master.
    db.setUserVersion(3);
  }
  LocalIndex index(newer, clock_);
  SQLiteDatabase db(newer);
  EXPECT_EQ(db.userVersion(), 3);
  EXPECT_TRUE(db.query("SELECT name FROM sqlite_master").empty());
}

TEST_F(LocalIndexTest, OpeningAFileThatIsNoDatabaseThrows) {
  const auto bogus = dir_ / "bogus.sqlite";
  std::filesystem::create_directories(dir_);
  {
    std::FILE* f = std::fopen(bogus.c_str(), "wb");
    std::fputs("this is certainly not a database file, not even close to one....", f);
    std::fclose(f);
  }
  // SQLite does not read the header when a file is merely opened, so the error comes from the
  // first statement that the constructor runs.
  EXPECT_THROW(LocalIndex(bogus, clock_), SQLiteError);
}

TEST_F(LocalIndexTest, UpsertJournalsMovesOutOfAFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> storedParent;  // nullopt: no stored row
    // Tells a stored row with a NULL parent from no stored row at all, since storedParent alone
    // cannot express both.
    bool storedParentNull;
    std::optional<std::string> newParent;
    bool journals;
  };
  // A journal row is due only when a known parent is left for something else, including for no
  // parent. New ids and rows without a parent have no folder to leave.
  const std::vector<Case> cases = {
      {"A to B", "A", false, "B", true},
      {"A to no parent", "A", false, std::nullopt, true},
      {"A to A", "A", false, "A", false},
      {"new id", std::nullopt, false, "B", false},
      {"stored parent NULL", "", true, "B", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "item" + std::to_string(n++);
    if (c.storedParent) {
      auto stored = file(id, "A", "x");
      stored.parentId = c.storedParentNull ? std::nullopt : c.storedParent;
      stored.seq = 1;
      index_->upsert(stored);
    }
    const auto before = journalCount();
    auto moved = file(id, "B", "x");
    moved.parentId = c.newParent;
    // n has already been raised, so the first case uses seq 41. A distinct seq per case lets the
    // range below pick out a single entry.
    moved.seq = 40 + n;
    index_->upsert(moved);
    EXPECT_EQ(journalCount() - before, c.journals ? 1 : 0);
    if (c.journals) {
      // The range leaves out its lower bound and includes its upper one: for the first case it is
      // above 40 and up to 41.
      const auto entries = index_->journalEntries(40 + n - 1, 40 + n);
      ASSERT_EQ(entries.size(), 1u);
      // The entry carries the seq of the incoming item and the parent it left, not the new one.
      EXPECT_EQ(entries[0], (LocalIndex::JournalEntry{40 + n, id, std::string("A"),
                                                      LocalIndex::JournalKind::movedOut}));
    }
    EXPECT_EQ(index_->item(id)->parentId, c.newParent);
  }
}

TEST_F(LocalIndexTest, UpsertKeepsTheHigherSeqAndReplacesEverythingElse) {
  // These fields are set so that the second upsert has something to clear: it carries no
  // thumbnail, deletion time or modification time.
  auto stored = file("f", "A", "Old.txt", 10);
  stored.seq = 9;
  stored.hasThumbnail = true;
  stored.deletedAt = Date{50};
  stored.mtime = Date{1.25};
  index_->upsert(stored);

  auto older = file("f", "A", "New.txt", 20);
  // A lower seq does not make the write stale. The fields are taken over and only the stored 9 is
  // kept, so the highest seq never goes backwards.
  older.seq = 5;
  older.mime = "text/plain";
  index_->upsert(older);

  auto expected = older;
  expected.seq = 9;
  EXPECT_EQ(index_->item("f"), expected);
  // The lookup key follows the rename and ignores case, and the item is live again because its
  // deletion time was replaced too.
  EXPECT_EQ(index_->child("A", "new.TXT"), expected);

  older.seq = 12;
  index_->upsert(older);
  EXPECT_EQ(index_->item("f")->seq, 12);
  EXPECT_EQ(index_->maxItemSeq(), 12);
}

TEST_F(LocalIndexTest, ChildLooksUpCanonicalNames) {
  index_->upsert(file("f", "A", "Caf\xC3\xA9.txt"));           // precomposed é
  EXPECT_EQ(index_->child("A", "CAFE\xCC\x81.TXT")->id, "f");  // E + combining acute
  // Composition and case are folded, accents are not: "cafe" and "café" are different names.
  EXPECT_FALSE(index_->child("A", "cafe.txt"));
  index_->markDeleted("f", Date{1});
  EXPECT_FALSE(index_->child("A", "caf\xC3\xA9.txt"));
}

TEST_F(LocalIndexTest, PurgeJournalsAndDeletes) {
  index_->upsert(file("f", "A", "x"));
  // The old parent has to be read before the row is deleted, or the entry could not say which
  // folder lost the item.
  index_->purge("f", 7);
  // An id that was never stored is journaled as well, with no parent.
  index_->purge("never-seen", 8);
  EXPECT_FALSE(index_->item("f"));
  EXPECT_EQ(index_->journalEntries(0, 100),
            (std::vector<LocalIndex::JournalEntry>{
                {7, "f", std::string("A"), LocalIndex::JournalKind::purged},
                {8, "never-seen", std::nullopt, LocalIndex::JournalKind::purged}}));
  EXPECT_EQ(index_->maxJournalSeq(), 8);
  EXPECT_EQ(index_->journalEntries(7, 8).size(), 1u);
}

TEST_F(LocalIndexTest, JournalSkipsUnreadableRowsAndKeepsTheNewest20000) {
  index_->withDatabaseForTesting([](SQLiteDatabase& db) {
    // One transaction around the inserts, as a commit for each of the 20000 rows would be very
    // slow.
    db.transaction([&] {
      for (int i = 1; i <= 20000; ++i) {
        db.run("INSERT INTO item_journal(seq,item_id,old_parent_id,kind) VALUES(?,?,NULL,0)", i,
               "x");
      }
      // No journal kind has the number 5, so the reader has to leave this row out instead of
      // failing the whole range.
      db.run("UPDATE item_journal SET kind=5 WHERE seq=2");
    });
  });
  EXPECT_EQ(index_->journalEntries(0, 3).size(), 2u);  // the kind-5 row is skipped
  // This is row 20001, so the oldest, seq 1, is trimmed. The unreadable row still takes up a place
  // in the count.
  index_->purge("y", 20001);
  EXPECT_EQ(journalCount(), 20000);
  const auto oldest = index_->journalEntries(0, 2);
  EXPECT_TRUE(oldest.empty());
  EXPECT_EQ(index_->journalEntries(0, 3).size(), 1u);  // seq 1 trimmed, seq 2 unreadable
  EXPECT_EQ(index_->journalEntries(2, 4).size(), 2u);
}

// Every way a journal row is written trims the journal and raises the recorded trim to the
// highest seq it removed; nothing lowers it, and a reset empties it with the index.
TEST_F(LocalIndexTest, JournalTrimsRecordTheHighestRemovedSeq) {
  // Fills the journal exactly to its limit, so that the next row written pushes one out.
  const auto fill = [&](int firstSeq) {
    index_->withDatabaseForTesting([&](SQLiteDatabase& db) {
      db.transaction([&] {
        for (int i = 0; i < 20000; ++i) {
          db.run("INSERT INTO item_journal(seq,item_id,old_parent_id,kind) VALUES(?,'x',NULL,0)",
                 firstSeq + i);
        }
      });
    });
  };
  const auto moved = [&](const std::string& id, std::int64_t seq) {
    IndexItem item = file(id, "B", id);
    item.seq = seq;
    return item;
  };
  // Both start in folder A so that the later upserts into B count as moves and write journal rows.
  index_->upsert(file("moved", "A", "moved"));
  index_->upsert(file("batched", "A", "batched"));
  // A journal row that removes nothing records nothing.
  index_->purge("early", 1);
  EXPECT_EQ(index_->journalTrimmedSeq(), 0);
  const struct {
    const char* name;
    std::function<void()> write;
    std::int64_t trimmedSeq;
  } cases[] = {
      {"single write", [&] { index_->upsert(moved("moved", 900)); }, 1000},
      {"batched write",
       [&] {
         index_->writeBatch([&](LocalIndex::Batch& batch) { batch.upsert(moved("batched", 901)); });
       },
       1000},
      {"purge", [&] { index_->purge("gone", 902); }, 1000},
  };
  // Building the table runs none of the writes, and the two seed upserts were new ids, so nothing
  // has been trimmed yet.
  EXPECT_EQ(index_->journalTrimmedSeq(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 20000 rows with seq 1000 and up; the write's row is the newest by id, so the row of
    // seq 1000 is the one trimmed.
    index_->withDatabaseForTesting([](SQLiteDatabase& db) { db.run("DELETE FROM item_journal"); });
    fill(1000);
    c.write();
    EXPECT_EQ(journalCount(), 20000);
    EXPECT_EQ(index_->journalTrimmedSeq(), c.trimmedSeq);
  }
  // A later trim of lower seqs keeps the higher value.
  index_->withDatabaseForTesting([](SQLiteDatabase& db) { db.run("DELETE FROM item_journal"); });
  // The purge now removes the row with seq 10, which is below the recorded 1000. Lowering the
  // record would hide that rows up to 1000 are gone.
  fill(10);
  index_->purge("gone", 5);
  EXPECT_EQ(index_->value(LocalIndex::kJournalTrimmedSeqKey), "1000");

  index_->reset();
  EXPECT_EQ(index_->journalTrimmedSeq(), 0);
}

TEST_F(LocalIndexTest, LastSeqReadsOnlyDecimalNumbers) {
  // The whole text must be a number: a sign is accepted, a leading space is not. One more than the
  // largest 64-bit value gives 0 instead of wrapping or clamping.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {"+42", 42},
      {"-3", -3},
      {"abc", 0},
      {"", 0},
      {std::nullopt, 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {" 4", 0}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(missing)"));
    // The value comes first and the key second; a missing value removes the key.
    index_->setValue(text, "lastSeq");
    EXPECT_EQ(index_->lastSeq(), expected);
  }
  index_->setLastSeq(77);
  EXPECT_EQ(index_->value("lastSeq"), "77");
  index_->setValue(std::nullopt, "lastSeq");
  EXPECT_FALSE(index_->value("lastSeq"));
}

TEST_F(LocalIndexTest, UpdateValueChangesOneKeyAtomically) {
  // Starts with a value, so that a callback that never ran cannot be mistaken for one that was
  // given no current value.
  std::optional<std::string> seen = "unset";
  index_->updateValue("k", [&](const std::optional<std::string>& current) {
    seen = current;
    return std::optional<std::string>("1");
  });
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(index_->value("k"), "1");

  // A change that throws writes nothing; one that answers nothing removes the key.
  EXPECT_THROW(
      index_->updateValue("k",
                          [](const std::optional<std::string>&) -> std::optional<std::string> {
                            throw std::runtime_error("no");
                          }),
      std::runtime_error);
  EXPECT_EQ(index_->value("k"), "1");
  index_->updateValue("k", [](const std::optional<std::string>&) { return std::nullopt; });
  EXPECT_FALSE(index_->value("k"));

  // Overlapping increments from several threads: none is lost.
  constexpr int kThreads = 8;
  // 8 threads with 25 increments each must end at 200. The read, the callback and the write have
  // to be one step, or two threads could both read the same number and one increment would vanish.
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        index_->updateValue("n", [](const std::optional<std::string>& current) {
          return std::optional<std::string>(std::to_string(std::stoi(current.value_or("0")) + 1));
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(index_->value("n"), std::to_string(kThreads * kEach));
}

TEST_F(LocalIndexTest, ChildrenListFoldersFirstAndDeletedOnlyWhenAsked) {
  index_->upsert(file("f1", "P", "b.txt"));
  index_->upsert(file("f2", "P", "A.txt"));
  index_->upsert(folder("d1", "P", "zeta"));
  auto gone = folder("d2", "P", "alpha");
  gone.deletedAt = Date{3};
  index_->upsert(gone);
  index_->upsert(file("other", "Q", "a.txt"));

  // Folders come before files even when their names sort later, and case is ignored within a
  // group, so "A.txt" precedes "b.txt".
  EXPECT_EQ(names(index_->children("P", false)),
            (std::vector<std::string>{"zeta", "A.txt", "b.txt"}));
  EXPECT_EQ(names(index_->children("P", true)),
            (std::vector<std::string>{"alpha", "zeta", "A.txt", "b.txt"}));
}

TEST_F(LocalIndexTest, SearchMatchesLiteralFoldedText) {
  // As a LIKE pattern, 50%_off would also match "50x-off" and "50%aoff": the percent sign takes
  // any run and the underscore any single character. Files 2 and 3 are there to catch that.
  index_->upsert(folder("root", std::nullopt, ""));
  index_->upsert(file("1", "root", "Sale 50%_OFF now.pdf"));
  index_->upsert(file("2", "root", "sale 50x-off.pdf"));
  index_->upsert(file("3", "root", "50%aoff.pdf"));
  index_->upsert(folder("4", "root", "50%_off folder"));
  index_->upsert(file("5", "root", "back\\slash"));
  auto deleted = file("6", "root", "50%_off deleted");
  deleted.deletedAt = Date{1};
  index_->upsert(deleted);

  // The query is trimmed of spaces, tabs and the ideographic space, here the bytes E3 80 80. The
  // deleted match is left out and the folder comes first.
  EXPECT_EQ(names(index_->search(" \t50%_OFF\xE3\x80\x80 ", 10)),
            (std::vector<std::string>{"50%_off folder", "Sale 50%_OFF now.pdf"}));
  // A backslash is ordinary text too, even where it serves as the escape character of a pattern.
  EXPECT_EQ(names(index_->search("\\", 10)), (std::vector<std::string>{"back\\slash"}));
  EXPECT_EQ(index_->search("50", 1).size(), 1u);
  // A query that is blank after trimming finds nothing; an empty pattern would otherwise match
  // every name.
  EXPECT_TRUE(index_->search(" \t ", 10).empty());
  EXPECT_TRUE(index_->search("", 10).empty());
  // Line breaks are not trimmed, so this looks for a name holding one.
  EXPECT_TRUE(index_->search("sale\n", 10).empty());
}

TEST_F(LocalIndexTest, RecentFilesAndChangedItems) {
  auto a = file("a", "P", "a");
  a.updatedAt = Date{10};
  a.seq = 3;
  auto b = file("b", "P", "b");
  b.updatedAt = Date{20};
  b.seq = 1;
  b.deletedAt = Date{30};
  auto c = folder("c", "P", "c");
  c.updatedAt = Date{40};
  c.seq = 2;
  for (const auto& item : {a, b, c}) index_->upsert(item);
  // The deleted file and the folder are both newer than "a", and neither belongs in the list.
  EXPECT_EQ(names(index_->recentFiles(10)), (std::vector<std::string>{"a"}));
  // Ordered by seq and not by time, and with deleted items and folders included, so a reader can
  // follow the changes without gaps.
  EXPECT_EQ(names(index_->itemsChangedAfter(0, 10)), (std::vector<std::string>{"b", "c", "a"}));
  // The bound is exclusive, so seq 1 is skipped, and the limit then stops after seq 2. A caller
  // can page by passing the last seq it has seen.
  EXPECT_EQ(names(index_->itemsChangedAfter(1, 1)), (std::vector<std::string>{"c"}));
}

TEST_F(LocalIndexTest, WrappedFileKeysOfABlobIncludeTrashedItems) {
  const auto withBlob = [&](std::string id, std::string blob, std::optional<Bytes> key) {
    auto item = file(std::move(id), "P", "n");
    item.blobId = std::move(blob);
    item.wrappedFileKey = std::move(key);
    return item;
  };
  // The trashed item shares its blob with a live one, and its key must still be found.
  auto trashed = withBlob("trashed", "b1", Bytes{2});
  trashed.deletedAt = Date{5};
  for (const auto& item :
       {withBlob("live", "b1", Bytes{1}), trashed, withBlob("keyless", "b1", std::nullopt),
        withBlob("other", "b2", Bytes{3}), withBlob("likeish", "b%", Bytes{4})}) {
    index_->upsert(item);
  }
  auto keys = index_->wrappedFileKeys("b1");
  // Sorted because the order of the returned keys is not part of what is checked. The item without
  // a key adds no empty entry.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<Bytes>{{1}, {2}}));
  EXPECT_EQ(index_->wrappedFileKeys("b2"), (std::vector<Bytes>{{3}}));
  EXPECT_EQ(index_->wrappedFileKeys("b%"), (std::vector<Bytes>{{4}}));  // compared, not matched
  EXPECT_TRUE(index_->wrappedFileKeys("b").empty());
  EXPECT_TRUE(index_->wrappedFileKeys("").empty());
}

TEST_F(LocalIndexTest, PathComponentsWalkLiveFoldersUpTo512Levels) {
  // Exactly at the limit; the folder added below it later is the first one too deep.
  const std::string leaf512 = chain(512);
  const auto path = index_->pathComponents(leaf512, "root");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->size(), 512u);
  EXPECT_EQ(path->front(), "n1");
  EXPECT_EQ(path->back(), "leaf");

  index_->upsert(folder("c513", leaf512, "deeper"));
  EXPECT_FALSE(index_->pathComponents("c513", "root"));
  // The starting ancestor is left out and the item itself is included.
  EXPECT_EQ(index_->pathComponents("c3", "c1"), (std::vector<std::string>{"n2", "n3"}));
  // An item is at the empty path below itself, which differs from the missing result given when
  // the ancestor is not reached.
  EXPECT_EQ(index_->pathComponents("c3", "c3"), std::vector<std::string>());
  EXPECT_FALSE(index_->pathComponents("c3", "elsewhere"));
  EXPECT_FALSE(index_->pathComponents("missing", "root"));

  // A deleted folder in the middle breaks the path, although c3 itself is still live.
  index_->markDeleted("c2", Date{1});
  EXPECT_FALSE(index_->pathComponents("c3", "root"));
}

TEST_F(LocalIndexTest, AncestorsRunTopDownAndIncludeDeletedFolders) {
  chain(3);
  index_->markDeleted("c2", Date{1});
  // The root comes first with its empty name, the item itself is left out, and the deleted c2
  // stays in, unlike in a path lookup.
  EXPECT_EQ(names(index_->ancestors("c3")), (std::vector<std::string>{"", "n1", "n2"}));
  EXPECT_TRUE(index_->ancestors("root").empty());
  EXPECT_TRUE(index_->ancestors("missing").empty());
  // The walk passes through the deleted c2 as well, and an item counts as its own descendant.
  EXPECT_TRUE(index_->isDescendant("c3", "c1"));
  EXPECT_TRUE(index_->isDescendant("c3", "c3"));
  EXPECT_FALSE(index_->isDescendant("c1", "c3"));
}

TEST_F(LocalIndexTest, ItemAtPathResolvesFoldedLiveComponents) {
  index_->upsert(folder("root", std::nullopt, ""));
  index_->upsert(folder("a", "root", "a"));
  index_->upsert(folder("b", "a", "B"));
  // The literal is split because the "e" after \x9F would be taken as a hex digit. The same goes
  // for the capital E in the lookup below.
  index_->upsert(file("f", "b",
                      "Stra\xC3\x9F"
                      "e.txt"));
  auto deleted = folder("d", "root", "gone");
  deleted.deletedAt = Date{1};
  index_->upsert(deleted);

  // With no components left after splitting on slashes, the answer is the starting folder itself.
  // Doubled and trailing slashes are skipped in the same way.
  EXPECT_EQ(index_->itemAtPath("", "root")->id, "root");
  EXPECT_EQ(index_->itemAtPath("///", "root")->id, "root");
  EXPECT_EQ(index_->itemAtPath("A/b", "root")->id, "b");
  EXPECT_EQ(index_->itemAtPath("a//b/", "root")->id, "b");
  EXPECT_EQ(index_
                ->itemAtPath("a/b/STRA\xC3\x9F"
                             "E.TXT",
                             "root")
                ->id,
            "f");
  EXPECT_FALSE(index_->itemAtPath("gone", "root"));
  EXPECT_FALSE(index_->itemAtPath("a/c", "root"));
  // The first component is looked up below the given id even when that folder is unknown.
  EXPECT_FALSE(index_->itemAtPath("", "unknown"));
  EXPECT_EQ(index_->itemAtPath("B", "a")->id, "b");
}

TEST_F(LocalIndexTest, DescendantsStopAtDeletedFoldersAndBuildPaths) {
  index_->upsert(folder("root", std::nullopt, ""));
  index_->upsert(folder("a", "root", "a"));
  index_->upsert(file("f1", "a", "one", 5));
  index_->upsert(folder("sub", "a", "sub"));
  index_->upsert(file("f2", "sub", "two", 7));
  index_->upsert(file("f3", "root", "three", 11));

  std::map<std::string, std::string> paths;
  for (const auto& entry : index_->descendants("root")) paths[entry.item.id] = entry.relativePath;
  // Paths are relative to the folder asked about, which is not listed itself.
  EXPECT_EQ(
      paths,
      (std::map<std::string, std::string>{
          {"a", "a"}, {"f1", "a/one"}, {"sub", "a/sub"}, {"f2", "a/sub/two"}, {"f3", "three"}}));
  // 5 + 7 + 11 = 23, over all levels.
  EXPECT_EQ(index_->folderSize("root"), 23);

  // Only "sub" is marked. The file f2 below it is still live in its own row, yet it disappears
  // from the walk and from the size because the walk does not enter a deleted folder.
  index_->markDeleted("sub", Date{1});
  paths.clear();
  for (const auto& entry : index_->descendants("a")) paths[entry.item.id] = entry.relativePath;
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"f1", "one"}}));
  EXPECT_EQ(index_->folderSize("a"), 5);
  EXPECT_EQ(index_->folderSize("nothing"), 0);
}

TEST_F(LocalIndexTest, DescendantsNeverJoinUnsafeNamesRaw) {
  // The length is given because building the string from the literal alone would stop at the NUL.
  const std::string withNul("nul\0x", 5);
  index_->upsert(folder("root", std::nullopt, ""));
  index_->upsert(folder("up", "root", ".."));
  index_->upsert(file("escape", "up", "../../etc/passwd"));
  index_->upsert(file("dot", "root", "."));
  index_->upsert(file("empty", "root", ""));
  index_->upsert(file("nul", "root", withNul));
  index_->upsert(file("spaced", "root", " spaced "));

  std::map<std::string, std::string> paths;
  for (const auto& entry : index_->descendants("root")) paths[entry.item.id] = entry.relativePath;
  // Slashes inside a name become U+2215, the division slash, so a name remains one component. NUL
  // is dropped, and ".", ".." and empty names become "Untitled". Several siblings can end up with
  // the same path, as "up", "dot" and "empty" do here.
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"up", "Untitled"},
                                                       {"escape",
                                                        "Untitled/..\xE2\x88\x95..\xE2\x88\x95"
                                                        "etc\xE2\x88\x95passwd"},
                                                       {"dot", "Untitled"},
                                                       {"empty", "Untitled"},
                                                       {"nul", "nulx"},
                                                       {"spaced", " spaced "}}));
  // The stored names stay as the server sent them.
  EXPECT_EQ(index_->item("escape")->name, "../../etc/passwd");
  EXPECT_EQ(index_->item("nul")->name, withNul);
  // Each path resolves back to its item; an exact name wins over a sanitised one.
  EXPECT_EQ(index_->itemAtPath(paths["escape"], "root")->id, "escape");
  // "nulx" is not the stored name but the sanitised one, and it is compared without regard to
  // case.
  EXPECT_EQ(index_->itemAtPath("NULX", "root")->id, "nul");
  EXPECT_EQ(index_->itemAtPath(" spaced ", "root")->id, "spaced");
  EXPECT_EQ(index_->itemAtPath("untitled", "root")->id, "up");  // folders list first
  // Until now "Untitled" fell to the folder "up" through its sanitised name. The real name must
  // win, although this item is a file and folders list first.
  index_->upsert(file("real", "root", "Untitled"));
  EXPECT_EQ(index_->itemAtPath("Untitled", "root")->id, "real");
}

TEST_F(LocalIndexTest, DescendantsStopAt512Levels) {
  const std::string leaf512 = chain(512);
  // This file sits at level 513, one below the last folder that the walk still reports.
  index_->upsert(file("deep", leaf512, "deep"));
  const auto all = index_->descendants("root");
  EXPECT_EQ(all.size(), 512u);
  const auto deepest =
      std::max_element(all.begin(), all.end(), [](const IndexedPath& a, const IndexedPath& b) {
        // Each level adds a component to its parent's path, so in a single chain the longest path
        // belongs to the deepest folder.
        return a.relativePath.size() < b.relativePath.size();
      });
  EXPECT_EQ(deepest->item.id, leaf512);
  // Resolving a path has to reach as deep as listing does, or the last listed item could not be
  // found again.
  EXPECT_EQ(index_->itemAtPath(deepest->relativePath, "root")->id, leaf512);
}

TEST_F(LocalIndexTest, DescendantsListParentsFirstAndNothingBelowAFile) {
  index_->upsert(folder("root", std::nullopt, ""));
  index_->upsert(folder("d", "root", "d"));
  index_->upsert(folder("e", "d", "e"));
  index_->upsert(file("f", "e", "f.txt"));
  index_->upsert(file("g", "root", "g.txt"));
  // A child that names a file as its parent has no place on disk.
  index_->upsert(file("under-file", "g", "x"));

  std::vector<std::string> order;
  for (const auto& entry : index_->descendants("root")) order.push_back(entry.relativePath);
  // The item below the file is missing from the count: only folders are entered.
  ASSERT_EQ(order.size(), 4u);
  const auto at = [&](const std::string& path) {
    // Gives 4, the list's size, for a path that is not there, so the last check below means that
    // "g.txt" was found.
    return std::find(order.begin(), order.end(), path) - order.begin();
  };
  // Whoever creates the entries on disk in list order needs a folder to exist before its contents.
  EXPECT_LT(at("d"), at("d/e"));
  EXPECT_LT(at("d/e"), at("d/e/f.txt"));
  EXPECT_LT(at("g.txt"), 4);
}

TEST_F(LocalIndexTest, ParentCyclesReturnPromptly) {
  // a and b name each other as parent; c hangs below a.
  index_->upsert(folder("a", "b", "a"));
  index_->upsert(folder("b", "a", "b"));
  index_->upsert(file("c", "a", "c", 3));

  const auto started = std::chrono::steady_clock::now();
  std::map<std::string, std::string> paths;
  for (const auto& entry : index_->descendants("a")) paths[entry.item.id] = entry.relativePath;
  // The walk reaches "a" again through b but does not list it, and b and c appear once each.
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"b", "b"}, {"c", "c"}}));
  EXPECT_EQ(index_->folderSize("a"), 3);
  EXPECT_FALSE(index_->pathComponents("c", "elsewhere"));
  EXPECT_EQ(index_->pathComponents("b", "a"), (std::vector<std::string>{"b"}));
  // Going up from c runs round the cycle, so the depth limit of 512 is what ends it, with a and b
  // repeated in the result.
  EXPECT_EQ(index_->ancestors("c").size(), 512u);
  EXPECT_TRUE(index_->isDescendant("a", "b"));
  // The target is never met, so the answer rests on the walk giving up.
  EXPECT_FALSE(index_->isDescendant("a", "elsewhere"));
  // A folder that is its own parent.
  index_->upsert(folder("self", "self", "self"));
  EXPECT_TRUE(index_->descendants("self").empty());
  // A generous bound: it does not measure speed but catches a walk whose work grows with every
  // turn of the cycle.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(LocalIndexTest, CountsLiveItemsAndSaturateTheByteTotal) {
  index_->upsert(folder("root", std::nullopt, ""));
  index_->upsert(file("f1", "root", "a", 10));
  index_->upsert(file("f2", "root", "b", 20));
  auto deleted = file("f3", "root", "c", 40);
  deleted.deletedAt = Date{1};
  index_->upsert(deleted);
  // The values are files, folders and bytes. The root counts as a folder, and the deleted file's
  // 40 bytes are left out.
  EXPECT_EQ(index_->counts(), (LocalIndex::Counts{2, 1, 30}));

  // SQLite's SUM raises an error when integers overflow, so the total has to be capped at the
  // largest value by other means. The file count still rises to 4.
  index_->upsert(file("huge1", "root", "h1", std::numeric_limits<std::int64_t>::max()));
  index_->upsert(file("huge2", "root", "h2", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(index_->counts(), (LocalIndex::Counts{4, 1, std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(index_->folderSize("root"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(LocalIndexTest, ResetEmptiesEveryTableAndKeepsTheVersion) {
  index_->upsert(file("f", "P", "x"));
  index_->setLastSeq(5);
  index_->purge("g", 1);
  index_->log("sync", "t", std::nullopt, false);
  // Empties the tables and keeps the file open; the call through the pointer further down closes
  // it.
  index_->reset();
  EXPECT_FALSE(index_->item("f"));
  EXPECT_EQ(index_->lastSeq(), 0);
  EXPECT_EQ(index_->maxJournalSeq(), 0);
  EXPECT_TRUE(index_->recentActivity(10).empty());
  index_.reset();
  EXPECT_EQ(SQLiteDatabase(path()).userVersion(), 2);
}

// Every row of the items and journal tables, for comparing two indexes.
std::vector<SQLRow> dump(LocalIndex& index) {
  // Whole rows are compared, journal row ids included, so two indexes match only if they wrote
  // their journal rows in the same order.
  return index.withDatabaseForTesting([](SQLiteDatabase& db) {
    auto rows = db.query("SELECT * FROM items ORDER BY id");
    for (auto& row : db.query("SELECT * FROM item_journal ORDER BY id")) rows.push_back(row);
    for (auto& row : db.query("SELECT * FROM kv ORDER BY key")) rows.push_back(row);
    return rows;
  });
}

TEST_F(LocalIndexTest, BatchLeavesTheSameTablesAsSingleWrites) {
  auto moved = file("f1", "B", "one", 1);
  moved.seq = 20;
  // Moves f1 back in the same batch. The batch has to compare with its own earlier write, parent
  // B, since the stored row still says A and would show no move.
  auto movedBack = file("f1", "A", "one again", 2);
  movedBack.seq = 21;
  auto older = file("f2", "A", "two", 3);
  // Below the stored 9, so the batch must keep the higher seq just as a single write does.
  older.seq = 1;
  auto rootless = file("f3", "A", "three");
  rootless.parentId.reset();
  rootless.seq = 22;
  const auto seed = [](LocalIndex& index) {
    auto f1 = file("f1", "A", "one");
    f1.seq = 5;
    auto f2 = file("f2", "A", "two");
    f2.seq = 9;
    index.upsert(f1);
    index.upsert(f2);
    index.upsert(file("f3", "A", "three"));
    index.upsert(file("gone", "A", "gone"));
  };
  // The same operations once as single writes and once as one batch.
  struct Op {
    // One field is set per operation; the order of the list is the order of the writes.
    std::optional<IndexItem> upsert;
    std::optional<std::string> purge;
    std::optional<std::string> markDeleted;
  };
  const std::vector<Op> ops = {
      {moved, {}, {}},
      {older, {}, {}},
      {file("new", "B", "new"), {}, {}},
      {{}, "gone", {}},
      {movedBack, {}, {}},
      {{}, {}, "f2"},
      {rootless, {}, {}},
      {file("new", "C", "moved new"), {}, {}},
  };
  // A second index in its own file. Both are seeded by single writes, so any difference comes from
  // how the operations were applied.
  const auto other = std::make_unique<LocalIndex>(dir_ / "other.sqlite", clock_);
  for (auto* index : {index_.get(), other.get()}) seed(*index);

  for (const auto& op : ops) {
    if (op.upsert) index_->upsert(*op.upsert);
    if (op.purge) index_->purge(*op.purge, 30);
    if (op.markDeleted) index_->markDeleted(*op.markDeleted, Date{7});
  }
  index_->setLastSeq(30);
  other->writeBatch([&](LocalIndex::Batch& batch) {
    for (const auto& op : ops) {
      if (op.upsert) batch.upsert(*op.upsert);
      if (op.purge) batch.purge(*op.purge, 30);
      if (op.markDeleted) batch.markDeleted(*op.markDeleted, Date{7});
    }
    batch.setLastSeq(30);
  });
  EXPECT_EQ(dump(*other), dump(*index_));
  EXPECT_EQ(journalCount(), 5);  // f1 twice, gone, f3, new
}

TEST_F(LocalIndexTest, FailedBatchStoresNothing) {
  index_->upsert(file("keep", "A", "keep"));
  // An exception from the callback reaches the caller unchanged, after the writes made before it
  // are undone.
  EXPECT_THROW(index_->writeBatch([&](LocalIndex::Batch& batch) {
    batch.upsert(file("keep", "B", "moved"));
    batch.purge("other", 3);
    batch.setLastSeq(9);
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  // A queued write that fails at the end rolls back what ran before it too.
  rawExecute(
      "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id='bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(index_->writeBatch([&](LocalIndex::Batch& batch) {
    // The setting and the move are valid on their own. Only the last item trips the trigger, and
    // it must take both down with it.
    batch.setLastSeq(10);
    batch.upsert(file("keep", "B", "moved"));
    batch.upsert(file("bad", "B", "bad"));
  }),
               SQLiteError);
  EXPECT_EQ(index_->item("keep")->parentId, "A");
  EXPECT_FALSE(index_->item("bad"));
  EXPECT_EQ(index_->lastSeq(), 0);
  // Neither the purge of the first batch nor the move in either one has left a journal row.
  EXPECT_EQ(index_->maxJournalSeq(), 0);
}

TEST_F(LocalIndexTest, BatchWritesLargePagesAndTrimsTheJournal) {
  index_->withDatabaseForTesting([](SQLiteDatabase& db) {
    db.transaction([&] {
      for (int i = 1; i <= 20000; ++i) {
        db.run("INSERT INTO item_journal(seq,item_id,old_parent_id,kind) VALUES(?,'x',NULL,0)", i);
      }
    });
  });
  std::vector<IndexItem> page;
  for (int i = 0; i < 1500; ++i) page.push_back(file("id" + std::to_string(i), "A", "n"));
  // These ids are new, so the first batch adds 1500 items and no journal rows.
  index_->writeBatch([&](LocalIndex::Batch& batch) {
    for (const auto& item : page) batch.upsert(item);
  });
  index_->writeBatch([&](LocalIndex::Batch& batch) {
    for (auto item : page) {
      item.parentId = "B";
      // All 1500 moves share one seq, so trimming by seq could not tell them apart. They are the
      // newest rows by id, and 1500 of the old ones go.
      item.seq = 30000;
      batch.upsert(item);
    }
  });
  EXPECT_EQ(index_->children("B").size(), 1500u);
  EXPECT_EQ(journalCount(), 20000);
  EXPECT_EQ(index_->journalEntries(29999, 30000).size(), 1500u);
}

TEST_F(LocalIndexTest, OperationsFromSeveralThreadsDoNotInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread and counter together make the id unique, so 4 x 50 = 200 items must remain.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          index_->upsert(file(id, "P", id));
        } else {
          // Single writes and batches alternate so that a transaction of one thread meets plain
          // writes of another. If they mixed, a statement could land in a foreign transaction.
          index_->writeBatch([&](LocalIndex::Batch& batch) { batch.upsert(file(id, "P", id)); });
        }
        index_->log("sync", id, std::nullopt, false);
        // A thread sees its own write as soon as the call returns.
        EXPECT_TRUE(index_->item(id));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(index_->children("P").size(), 200u);
  EXPECT_EQ(index_->recentActivity(1000).size(), 200u);
}

TEST_F(LocalIndexTest, CheckedReadsThrowWhereReadsAnswerEmpty) {
  index_->upsert(folder("root", std::nullopt, ""));
  index_->upsert(folder("d", "root", "d"));
  index_->upsert(file("f", "d", "x", 5));
  LocalIndex::BaseEntry base;
  base.relPath = "d/x";
  base.itemId = "f";
  index_->setBase("r", base);
  TransferRecord record;
  record.id = "t";
  index_->insertTransfer(record, std::nullopt);

  // On a healthy database both variants give the same answer; the sizes show that they do not
  // agree merely by being empty.
  EXPECT_EQ(index_->checkedDescendants("root"), index_->descendants("root"));
  EXPECT_EQ(index_->checkedDescendants("root").size(), 2u);
  EXPECT_EQ(index_->checkedBaseEntries("r"), index_->baseEntries("r"));
  EXPECT_EQ(index_->checkedBaseEntries("r").size(), 1u);
  // The checked variant takes no limit, so the plain one gets a limit above the single row.
  EXPECT_EQ(index_->checkedTransfers(std::nullopt), index_->transfers(std::nullopt, 10));
  EXPECT_EQ(index_->checkedTransfers(std::nullopt).size(), 1u);

  rawExecute("DROP TABLE items; DROP TABLE transfers; DROP TABLE sync_base;");
  // A caller that acts on what is absent must be able to tell "nothing there" from "could not
  // read", which the plain reads below do not reveal.
  EXPECT_THROW(index_->checkedDescendants("root"), SQLiteError);
  EXPECT_THROW(index_->checkedBaseEntries("r"), SQLiteError);
  EXPECT_THROW(index_->checkedTransfers(std::nullopt), SQLiteError);
  EXPECT_TRUE(index_->descendants("root").empty());
  EXPECT_TRUE(index_->baseEntries("r").empty());
  EXPECT_TRUE(index_->transfers(std::nullopt, 10).empty());
}

TEST_F(LocalIndexTest, ReadsOnABrokenDatabaseReturnEmpty) {
  index_->upsert(folder("root", std::nullopt, ""));
  index_->upsert(file("f", "root", "x", 5));
  index_->setLastSeq(4);
  // The index stays open while its tables disappear, so the reads below fail inside SQLite and
  // each has to turn the error into its own empty value.
  rawExecute(
      "DROP TABLE items; DROP TABLE kv; DROP TABLE item_journal; DROP TABLE transfers; "
      "DROP TABLE sync_base; DROP TABLE pinned; DROP TABLE camera_assets; "
      "DROP TABLE share_keys; DROP TABLE activity;");

  EXPECT_FALSE(index_->value("lastSeq"));
  EXPECT_EQ(index_->lastSeq(), 0);
  EXPECT_FALSE(index_->item("f"));
  EXPECT_TRUE(index_->children("root").empty());
  EXPECT_TRUE(index_->receivedFiles().empty());
  EXPECT_TRUE(index_->wrappedFileKeys("blob-f").empty());
  EXPECT_FALSE(index_->child("root", "x"));
  EXPECT_TRUE(index_->search("x", 10).empty());
  EXPECT_TRUE(index_->recentFiles(10).empty());
  EXPECT_TRUE(index_->itemsChangedAfter(0, 10).empty());
  EXPECT_EQ(index_->maxItemSeq(), 0);
  EXPECT_TRUE(index_->journalEntries(0, 10).empty());
  EXPECT_EQ(index_->maxJournalSeq(), 0);
  EXPECT_FALSE(index_->pathComponents("f", "root"));
  EXPECT_TRUE(index_->ancestors("f").empty());
  EXPECT_FALSE(index_->isDescendant("f", "root"));
  EXPECT_FALSE(index_->itemAtPath("x", "root"));
  EXPECT_TRUE(index_->descendants("root").empty());
  // All counters zero, the same answer as for an index without items.
  EXPECT_EQ(index_->counts(), LocalIndex::Counts{});
  EXPECT_EQ(index_->folderSize("root"), 0);
  EXPECT_FALSE(index_->transfer("t"));
  EXPECT_TRUE(index_->transfers(std::nullopt, 10).empty());
  EXPECT_TRUE(index_->runnableTransfers(10, Date{0}).empty());
  EXPECT_FALSE(index_->nextTransferWakeup());
  EXPECT_TRUE(index_->baseEntries("r").empty());
  EXPECT_TRUE(index_->pinnedIds().empty());
  EXPECT_TRUE(index_->uploadedAssetIds().empty());
  EXPECT_EQ(index_->uploadedAssetCount(), 0);
  EXPECT_TRUE(index_->shareKeys().empty());
  // Logging is the one write here that swallows its failure, so a caller that reports a problem
  // does not get a second one.
  EXPECT_NO_THROW(index_->log("k", "t", std::nullopt, true));
  EXPECT_TRUE(index_->recentActivity(10).empty());
  // Writes report the failure.
  EXPECT_THROW(index_->upsert(file("g", "root", "y")), SQLiteError);
  EXPECT_THROW(index_->setLastSeq(1), SQLiteError);
}

}  // namespace
}  // namespace tw
