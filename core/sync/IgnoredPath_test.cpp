/*
 * Checks isIgnoredPath against tables of names and paths, with Naming::isIgnored checked beside it
 * for the single names.
 */
#include "core/sync/IgnoredPath.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/foundation/Naming.h"

namespace tw {
namespace {

TEST(IgnoredPathTest, NamesAndPaths) {
  const std::vector<std::pair<std::string, bool>> names = {
      {".DS_Store", true}, {".ds_store", false}, {"._x", true},         {"~$x", true},
      {"a.swp", true},     {"x.tmp", true},      {".Trash-1000", true}, {".Trash-x", false},
      {".Trash-", false},  {".Trash", true},     {"Report.pdf", false}, {"", false},
  };
  for (const auto& [name, ignored] : names) {
    EXPECT_EQ(Naming::isIgnored(name), ignored) << name;
    // A name without "/" is a path of one component, so both functions must agree; for "" the path
    // loop is not entered at all.
    EXPECT_EQ(isIgnoredPath(name), ignored) << name;
  }
  // Empty components do not end the search: "a//._b/" is cut into "a", "" and "._b", where it
  // stops.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"a/.Trash/b", true},
      {"a/b/.DS_Store", true},
      {".Trash-1000/files/x", true},
      {"a//b", false},
      {"/a/b/", false},
      {"a//._b/", true},
      {"a/.ds_store/b", false},
      {"a/b.tmp/c", true},
      {"", false},
      {"/", false},
      {"a/.Trash-/b", false},
  };
  for (const auto& [path, ignored] : paths) EXPECT_EQ(isIgnoredPath(path), ignored) << path;
}

}  // namespace
}  // namespace tw
