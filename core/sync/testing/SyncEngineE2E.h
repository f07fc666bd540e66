#pragma once

#include <memory>
#include <string>

#include "core/foundation/SharedDefaults.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/index/StatusDatabase.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sync/SyncEngine.h"
#include "core/sync/testing/ScriptedPass.h"
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"
#include "platform/defaults/Defaults.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw::testing_support {

// The sync engine's end-to-end fixture: a service signed up on the local test server with its
// index up to date, a status database and a notification directory in the test's folder, and
// what an engine over them takes in every suite (a manual clock, in-memory shared defaults,
// scripted bookmarks and passes). The suite makes `engine_`; tear-down stops it first.
class SyncEngineE2E : public ServiceE2E {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The options above; the suite adds the rest.
  SyncEngine::Options baseOptions();
  // The engine clock's time `seconds` from now.
  Date in(double seconds) const { return Date{clock_->now().secondsSince1970 + seconds}; }

  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  const std::shared_ptr<InotifyDispatcher> dispatcher_ = std::make_shared<InotifyDispatcher>();
  const SharedDefaultsStore defaults_{std::make_shared<platform::MemoryDefaults>(), ""};
  const std::shared_ptr<platform::testing_support::ScriptedBookmarkProvider> bookmarks_ =
      std::make_shared<platform::testing_support::ScriptedBookmarkProvider>();
  ScriptedPass pass_;  // outlives the engine
  std::shared_ptr<TarnwellService> service_;
  std::string email_;
  SignupResult account_;
  std::shared_ptr<StatusDatabase> status_;
  std::shared_ptr<DistributedNotificationCenter> center_;
  std::shared_ptr<SyncEngine> engine_;
};

}  // namespace tw::testing_support
