#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/extension/PrincipalClasses.h"
#include "platform/fileprovider/FileProviderDomain.h"
#include "platform/fileprovider/FileProviderReplicatedExtension.h"

// The extension main of a File Provider program: what the system's extension main does for a
// packaged extension. The program registers its principal class under its module-qualified name
// (a static FileProviderPrincipalClass object in its own source) and has no main function of its
// own; it links tw_platform_fileprovider_main, whose main calls `run`.
//
// `run(argc, argv)` takes one argument, the identifier of a domain that the application group's
// registry holds (an unregistered one is refused, status 2), looks up the class named by the
// bundle key "NSExtensionPrincipalClass" among the registered ones (status 1 when there is none
// of that name), creates it for the domain with the registry as its domain manager, and serves
// the domain's requests over standard input and output (FileProviderChannel.h) until the input
// closes; then it answers or cancels what is in flight and returns 0. Standard output carries
// the channel only: everything else the process prints goes to standard error.
namespace tw::platform::FileProviderExtensionMain {

using PrincipalFactory = std::function<std::shared_ptr<FileProviderReplicatedExtension>(
    const FileProviderDomain& domain, std::shared_ptr<FileProviderDomainManager> domains)>;

// The factory registered under `name`; null when none is.
PrincipalFactory principalClass(const std::string& name);

int run(int argc, char** argv);

}  // namespace tw::platform::FileProviderExtensionMain

namespace tw::platform {

// Registers a principal class while the program's static objects are made (before main).
using FileProviderPrincipalClass =
    PrincipalClasses<FileProviderExtensionMain::PrincipalFactory>::Registration;

}  // namespace tw::platform
