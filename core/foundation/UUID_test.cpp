#include "core/foundation/UUID.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tw {
namespace {

TEST(UUIDTest, RandomTextIsALowerCaseVersion4UUID) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto text = randomUUIDString();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tw
