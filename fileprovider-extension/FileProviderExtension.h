#pragma once

#include "core/fileprovider/TarnwellFileProviderExtension.h"

// The principal class of the File Provider extension program TarnwellMacFileProvider, known to
// the extension main as "TarnwellMacFileProvider.FileProviderExtension". Everything it does is
// its base's: it adds no state and no operation, and like its base it is created only for a
// domain.
class FileProviderExtension final : public tw::TarnwellFileProviderExtension {
 public:
  using tw::TarnwellFileProviderExtension::TarnwellFileProviderExtension;
};

// The program's version symbols, in its dynamic symbol table.
extern "C" {
extern const double TarnwellMacFileProviderVersionNumber;
extern const char TarnwellMacFileProviderVersionString[];
}
