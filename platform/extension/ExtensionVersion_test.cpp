/*
 * Checks the version macros against the project version written out as a literal, so both
 * expectations must change along with that version.
 */
#include "platform/extension/ExtensionVersion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExtensionVersion, NumberIsTheProjectVersionExactly) {
  EXPECT_EQ(TW_EXTENSION_VERSION_NUMBER, 202611020208.0);
}

TEST(ExtensionVersion, StringNamesTheModuleAndProjectWithOneLineFeed) {
  EXPECT_EQ(std::string(TW_EXTENSION_VERSION_STRING("Module")),
            "@(#)PROGRAM:Module  PROJECT:Tarnwell-202611020208\n");
}

}  // namespace
