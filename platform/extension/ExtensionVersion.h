#pragma once

// The version symbols of the extension programs. Every program carries the one project version
// of the build, TW_PROJECT_VERSION, which the top-level CMakeLists.txt defines once and gives to
// everything that links tw_platform_extension.

#ifndef TW_PROJECT_VERSION
#error "TW_PROJECT_VERSION comes from the build: link tw_platform_extension"
#endif

#define TW_EXTENSION_STRINGIFY_(x) #x
#define TW_EXTENSION_STRINGIFY(x) TW_EXTENSION_STRINGIFY_(x)

// The value of a program's "<module>VersionNumber" symbol.
#define TW_EXTENSION_VERSION_NUMBER (static_cast<double>(TW_PROJECT_VERSION))

// The value of a program's "<module>VersionString" symbol: the module name, two blanks, the
// project and its version, and one line feed. `module` is a string literal.
#define TW_EXTENSION_VERSION_STRING(module) \
  "@(#)PROGRAM:" module "  PROJECT:Tarnwell-" TW_EXTENSION_STRINGIFY(TW_PROJECT_VERSION) "\n"
