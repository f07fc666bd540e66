/*
 * Checks the helpers against tables of inputs and expected results that are built in memory,
 * without a server or a running extension. The builder item makes rows with hand-picked sequence
 * numbers, and ids reduces a result to a list that prints readably when a case fails. Rows and
 * journal entries go straight to changeSet, so a test can also combine them in ways that the
 * journal bound would rule out. Errors go through mapped, which calls map and flattens the outcome
 * to domain, code and description.
 */
#include "core/fileprovider/FileProviderSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/api/APIError.h"
#include "core/fileprovider/UploadWaiter.h"
#include "core/foundation/Naming.h"
#include "platform/bundle/Bundle.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw {
namespace {

using platform::FileProviderError;
using JournalEntry = LocalIndex::JournalEntry;
using JournalKind = LocalIndex::JournalKind;

// Both the bound that journalBound gives for an open journal and the largest offset or anchor that
// still reads.
constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
const std::string rootId = "root";

// Fills what a change set looks at: id, parent, sequence number and the deletion mark. The date is
// set for deleted rows alone, and its exact value plays no part in the results.
IndexItem item(std::string id, std::optional<std::string> parentId, std::int64_t seq,
               bool deleted = false) {
  IndexItem item;
  item.id = std::move(id);
  item.parentId = std::move(parentId);
  item.name = item.id;
  item.seq = seq;
  if (deleted) item.deletedAt = Date{1};
  return item;
}

std::vector<std::string> ids(const std::vector<IndexItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

TEST(FileProviderSupportTest, DomainIdentityAndDisplayName) {
  // Literals in place of the constants make a changed identifier or page size fail here.
  EXPECT_EQ(FileProviderSupport::domainIdentifier, "com.velkor.tarnwell.fileprovider.domain");
  EXPECT_EQ(FileProviderSupport::pageSize, 500);
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "Tarnwell"},
      {"com.velkor.tarnwell.app", "Tarnwell"},
      {"com.velkor.tarnwell.staging.app", "Tarnwell (Staging)"},
      {"com.velkor.tarnwell.debug", "Tarnwell (Debug)"},
  };
  for (const auto& [identifier, name] : cases) {
    // An info object without an identifier must give the plain name, just as an identifier without
    // a flavour does.
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    if (identifier) info["CFBundleIdentifier"] = *identifier;
    EXPECT_EQ(FileProviderSupport::domainDisplayName(platform::Bundle(info)), name);
  }
  const auto domain = FileProviderSupport::makeDomain();
  EXPECT_EQ(domain.identifier, "com.velkor.tarnwell.fileprovider.domain");
  // Compared with the function rather than a literal, because the main bundle of the running test
  // program decides this name.
  EXPECT_EQ(domain.displayName, FileProviderSupport::domainDisplayName());
  EXPECT_FALSE(domain.supportsSyncingTrash);
}

TEST(FileProviderSupportTest, SystemSettingsApprovalAndExcludedNames) {
  // Of the combinations below, just one asks for approval: the location is on and the user's
  // setting is known to be off.
  EXPECT_TRUE(FileProviderSupport::needsSystemSettingsApproval(true, false));
  EXPECT_FALSE(FileProviderSupport::needsSystemSettingsApproval(true, true));
  EXPECT_FALSE(FileProviderSupport::needsSystemSettingsApproval(true, std::nullopt));
  EXPECT_FALSE(FileProviderSupport::needsSystemSettingsApproval(false, false));
  EXPECT_FALSE(FileProviderSupport::needsSystemSettingsApproval(false, std::nullopt));
  for (const std::string name :
       {".DS_Store", "Report.pdf", "~$Report.docx", ".tarnwell-x.partial"}) {
    // The loop checks agreement with Naming, whatever its verdict; the line after it fixes one
    // verdict, so that both sides can't agree on ignoring nothing.
    EXPECT_EQ(FileProviderSupport::isExcludedName(name), Naming::isIgnored(name)) << name;
  }
  EXPECT_TRUE(FileProviderSupport::isExcludedName(".DS_Store"));
}

TEST(FileProviderSupportTest, Pages) {
  EXPECT_EQ(stringOf(FileProviderSupport::page(500)), "o:500");
  // A plus sign is accepted, but the mark without a number isn't. The last two rows test the
  // 64-bit range: twenty nines overflow and read as 0, while the largest value reads as itself.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"o:500", 500},
      {"o:0", 0},
      {"o:+7", 7},
      {"o:-5", 0},
      {"o:", 0},
      {"o:abc", 0},
      {"500", 0},
      {"", 0},
      {"O:5", 0},
      {"o:99999999999999999999", 0},
      {"o:9223372036854775807", max64},
  };
  for (const auto& [text, offset] : cases) {
    EXPECT_EQ(FileProviderSupport::offset(bytesOf(text)), offset) << text;
    // Ties the two functions together: whatever reads as offset 0, unreadable text included, must
    // also count as an initial page.
    EXPECT_EQ(FileProviderSupport::isInitialPage(bytesOf(text)), offset == 0) << text;
  }
  EXPECT_EQ(FileProviderSupport::offset(platform::FileProviderInitialPage::sortedByName), 0);
  EXPECT_TRUE(FileProviderSupport::isInitialPage(platform::FileProviderInitialPage::sortedByDate));
}

TEST(FileProviderSupportTest, Slice) {
  struct Case {
    std::size_t count;
    std::int64_t offset;
    std::int64_t pageSize;
    std::size_t first;
    std::size_t size;
    std::optional<std::string> next;
  };
  // With 1200 items, offset 500 and size 500, the slice ends at 1000, which is below 1200, so the
  // next page is "o:1000". Offset 1300 is clamped to 1200 and gives an empty slice without a next
  // page. A page size of 0 or -3 is raised to 1. For 10 items, offset 3 and the largest size, the
  // sum saturates instead of overflowing and is then cut to 10, which leaves 7 items.
  const std::vector<Case> cases = {
      {1200, 1000, 500, 1000, 200, std::nullopt},
      {1200, 500, 500, 500, 500, "o:1000"},
      {1200, -5, 500, 0, 500, "o:500"},
      {1200, 0, 0, 0, 1, "o:1"},
      {1200, 0, -3, 0, 1, "o:1"},
      {1200, 1300, 500, 1200, 0, std::nullopt},
      {500, 0, 500, 0, 500, std::nullopt},
      {501, 0, 500, 0, 500, "o:500"},
      {501, 500, 500, 500, 1, std::nullopt},
      {0, 0, 500, 0, 0, std::nullopt},
      {10, max64, max64, 10, 0, std::nullopt},
      {10, 3, max64, 3, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<int> items(c.count);
    // Each item holds its own index, so the first value of a slice tells where the slice began.
    for (std::size_t i = 0; i < c.count; ++i) items[i] = static_cast<int>(i);
    const auto slice = FileProviderSupport::slice(items, c.offset, c.pageSize);
    EXPECT_EQ(slice.items.size(), c.size) << c.count << " " << c.offset << " " << c.pageSize;
    // front() on an empty span is undefined, so the start isn't compared for empty slices.
    if (!slice.items.empty()) {
      EXPECT_EQ(slice.items.front(), static_cast<int>(c.first));
    }
    EXPECT_EQ(slice.next ? std::optional<std::string>(stringOf(*slice.next)) : std::nullopt, c.next)
        << c.count << " " << c.offset << " " << c.pageSize;
  }
}

TEST(FileProviderSupportTest, Anchors) {
  EXPECT_EQ(stringOf(FileProviderSupport::anchor(42)), "42");
  EXPECT_EQ(stringOf(FileProviderSupport::anchor(-7)), "-7");
  // Unlike page offsets, anchors keep a minus sign. The whole text has to be a number: "4 2" and a
  // trailing newline give 0, not 4 or 42.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"42", 42},
      {"-7", -7},
      {"+8", 8},
      {"", 0},
      {"x", 0},
      {"4 2", 0},
      {"42\n", 0},
      {"\xFF", 0},
      {"99999999999999999999", 0},
      {"9223372036854775807", max64},
  };
  for (const auto& [text, seq] : cases) {
    EXPECT_EQ(FileProviderSupport::seq(bytesOf(text)), seq) << text;
  }
}

TEST(FileProviderSupportTest, JournalBound) {
  const std::vector<IndexItem> three = {item("a", rootId, 5), item("b", rootId, 6),
                                        item("c", rootId, 9)};
  // Three rows are held against limits of 1000, 4, 3 and 2. The bound closes at the last row, 9,
  // as soon as the count reaches the limit, and stays closed when the count is above it.
  EXPECT_EQ(FileProviderSupport::journalBound(three, 4, 1000), max64);
  EXPECT_EQ(FileProviderSupport::journalBound(three, 4, 4), max64);
  EXPECT_EQ(FileProviderSupport::journalBound(three, 4, 3), 9);
  EXPECT_EQ(FileProviderSupport::journalBound(three, 4, 2), 9);
  // Zero rows already fill a limit of 0 or -1, so the bound stays at since. With a limit of 1 the
  // empty batch is short and the journal is open.
  EXPECT_EQ(FileProviderSupport::journalBound({}, 4, 0), 4);
  EXPECT_EQ(FileProviderSupport::journalBound({}, 4, -1), 4);
  EXPECT_EQ(FileProviderSupport::journalBound({}, 4, 1), max64);
}

TEST(FileProviderSupportTest, ChangeSetAtTheLimitIgnoresTheJournalsSequence) {
  std::vector<IndexItem> changed;
  // The sequence numbers run from 11 to 1010 and fill the limit of 1000 exactly.
  for (int i = 1; i <= 1000; ++i) changed.push_back(item("i" + std::to_string(i), "f", 10 + i));
  // This entry lies past the bound of 1010 that journalBound would give. Handed over anyway, it is
  // still reported as a deletion but must not move newSeq to 2000, or rows between the two numbers
  // would be missed.
  const std::vector<JournalEntry> journal = {{2000, "gone", "f", JournalKind::purged}};
  const auto set = FileProviderSupport::changeSet(changed, journal, 10, rootId, std::nullopt, 1000);
  EXPECT_TRUE(set.moreComing);
  EXPECT_EQ(set.newSeq, 1010);
  EXPECT_EQ(set.updated.size(), 1000u);
  EXPECT_EQ(set.deleted, std::vector<std::string>{"gone"});
}

TEST(FileProviderSupportTest, ChangeSetCases) {
  struct Case {
    std::string name;
    std::vector<IndexItem> changed;
    std::vector<JournalEntry> journal;
    std::int64_t since;
    std::optional<std::string> folderId;
    std::int64_t limit;
    FileProviderSupport::ChangeSet expected;  // `updated` compared by id, below
    std::vector<std::string> updatedIds;
  };
  // A journal entry reads as sequence number, item id, old parent and kind; an expected set as
  // updated, deleted, newSeq and moreComing. In the case of the move out and back, "back" left f
  // at 18 but its row at 20 is in f again, so it is an update. The row of "elsewhere" is now in g,
  // so f loses it, and "other" left g, which is no concern of f.
  const std::vector<Case> cases = {
      {"journal raises the new sequence below the limit",
       {item("a", "f", 11), item("b", "f", 12), item("c", "g", 13)},
       {{90, "x", "f", JournalKind::movedOut}},
       10,
       std::nullopt,
       1000,
       {{}, {}, 90, false},
       {"a", "b", "c"}},
      {"nothing changed keeps the anchor", {}, {}, 50, std::nullopt, 1000, {{}, {}, 50, false}, {}},
      {"deleted items and purges without a folder, sorted and once each",
       {item("m", "f", 11, true), item("a", "f", 12)},
       {{13, "z", "f", JournalKind::purged},
        {14, "b", "g", JournalKind::purged},
        {15, "m", "f", JournalKind::purged}},
       10,
       std::nullopt,
       1000,
       {{}, {"b", "m", "z"}, 15, false},
       {"a"}},
      {"purge with a folder counts only from that folder",
       {},
       {{13, "z", "f", JournalKind::purged},
        {14, "b", "g", JournalKind::purged},
        {15, "c", std::nullopt, JournalKind::purged}},
       10,
       "f",
       1000,
       {{}, {"z"}, 15, false},
       {}},
      {"moved out and back is an update; moved out for good is a deletion",
       {item("back", "f", 20), item("elsewhere", "g", 21)},
       {{18, "back", "f", JournalKind::movedOut},
        {19, "elsewhere", "f", JournalKind::movedOut},
        {19, "other", "g", JournalKind::movedOut}},
       10,
       "f",
       1000,
       {{}, {"elsewhere"}, 21, false},
       {"back"}},
      {"moves out are ignored without a folder",
       {item("elsewhere", "g", 21)},
       {{19, "elsewhere", "f", JournalKind::movedOut}},
       10,
       std::nullopt,
       1000,
       {{}, {}, 21, false},
       {"elsewhere"}},
      {"the root folder is never reported",
       {item(rootId, std::nullopt, 11), item("a", rootId, 12), item("p", std::nullopt, 13)},
       {{14, rootId, std::nullopt, JournalKind::purged},
        {15, rootId, rootId, JournalKind::movedOut}},
       10,
       rootId,
       1000,
       {{}, {}, 15, false},
       {"a"}},
      {"an updated item purged in the same batch is a deletion",
       {item("a", "f", 11)},
       {{12, "a", "f", JournalKind::purged}},
       10,
       std::nullopt,
       1000,
       {{}, {"a"}, 12, false},
       {}},
      {"a limit of zero",
       {},
       {{12, "a", "f", JournalKind::purged}},
       10,
       std::nullopt,
       0,
       {{}, {"a"}, 10, true},
       {}},
  };
  for (const auto& c : cases) {
    const auto set =
        FileProviderSupport::changeSet(c.changed, c.journal, c.since, rootId, c.folderId, c.limit);
    EXPECT_EQ(ids(set.updated), c.updatedIds) << c.name;
    EXPECT_EQ(set.deleted, c.expected.deleted) << c.name;
    // With a limit of zero the empty batch counts as filled: the purge at 12 is reported, but the
    // sequence stays at 10 and more is announced.
    EXPECT_EQ(set.newSeq, c.expected.newSeq) << c.name;
    EXPECT_EQ(set.moreComing, c.expected.moreComing) << c.name;
  }
  // Updated items are the changed rows themselves, in their order.
  const std::vector<IndexItem> changed = {item("b", "f", 11), item("a", "f", 12)};
  // The ids run from b to a, so sorting by id would show up as a difference; the comparison covers
  // whole rows, not just their ids.
  EXPECT_EQ(FileProviderSupport::changeSet(changed, {}, 10, rootId, "f", 1000),
            (FileProviderSupport::ChangeSet{changed, {}, 12, false}));
}

// What a mapped error is: the domain and code of a FileProviderError with its description, or
// the same error object.
struct Mapped {
  // Empty, with code 0, when the outcome isn't a FileProviderError.
  std::string domain;
  int code = 0;
  std::optional<std::string> description;
};

// The error must not be null: map would hand the null back and rethrowing it is undefined. The
// null case is therefore tested on map directly.
Mapped mapped(std::exception_ptr error) {
  try {
    std::rethrow_exception(FileProviderSupport::map(error));
  } catch (const FileProviderError& e) {
    return {e.domain(), e.code(), e.localizedDescription()};
  } catch (...) {
    return {};
  }
}

TEST(FileProviderSupportTest, MapTable) {
  const std::string fp(FileProviderError::fileProviderDomain);
  const std::string cocoa(FileProviderError::cocoaDomain);
  // Built ahead of the table because its own description is also the expected one.
  const auto server404 = APIError::server(404, "not_found", "No such thing");
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string domain;
    int code;
    std::optional<std::string> description;
  };
  // Codes are written as numbers rather than taken from the enumeration, so a wrong constant fails
  // as well. An absent description shows that the API error's text is dropped once a specific code
  // says enough; it survives in the generic Cocoa 512.
  const std::vector<Case> cases = {
      {"file provider error",
       std::make_exception_ptr(
           FileProviderError::fileProvider(FileProviderError::excludedFromSync, "no")),
       fp, -2010, "no"},
      {"cancellation", std::make_exception_ptr(CancellationError()), cocoa, 3072, std::nullopt},
      {"failure with API error",
       std::make_exception_ptr(UploadWaiter::Failure("Quota", APIError::quotaExceeded())), fp,
       -1003, std::nullopt},
      {"failure with cancelled API error",
       std::make_exception_ptr(UploadWaiter::Failure("Cancelled", APIError::cancelled())), cocoa,
       3072, std::nullopt},
      {"failure without API error",
       std::make_exception_ptr(UploadWaiter::Failure("The file vanished.", std::nullopt)), cocoa,
       512, "The file vanished."},
      {"folder missing", std::make_exception_ptr(APIError::folderMissing("f", false)), fp, -1005,
       std::nullopt},
      {"not found", std::make_exception_ptr(APIError::notFound()), fp, -1005, std::nullopt},
      {"rate limited", std::make_exception_ptr(APIError::rateLimited(3)), fp, -1004, std::nullopt},
      {"server 503", std::make_exception_ptr(APIError::server(503, "", std::nullopt)), fp, -1004,
       std::nullopt},
      {"server 500", std::make_exception_ptr(APIError::server(500, "", std::nullopt)), fp, -1004,
       std::nullopt},
      {"retryable transport", std::make_exception_ptr(APIError::transport("reset", true)), fp,
       -1004, std::nullopt},
      {"unauthorized", std::make_exception_ptr(APIError::unauthorized()), fp, -1000, std::nullopt},
      {"device revoked", std::make_exception_ptr(APIError::deviceRevoked()), fp, -1000,
       std::nullopt},
      {"not signed in", std::make_exception_ptr(APIError::notSignedIn()), fp, -1000, std::nullopt},
      {"name conflict", std::make_exception_ptr(APIError::nameConflict()), fp, -1001, std::nullopt},
      {"quota exceeded", std::make_exception_ptr(APIError::quotaExceeded()), fp, -1003,
       std::nullopt},
      {"API cancelled", std::make_exception_ptr(APIError::cancelled()), cocoa, 3072, std::nullopt},
      {"server 404", std::make_exception_ptr(server404), cocoa, 512, server404.errorDescription()},
  };
  for (const auto& c : cases) {
    const auto result = mapped(c.error);
    EXPECT_EQ(result.domain, c.domain) << c.name;
    EXPECT_EQ(result.code, c.code) << c.name;
    EXPECT_EQ(result.description, c.description) << c.name;
  }
  // Makes sure that the row for server 404 compared a real text and not the fallback.
  EXPECT_FALSE(server404.errorDescription().empty());

  // Every other API error is Cocoa 512 with its own description.
  const std::vector<APIError> others = {
      APIError::badRequest("Bad name"),
      APIError::versionConflict(std::nullopt),
      APIError::transferLimitReached(std::nullopt),
      APIError::partsMissing({2, 3}),
      APIError::server(499, "x", std::nullopt),
      APIError::transport("certificate", false),
      APIError::decoding("truncated"),
      APIError::forbidden(),
      APIError::expired(),
  };
  // Two of these are counterparts of rows in the table above: server 499 is one below the
  // threshold for an unreachable server, and this transport error isn't retryable.
  for (const auto& error : others) {
    const auto result = mapped(std::make_exception_ptr(error));
    EXPECT_EQ(result.domain, cocoa) << error.what();
    EXPECT_EQ(result.code, 512) << error.what();
    // Follows the fallback in mapAPIError, where an empty description is replaced by a fixed word.
    EXPECT_EQ(result.description, error.errorDescription().empty()
                                      ? std::optional<std::string>("Error")
                                      : std::optional(error.errorDescription()));
  }
}

TEST(FileProviderSupportTest, MapPassesOtherErrorsThroughUnchanged) {
  const auto unrelated = std::make_exception_ptr(std::runtime_error("disk"));
  // Two exception pointers are equal only when they refer to the same exception object, so this
  // shows that nothing was copied or wrapped.
  EXPECT_EQ(FileProviderSupport::map(unrelated), unrelated);
  const auto cocoa = std::make_exception_ptr(
      FileProviderError::cocoa(FileProviderError::fileWriteUnknown, "kept"));
  // Code 512 is also what map gives unmatched API errors, so identity, not the code, tells an
  // untouched error from a new one.
  EXPECT_EQ(FileProviderSupport::map(cocoa), cocoa);
  const auto fileProvider =
      std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::noSuchItem));
  EXPECT_EQ(FileProviderSupport::map(fileProvider), fileProvider);
  EXPECT_EQ(FileProviderSupport::map(nullptr), nullptr);
}

}  // namespace
}  // namespace tw
