/*
 * Checks the uniform types against the built-in table and against the rules for conformance and
 * dynamic types. One test compares all pairs of named types with a matrix, one walks the whole
 * table and compares it with MimeTypes, and the last two try single lookups by extension and by
 * MIME type. Comparing two types compares their identifiers, so the MIME type and the extensions
 * get checks of their own.
 */
#include "platform/uti/UTType.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/uti/MimeTypes.h"
#include "platform/uti/TypeTable.h"

namespace tw::platform {
namespace {

TEST(UTTypeTest, ConformanceOfTheNamedTypes) {
  const std::vector<const UTType*> types = {
      &UTType::item(),    &UTType::data(),         &UTType::directory(), &UTType::folder(),
      &UTType::package(), &UTType::symbolicLink(), &UTType::aliasFile()};
  // Row conforms to column, in the order above.
  const std::vector<std::string> expected = {
      "1000000",  // item
      "1100000",  // data
      "1010000",  // directory
      "1011000",  // folder
      "1010100",  // package
      "1000010",  // symbolic link
      "1100001",  // alias file
  };
  for (std::size_t row = 0; row < types.size(); ++row) {
    for (std::size_t column = 0; column < types.size(); ++column) {
      // The 1 in row folder, column directory means that a folder is a directory; the reverse
      // cell, row directory, column folder, is 0.
      EXPECT_EQ(types[row]->conforms(*types[column]), expected[row][column] == '1')
          << types[row]->identifier() << " conforms to " << types[column]->identifier();
    }
  }
  EXPECT_EQ(UTType::folder().identifier(), "public.folder");
  EXPECT_EQ(UTType::data().preferredMIMEType(), "application/octet-stream");
  EXPECT_FALSE(UTType::folder().preferredMIMEType());
}

// The extension's type and MimeTypes read the same table: for every extension both give the same
// MIME type, and the MIME type leads back to the same type.
TEST(UTTypeTest, AgreesWithMimeTypesForEveryExtension) {
  // Walks the table itself, so a new row is covered without a change here.
  for (const auto& entry : TypeTable::entries()) {
    const std::string extension(entry.extension);
    const auto type = UTType::forExtension(extension);
    ASSERT_TRUE(type) << extension;
    EXPECT_FALSE(type->isDynamic()) << extension;
    const auto mime = MimeTypes::forExtension(extension);
    // For a package extension MimeTypes must give no value, to match a type without a MIME type.
    EXPECT_EQ(type->preferredMIMEType(), mime ? std::optional<std::string>(*mime) : std::nullopt)
        << extension;
    // The type lists all extensions of its MIME type, so the one asked for must be among them.
    EXPECT_NE(std::find(type->fileExtensions().begin(), type->fileExtensions().end(), extension),
              type->fileExtensions().end())
        << extension;
    if (mime) {
      EXPECT_TRUE(type->conforms(UTType::data())) << extension;
      EXPECT_FALSE(type->conforms(UTType::directory())) << extension;
      // For jpg the way back goes through image/jpeg and its first row, jpe, and must still end at
      // the same type.
      EXPECT_EQ(UTType::forMIMEType(*mime), type) << extension;
    } else {
      EXPECT_TRUE(type->conforms(UTType::package())) << extension;
      EXPECT_FALSE(type->conforms(UTType::data())) << extension;
    }
  }
}

TEST(UTTypeTest, ForExtension) {
  struct Case {
    std::string extension;
    std::optional<std::string> mime;
    std::vector<std::string> extensions;
    bool dynamic;
    bool data;
    bool directory;
  };
  // JPG brings back all three extensions of image/jpeg. The table has tar and gz but not tar.gz,
  // which is looked up whole and so becomes dynamic.
  const std::vector<Case> cases = {
      {"JPG", "image/jpeg", {"jpe", "jpeg", "jpg"}, false, true, false},
      {"pdf", "application/pdf", {"pdf"}, false, true, false},
      {"App", std::nullopt, {"app"}, false, false, true},
      {"rtfd", std::nullopt, {"rtfd"}, false, false, true},
      {"XYZ123", std::nullopt, {"xyz123"}, true, true, false},
      {"tar.gz", std::nullopt, {"tar.gz"}, true, true, false},
  };
  for (const auto& c : cases) {
    const auto type = UTType::forExtension(c.extension);
    ASSERT_TRUE(type) << c.extension;
    EXPECT_EQ(type->preferredMIMEType(), c.mime) << c.extension;
    EXPECT_EQ(type->fileExtensions(), c.extensions) << c.extension;
    EXPECT_EQ(type->isDynamic(), c.dynamic) << c.extension;
    EXPECT_EQ(type->conforms(UTType::data()), c.data) << c.extension;
    EXPECT_EQ(type->conforms(UTType::directory()), c.directory) << c.extension;
    EXPECT_TRUE(type->conforms(UTType::item())) << c.extension;
  }
  EXPECT_FALSE(UTType::forExtension(""));
  // A dynamic type is the same for every spelling of the extension, and differs per extension.
  EXPECT_EQ(UTType::forExtension("Abc"), UTType::forExtension("aBC"));
  EXPECT_NE(UTType::forExtension("abc"), UTType::forExtension("abd"));
  const auto underFolder = UTType::forExtension("zzq", UTType::folder());
  EXPECT_TRUE(underFolder->conforms(UTType::directory()));
  EXPECT_FALSE(underFolder->conforms(UTType::data()));
  // The parent is part of the identifier: dyn.public.folder.ext.7a7a71 against
  // dyn.public.data.ext.7a7a71.
  EXPECT_NE(underFolder, UTType::forExtension("zzq"));
}

TEST(UTTypeTest, ForMIMEType) {
  EXPECT_EQ(UTType::forMIMEType("IMAGE/JPEG"), UTType::forExtension("jpg"));
  EXPECT_EQ(UTType::forMIMEType("application/octet-stream"), UTType::data());
  EXPECT_FALSE(UTType::forMIMEType(""));
  const auto unknown = UTType::forMIMEType("Application/X-Unknown");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->isDynamic());
  // The type keeps the lower-cased query, not the spelling passed in.
  EXPECT_EQ(unknown->preferredMIMEType(), "application/x-unknown");
  EXPECT_TRUE(unknown->fileExtensions().empty());
  // No parent was given, so the default, data, applies.
  EXPECT_TRUE(unknown->conforms(UTType::data()));
  EXPECT_FALSE(unknown->conforms(UTType::directory()));
  EXPECT_EQ(unknown, UTType::forMIMEType("application/x-unknown"));
}

}  // namespace
}  // namespace tw::platform
