/*
 * Builds and takes down what a sync engine under test runs on. The base fixture comes up first and
 * goes down last. Tear-down stops the engine before the queue and socket of the service, and
 * `engine_` may be null when a suite made none. `baseOptions` shares the fixture's own objects, so
 * tests can steer them.
 */
#include "core/sync/testing/SyncEngineE2E.h"

#include "core/service/SyncSocket.h"
#include "core/transfer/TransferQueue.h"

namespace tw::testing_support {

void SyncEngineE2E::SetUp() {
  ServiceE2E::SetUp();
  service_ = makeService();
  email_ = freshEmail("sync");
  account_ = signUp(*service_, email_);
  // The index holds the server's sequence number: the push channel's greeting pulls nothing.
  service_->syncChanges();
  status_ = std::make_shared<StatusDatabase>(scratch() / "status.sqlite");
  center_ = std::make_shared<DistributedNotificationCenter>(dispatcher_, scratch() / "notify");
}

void SyncEngineE2E::TearDown() {
  if (engine_) engine_->stop();
  engine_.reset();
  service_->queue()->stop();
  service_->socket()->stop();
  ServiceE2E::TearDown();
}

SyncEngine::Options SyncEngineE2E::baseOptions() {
  SyncEngine::Options options;
  options.clock = clock_;
  options.dispatcher = dispatcher_;
  options.notifications = center_;
  options.defaults = defaults_;
  options.bookmarks = bookmarks_;
  options.pass = pass_.pass();
  return options;
}

}  // namespace tw::testing_support
