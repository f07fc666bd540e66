/*
 * Turns a process into the server of one domain. `run` first takes standard output for the
 * channel, then finds the principal class through the bundle, then looks the domain up in the
 * registry, and only then creates the extension and serves it. Each step that fails ends the run
 * with a message on standard error and a nonzero status.
 */
#include "platform/fileprovider/FileProviderExtensionMain.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>

#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "platform/bundle/Bundle.h"
#include "platform/extension/JsonLineChannel.h"
#include "platform/fileprovider/FileProviderExtensionServer.h"
#include "platform/fileprovider/LinuxFileProviderDomainManager.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw::platform {
namespace {

// Hands `status` back so that a caller can report and leave in one return statement. The message
// avoids standard output, which may already belong to the channel.
int fail(int status, std::string_view message) {
  std::cerr << message << '\n';
  return status;
}

}  // namespace

namespace FileProviderExtensionMain {

// Copies the registered factory out; the empty function returned for an unknown name tests as
// false, which `run` relies on.
PrincipalFactory principalClass(const std::string& name) {
  const PrincipalFactory* const factory = PrincipalClasses<PrincipalFactory>::find(name);
  return factory ? *factory : nullptr;
}

int run(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "extension";
  // A leading dash is refused too, so an option such as --help prints the usage instead of being
  // looked up as a domain.
  if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
    return fail(2, "usage: " + program +
                       " DOMAIN\nServes the File Provider domain DOMAIN over standard input and "
                       "output, one JSON object per line.");
  }
  const std::string domainIdentifier = argv[1];

  // The channel keeps the real standard output; whatever else writes there goes to standard
  // error and cannot break a line of the channel.
  const int channelOutput = ::dup(STDOUT_FILENO);
  if (channelOutput < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return fail(1, "cannot set up the channel on standard output");
  }
  // Made before any extension code runs, so output printed by the principal class already goes to
  // standard error.
  JsonLineChannel channel(STDIN_FILENO, channelOutput);

  const auto& bundle = Bundle::main();
  if (bundle.loadError()) return fail(1, "cannot read the bundle: " + *bundle.loadError());
  const auto className = bundle.string(principalClassKey);
  if (!className) {
    return fail(1,
                "the bundle " + Bundle::mainInfoPath().string() + " names no " + principalClassKey);
  }
  const auto factory = principalClass(*className);
  if (!factory) return fail(1, "the principal class " + *className + " is not registered");

  // Covers the registry, the creation of the extension and the serving alike: a standard exception
  // from any of them becomes status 1 with its text.
  try {
    auto notifications = std::make_shared<DistributedNotificationCenter>(
        std::make_shared<InotifyDispatcher>(),
        SharedContainer::directory("notify", TWIdentifiers::appGroup));
    auto domains = LinuxFileProviderDomainManager::forAppGroup(notifications);
    std::optional<FileProviderDomain> domain;
    for (const auto& registered : domains->domains()) {
      if (registered.identifier == domainIdentifier) domain = registered;
    }
    if (!domain) return fail(2, "the domain " + domainIdentifier + " is not registered");

    // The extension gets the domain as the registry holds it, not just the identifier from the
    // command line, along with the registry itself.
    FileProviderExtensionServer server(factory(*domain, domains), channel);
    server.serve();
  } catch (const std::exception& e) {
    return fail(1, std::string("the extension could not be served: ") + e.what());
  }
  return 0;
}

}  // namespace FileProviderExtensionMain
}  // namespace tw::platform
