/*
 * Checks the shape of the extension class at compile time, then its version symbols, its
 * registered name and the symbols the built program exports. The first two cases look at code
 * linked into the test itself; the last runs nm on the program file.
 */
#include "fileprovider-extension/FileProviderExtension.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <type_traits>

#include "platform/fileprovider/FileProviderExtensionMain.h"

namespace {

static_assert(!std::is_default_constructible_v<FileProviderExtension>);
static_assert(std::is_base_of_v<tw::TarnwellFileProviderExtension, FileProviderExtension>);
static_assert(std::is_final_v<FileProviderExtension>);
static_assert(std::is_constructible_v<FileProviderExtension, tw::platform::FileProviderDomain,
                                      std::shared_ptr<tw::platform::FileProviderDomainManager>>);
// No state of its own.
static_assert(sizeof(FileProviderExtension) == sizeof(tw::TarnwellFileProviderExtension));

TEST(FileProviderExtension, VersionSymbolsHoldTheProjectVersion) {
  // The number is far below 2^53, so a double holds it exactly and comparing for equality is
  // sound.
  EXPECT_EQ(TarnwellMacFileProviderVersionNumber, 202611020208.0);
  EXPECT_EQ(std::string(TarnwellMacFileProviderVersionString),
            "@(#)PROGRAM:TarnwellMacFileProvider  PROJECT:Tarnwell-202611020208\n");
}

TEST(FileProviderExtension, IsRegisteredUnderItsModuleQualifiedName) {
  EXPECT_NE(tw::platform::FileProviderExtensionMain::principalClass(
                "TarnwellMacFileProvider.FileProviderExtension"),
            nullptr);
  // The lookup takes the full name only; the class name without its module finds nothing.
  EXPECT_EQ(tw::platform::FileProviderExtensionMain::principalClass("FileProviderExtension"),
            nullptr);
}

TEST(FileProviderExtension, ProgramExportsBothVersionSymbols) {
  const std::string command = "nm -D --defined-only '" TW_FILEPROVIDER_PROGRAM "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[4096];
  // fread returns 0 at the end of the output, which ends the loop. The buffer has no terminating
  // zero, hence the append by count.
  while (const auto count = std::fread(buffer, 1, sizeof buffer, pipe))
    listing.append(buffer, count);
  // The exit status is that of nm, so a program file it cannot read fails here and not as a
  // missing symbol.
  ASSERT_EQ(::pclose(pipe), 0) << command;
  // "<address> <type> <name>" lines; only defined symbols are listed.
  EXPECT_NE(listing.find(" TarnwellMacFileProviderVersionNumber\n"), std::string::npos)
      << listing.substr(0, 2000);
  EXPECT_NE(listing.find(" TarnwellMacFileProviderVersionString\n"), std::string::npos);
}

}  // namespace
