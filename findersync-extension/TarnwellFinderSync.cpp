// The TarnwellFinderSync program: its version symbols and its principal class. The entry point
// is the Finder Sync layer's extension main, which makes the class that the program's
// information file names.

#include <memory>

#include "core/foundation/SharedContainer.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWIdentifiers.h"
#include "findersync-extension/FinderSync.h"
#include "platform/extension/ExtensionVersion.h"
#include "platform/findersync/FinderSyncExtensionMain.h"

extern "C" {
extern const double TarnwellFinderSyncVersionNumber;
extern const char TarnwellFinderSyncVersionString[];

const double TarnwellFinderSyncVersionNumber = TW_EXTENSION_VERSION_NUMBER;
const char TarnwellFinderSyncVersionString[] = TW_EXTENSION_VERSION_STRING("TarnwellFinderSync");
}

namespace tw {
namespace {

// The extension in the app group of this process: its status database, shared defaults and
// notification directory, watched by an inotify dispatcher of its own.
std::unique_ptr<platform::FinderSyncExtension> makeFinderSync(
    const platform::FinderSyncServices& services) {
  auto notifications = std::make_shared<DistributedNotificationCenter>(
      std::make_shared<InotifyDispatcher>(),
      SharedContainer::directory("notify", TWIdentifiers::appGroup));
  return std::make_unique<FinderSync>(
      FinderSync::Environment{services.controller, services.opener, std::move(notifications),
                              SharedDefaults::store(), SharedContainer::statusDatabaseURL()});
}

const platform::FinderSyncClassRegistration registration("TarnwellFinderSync.FinderSync",
                                                         makeFinderSync);

}  // namespace
}  // namespace tw
