/*
 * Defines the program's two version symbols with C linkage and, during static initialisation,
 * registers a factory under the module-qualified class name that makes an extension object for the
 * domain and domain manager it is given.
 */
#include "fileprovider-extension/FileProviderExtension.h"

#include <memory>

#include "platform/extension/ExtensionVersion.h"
#include "platform/fileprovider/FileProviderExtensionMain.h"

extern "C" {
const double TarnwellMacFileProviderVersionNumber = TW_EXTENSION_VERSION_NUMBER;
const char TarnwellMacFileProviderVersionString[] =
    TW_EXTENSION_VERSION_STRING("TarnwellMacFileProvider");
}

namespace {

const tw::platform::FileProviderPrincipalClass registration(
    "TarnwellMacFileProvider.FileProviderExtension",
    [](const tw::platform::FileProviderDomain& domain,
       std::shared_ptr<tw::platform::FileProviderDomainManager> domains) {
      return std::make_shared<FileProviderExtension>(domain, std::move(domains));
    });

}  // namespace
