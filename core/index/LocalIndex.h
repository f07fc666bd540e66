#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/SQLiteDatabase.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/index/IndexItem.h"
#include "core/index/TransferRecord.h"
#include "core/index/TransferStore.h"
#include "core/wire/Entities.h"

namespace tw {

class MasterKey;

// The account's local SQLite index: the server's file and folder tree with decrypted names
// (`items`), the journal of items that left a folder or were purged (`item_journal`), a
// key-value store (`kv`) and the durable state of other components (`transfers`, `sync_base`,
// `pinned`, `camera_assets`, `share_keys`, `activity`).
//
// It owns one read-write connection for its whole life. Opening creates the schema (version 1)
// and migrates it to version 2; a file of a newer version opens untouched.
//
// Errors: operations that only read never throw for a database failure; they return an empty
// list, an absent value or 0. The `checked` reads are the exception: they throw `SQLiteError`,
// for callers that must not mistake a failed read for an empty table. Operations that write
// throw `SQLiteError`. Only `insertTransfer`,
// `retryFailedTransfers` and `moveBase` are transactions; the other writes of several
// statements keep the statements that ran before a failure.
//
// Thread safety: every method may be called from any thread. Operations run one at a time under
// a private mutex, and none calls out of the index while holding it. Another process may hold
// its own connection to the same file; SQLite's locks and the 5 s busy timeout order the two.
class LocalIndex : public TransferStore {
 public:
  // What an `item_journal` row records; the numbers are on disk.
  enum class JournalKind : std::int64_t { purged = 0, movedOut = 1 };
  static std::optional<JournalKind> journalKindFromRaw(std::int64_t raw);

  struct JournalEntry {
    std::int64_t seq = 0;  // the change-feed sequence number the entry belongs to
    std::string itemId;
    std::optional<std::string> oldParentId;  // the folder the item was in
    JournalKind kind = JournalKind::purged;
    bool operator==(const JournalEntry&) const = default;
  };

  struct Counts {
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::int64_t bytes = 0;
    bool operator==(const Counts&) const = default;
  };

  // One `sync_base` row without its root: the last state local disk and server agreed on.
  struct BaseEntry {
    std::string relPath;
    std::string itemId;
    bool isFolder = false;
    std::int64_t version = 0;
    std::int64_t localSize = 0;
    double localMtime = 0;
    std::uint64_t inode = 0;  // stored as the same 64-bit pattern in a signed column
    std::optional<std::string> sha256;
    bool operator==(const BaseEntry&) const = default;
  };

  struct ShareKey {
    std::string shareId;
    std::string entityId;
    Bytes sealed;
    bool operator==(const ShareKey&) const = default;
  };

  struct Activity {
    std::int64_t id = 0;
    Date at;
    std::string kind;
    std::string title;
    std::optional<std::string> detail;
    bool isError = false;
    bool operator==(const Activity&) const = default;
  };

  // Opens (creating when missing) the database at `url` and brings its schema to version 2.
  // Throws `SQLiteError` when the file cannot be opened or a schema step fails. `clock` gives
  // "the current time" of the operations that stamp rows; the system clock when null.
  explicit LocalIndex(std::filesystem::path url, std::shared_ptr<Clock> clock = nullptr);
  LocalIndex(const LocalIndex&) = delete;
  LocalIndex& operator=(const LocalIndex&) = delete;

  const std::filesystem::path& url() const { return url_; }

  // Key-value store.
  std::optional<std::string> value(std::string_view key);
  void setValue(const std::optional<std::string>& value, std::string_view key);
  // Reads the text under `key` (absent when there is none), hands it to `change` and stores
  // what that returns (absent removes the key), in one transaction under the index's mutex: two
  // overlapping changes of one key both take effect, neither reads what the other replaces.
  // `change` must not call other components or the index itself; when it or a statement throws,
  // nothing is written and the error passes on.
  using ValueChange =
      std::function<std::optional<std::string>(const std::optional<std::string>& current)>;
  void updateValue(std::string_view key, const ValueChange& change);
  std::int64_t lastSeq();  // "lastSeq" as a decimal number; 0 when absent or not a number
  void setLastSeq(std::int64_t seq);
  // The kv entry that every journal trim raises to the highest `seq` it removed.
  static constexpr std::string_view kJournalTrimmedSeqKey = "journal.trimmedSeq";

  // Writing the tree.
  // Writes the item (its `seq` never decreases) and, when it leaves a folder, a `movedOut`
  // journal row. Three statements, not a transaction.
  void upsert(const IndexItem& item);
  // Writes the item of a server record, its name taken from the sealed metadata. A record whose
  // metadata does not open (or opens as the other kind) is stored all the same, under the name
  // "(undecryptable <first 8 characters of its id>)"; the root folder's name is empty.
  IndexItem apply(const RemoteFolder& folder, const MasterKey& mk);
  IndexItem apply(const RemoteFile& file, const MasterKey& mk);
  void remove(std::string_view id);
  // Journals the purge (also for an id not in the index) and deletes the row.
  void purge(std::string_view id, std::int64_t seq);
  void setHasThumbnail(std::string_view id, bool has);
  void markDeleted(std::string_view id, Date at);
  // Empties every table; keeps the file and its schema version.
  void reset();

  // Tree writes grouped into one transaction: all of them are stored, or none when one throws.
  // Each operation leaves the tables as the index's operation of the same name would; items are
  // queued and written together (a few statements per page instead of two per item) before the
  // next operation of another kind and at the end. Only valid inside `writeBatch`.
  class Batch {
   public:
    void upsert(IndexItem item);
    IndexItem apply(const RemoteFolder& folder, const MasterKey& mk);
    IndexItem apply(const RemoteFile& file, const MasterKey& mk);
    void markDeleted(std::string_view id, Date at);
    void purge(std::string_view id, std::int64_t seq);
    void setValue(const std::optional<std::string>& value, std::string_view key);
    void setLastSeq(std::int64_t seq);

   private:
    friend class LocalIndex;
    explicit Batch(LocalIndex& index) : index_(index) {}
    void flush();

    LocalIndex& index_;
    std::vector<IndexItem> pending_;
  };

  // Runs `body` with a batch inside one transaction (BEGIN IMMEDIATE ... COMMIT) under the
  // index's mutex; when `body`, a queued write or the commit throws, every write of the batch
  // is rolled back and the error rethrown. This is how the change feed writes its pages fast.
  // `body` must not call other components or the index itself.
  template <class F>
  void writeBatch(F&& body) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    db_.transaction([&] {
      mutex_.assertHeld();
      Batch batch(*this);
      body(batch);
      batch.flush();
    });
  }

  // Journal.
  std::vector<JournalEntry> journalEntries(std::int64_t after, std::int64_t upTo);
  std::int64_t maxJournalSeq();
  // The highest `seq` of a journal row that a trim removed ("journal.trimmedSeq"); 0 when no
  // row was ever trimmed. Moves and purges at or below it are no longer all in the journal.
  std::int64_t journalTrimmedSeq();

  // Reading the tree.
  std::optional<IndexItem> item(std::string_view id);
  std::vector<IndexItem> children(std::string_view parentId, bool includeDeleted = false);
  std::vector<IndexItem> receivedFiles();
  // The wrapped file keys stored with the items (trashed ones too) whose content is the blob,
  // in no particular order.
  std::vector<Bytes> wrappedFileKeys(std::string_view blobId);
  std::optional<IndexItem> child(std::string_view parentId, std::string_view named);
  std::vector<IndexItem> search(std::string_view query, std::int64_t limit);
  std::vector<IndexItem> recentFiles(std::int64_t limit);
  std::vector<IndexItem> itemsChangedAfter(std::int64_t seq, std::int64_t limit);
  std::int64_t maxItemSeq();
  // The names from just below `folderId` down to the item; absent when the item is not
  // reachable through live folders within 512 levels.
  std::optional<std::vector<std::string>> pathComponents(std::string_view itemId,
                                                         std::string_view folderId);
  // The folders above the item, topmost first (deleted ones included), at most 512.
  std::vector<IndexItem> ancestors(std::string_view itemId);
  bool isDescendant(std::string_view itemId, std::string_view folderId);
  // Resolves a "/"-separated path of names below `folderId`; an empty path gives the folder.
  // Names are compared canonically; a path from `descendants` resolves to its item.
  std::optional<IndexItem> itemAtPath(std::string_view path, std::string_view folderId);
  // Every live item at most 512 levels below the folder, with a path whose components are safe
  // file names. No particular order.
  std::vector<IndexedPath> descendants(std::string_view folderId);
  std::vector<IndexedPath> checkedDescendants(std::string_view folderId);
  Counts counts();
  std::int64_t folderSize(std::string_view folderId);

  // Transfers (see TransferStore).
  std::vector<TransferRecord> insertTransfer(const TransferRecord& record,
                                             const std::optional<std::string>& dedupeKey) override;
  void updateTransfer(const TransferRecord& record) override;
  void setTransferProgress(std::string_view id, std::int64_t progress, std::int64_t total) override;
  std::optional<TransferRecord> transfer(std::string_view id) override;
  std::vector<TransferRecord> transfers(
      const std::optional<std::vector<TransferRecord::State>>& states, std::int64_t limit) override;
  std::vector<TransferRecord> checkedTransfers(
      const std::optional<std::vector<TransferRecord::State>>& states) override;
  std::vector<TransferRecord> runnableTransfers(std::int64_t limit, Date now) override;
  std::optional<Date> nextTransferWakeup() override;
  void deleteTransfer(std::string_view id) override;
  void pruneDoneTransfers(double olderThanSeconds) override;
  void resetRunningTransfers() override;
  void setTransfersPaused(bool paused) override;
  std::vector<TransferRecord> retryFailedTransfers() override;
  void makePendingTransfersDue(Date now, std::int64_t limit) override;

  // Sync bases.
  std::map<std::string, BaseEntry> baseEntries(std::string_view rootId);
  std::map<std::string, BaseEntry> checkedBaseEntries(std::string_view rootId);
  void setBase(std::string_view rootId, const BaseEntry& entry);
  void removeBase(std::string_view rootId, std::string_view relPath, bool recursive);
  void moveBase(std::string_view rootId, std::string_view from, std::string_view to);
  void clearBase(std::string_view rootId);

  // Pins.
  std::map<std::string, std::int64_t> pinnedIds();
  void setPinned(std::string_view itemId, bool pinned);
  void setPinnedVersion(std::string_view itemId, std::int64_t version,
                        const std::optional<std::string>& path);

  // Camera uploads.
  std::set<std::string> uploadedAssetIds();
  void markAssetUploaded(std::string_view localId, const std::optional<std::string>& fileId);
  std::int64_t uploadedAssetCount();

  // Share keys.
  void saveShareKey(std::string_view shareId, std::string_view entityId, const Bytes& sealed);
  std::vector<ShareKey> shareKeys();
  void removeShareKey(std::string_view shareId);

  // Activity log: every append trims it to the rows at most 1000 ids below the newest.
  void log(std::string_view kind, std::string_view title, const std::optional<std::string>& detail,
           bool isError) override;
  std::vector<Activity> recentActivity(std::int64_t limit);

  // Runs `body` with the connection under the index's mutex, for tests that plant or inspect
  // rows the operations above cannot make or show. Production code reads and writes through
  // named operations only. `body` must not call other components or the index itself.
  template <class F>
  auto withDatabaseForTesting(F&& body) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return body(db_);
  }

 private:
  static IndexItem itemFor(const RemoteFolder& folder, const MasterKey& mk);
  static IndexItem itemFor(const RemoteFile& file, const MasterKey& mk);
  void openSchemaLocked() REQUIRES(mutex_);
  Date now() const { return clock_->now(); }
  std::optional<IndexItem> itemLocked(std::string_view id) REQUIRES(mutex_);
  std::optional<IndexItem> childForComponentLocked(const std::string& parentId,
                                                   const std::string& component) REQUIRES(mutex_);
  // Keeps the newest 20000 journal rows and raises "journal.trimmedSeq" to what it removed.
  void trimJournalLocked() REQUIRES(mutex_);
  // A kv value read as a decimal number (the row reader's integer rule); 0 otherwise.
  std::int64_t integerValue(std::string_view key);
  void upsertLocked(const IndexItem& item) REQUIRES(mutex_);
  void upsertAllLocked(const std::vector<IndexItem>& items) REQUIRES(mutex_);
  void purgeLocked(std::string_view id, std::int64_t seq) REQUIRES(mutex_);
  void markDeletedLocked(std::string_view id, Date at) REQUIRES(mutex_);
  void setValueLocked(const std::optional<std::string>& value, std::string_view key)
      REQUIRES(mutex_);
  // The rows in `states` (every state when absent or empty), oldest first, at most `limit`;
  // throws SQLiteError.
  std::vector<TransferRecord> transferRows(
      const std::optional<std::vector<TransferRecord::State>>& states,
      std::optional<std::int64_t> limit) EXCLUDES(mutex_);

  const std::filesystem::path url_;     // constant after construction
  const std::shared_ptr<Clock> clock_;  // constant after construction

  Mutex mutex_;  // guards everything below
  SQLiteDatabase db_ GUARDED_BY(mutex_);
};

}  // namespace tw
