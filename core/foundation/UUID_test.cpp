/*
 * Checks that generated UUIDs have the version 4 form and do not repeat, and that the validator
 * accepts only the 36-character form.
 */
#include "core/foundation/UUID.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace {

TEST(UUIDTest, RandomTextIsALowerCaseVersion4UUID) {
  // The fixed 4 is the version; [89ab] are the four digits possible once the top two bits are set
  // to 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto text = randomUUIDString();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUIDTest, StandardFormInEitherLetterCase) {
  // The rejected texts include one digit too few or too many, and two of the right length with a
  // misplaced hyphen or a non-hexadecimal digit.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3f2a9c1e-8b4d-4e6f-a1b2-c3d4e5f60718", true},
      {"3F2A9C1E-8B4D-4E6F-A1B2-C3D4E5F60718", true},
      {"3f2a9c1e-8b4d-4e6f-a1b2-c3d4e5f6071", false},
      {"3f2a9c1e-8b4d-4e6f-a1b2-c3d4e5f607189", false},
      {"3f2a9c1e8b4d-4e6f-a1b2-c3d4e5f607189", false},
      {"3f2a9c1e-8b4d-4e6f-a1b2-c3d4e5f6071g", false},
      {"{3f2a9c1e-8b4d-4e6f-a1b2-c3d4e5f6071}", false},
      {"", false}};
  for (const auto& [text, valid] : cases) EXPECT_EQ(isUUIDString(text), valid) << text;
  EXPECT_TRUE(isUUIDString(randomUUIDString()));
}

}  // namespace
}  // namespace tw
