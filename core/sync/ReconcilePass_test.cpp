#include "core/sync/ReconcilePass.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/index/LocalIndex.h"
#include "core/sync/LocalScan.h"
#include "core/sync/SyncRoot.h"
#include "core/transfer/LocalStat.h"
#include "crypto/MasterKey.h"

namespace tw {
namespace {

// The inputs of the mass-deletion brake, given directly: the files and folders the bases hold,
// and what the scan found of them.
struct BrakeCase {
  std::string name;
  std::size_t files = 0;  // bases "f0" … of files, each with a local entry unless listed below
  std::set<std::size_t> missing = {};  // of those, the ones the scan did not find
  std::set<std::size_t> heldBack = {};
  std::set<std::size_t> withheld = {};  // each by its own key
  bool withheldFolder = false;     // all files lie in "d", whose content is withheld
  std::vector<std::string> excluded = {};
  std::size_t expectMissing = 0;
  bool brakes = false;
};

std::set<std::size_t> range(std::size_t from, std::size_t to) {
  std::set<std::size_t> indexes;
  for (std::size_t i = from; i < to; ++i) indexes.insert(i);
  return indexes;
}

TEST(MassDeletionBrakeTest, CountsTheFilesMissingOnDiskAndBrakesWhenAllOrMostAreGone) {
  const std::vector<BrakeCase> cases = {
      {.name = "no bases", .files = 0},
      {.name = "one of one gone", .files = 1, .missing = {0}, .expectMissing = 1, .brakes = true},
      {.name = "all gone", .files = 3, .missing = {0, 1, 2}, .expectMissing = 3, .brakes = true},
      {.name = "two of three gone", .files = 3, .missing = {0, 1}, .expectMissing = 2},
      {.name = "held back counts as there",
       .files = 2,
       .missing = {0, 1},
       .heldBack = {1},
       .expectMissing = 1},
      {.name = "withheld counts as there",
       .files = 2,
       .missing = {0, 1},
       .withheld = {0},
       .expectMissing = 1},
      {.name = "withheld folder content counts as there",
       .files = 2,
       .missing = {0, 1},
       .withheldFolder = true},
      {.name = "excluded files are not counted",
       .files = 2,
       .missing = {0, 1},
       .excluded = {"f1"},
       .expectMissing = 1,
       .brakes = true},
      {.name = "half of a large root",
       .files = 600,
       .missing = range(0, 300),
       .expectMissing = 300},
      {.name = "more than half of a large root",
       .files = 600,
       .missing = range(0, 301),
       .expectMissing = 301,
       .brakes = true},
      {.name = "most of a root of 500",
       .files = 500,
       .missing = range(0, 499),
       .expectMissing = 499},
  };
  for (const BrakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PassState state{.root = {}, .masterKey = MasterKey::fromBytes(Bytes(32, 0)), .scan = {}};
    state.root.excluded = c.excluded;
    const std::string folder = c.withheldFolder ? "d/" : "";
    // Folders never count: one without a local entry changes nothing.
    state.bases["gone folder"] = {"gone folder", "id", true, 0, 0, 0, 1, std::nullopt};
    if (c.withheldFolder) state.scan.withheld.push_back("d/");
    for (std::size_t i = 0; i < c.files; ++i) {
      const std::string key = folder + "f" + std::to_string(i);
      state.bases[key] = {key, "id" + std::to_string(i), false, 1, 1, 1, i + 2, std::nullopt};
      if (!c.missing.contains(i)) state.scan.entries[key] = {key, LocalStat{1, 1, i + 2, false}};
      if (c.heldBack.contains(i)) state.scan.heldBack.insert(key);
      // At the top of the root a withheld item's text begins with "/".
      if (c.withheld.contains(i)) state.scan.withheld.push_back("/" + key);
    }
    const MissingFiles missing = missingFiles(state);
    EXPECT_EQ(missing.total, c.files - c.excluded.size());
    EXPECT_EQ(missing.missing, c.expectMissing);
    EXPECT_EQ(missing.brakes(), c.brakes);
  }
}

TEST(MassDeletionBrakeTest, NoticeNamesTheCountAndTheFolder) {
  EXPECT_EQ(massDeletionNotice(1, "/home/me/Sync"),
            "1 files of /home/me/Sync are no longer on this computer; nothing was deleted in the "
            "cloud");
  EXPECT_EQ(massDeletionNotice(2048, "/media/disk"),
            "2048 files of /media/disk are no longer on this computer; nothing was deleted in the "
            "cloud");
}

}  // namespace
}  // namespace tw
