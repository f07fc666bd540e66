/*
 * Drives FileProviderTestHost against a fake extension to prove that the host reports misbehaving
 * extensions, records answers and resends unanswered changes after a restart. The host's factory
 * builds one FakeExtension per generation, and the Fault given to makeHost decides how it
 * misbehaves. Plain requests are answered from threads the fake owns, while creations and
 * modifications wait in a map until the test calls answer. Failures the host detects arrive
 * through a reporter callback and collect in the fixture under its mutex. The fake must be fetched
 * again after a restart, because each restart makes a new instance.
 */
#include "platform/fileprovider/testing/FileProviderTestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw::testing_support {
namespace {

using namespace platform;

// The name is derived from the identifier, so "x" gives "x.txt", which lets a test tell from the
// filename which request was answered.
std::shared_ptr<FileProviderItemRecord> record(const std::string& identifier) {
  auto item = std::make_shared<FileProviderItemRecord>();
  item->identifier = identifier;
  item->parent = std::string(FileProviderContainer::root);
  item->name = identifier + ".txt";
  return item;
}

std::exception_ptr noSuchItem() {
  return std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::noSuchItem));
}

// An extension whose faults the test chooses. Answers come from a thread of their own, as an
// extension's tasks would; creations and modifications are held until the test answers them.
class FakeExtension final : public FileProviderReplicatedExtension {
 public:
  // completesTwice changes item and fetchThumbnails, and neverCompletes changes item alone; the
  // other entry points behave the same under each fault.
  enum class Fault { none, completesTwice, neverCompletes };

  FakeExtension(int generation, Fault fault, std::shared_ptr<FileProviderDomainManager> domains,
                FileProviderDomain domain)
      : generation_(generation),
        fault_(fault),
        domains_(std::move(domains)),
        domain_(std::move(domain)) {}
  // Destroying a jthread joins it, so this waits for answers still being delivered before the
  // other members go away.
  ~FakeExtension() override { threads_.clear(); }

  std::shared_ptr<FileProviderProgress> item(const FileProviderItemIdentifier& identifier,
                                             ItemCompletion completion) override {
    auto progress = std::make_shared<FileProviderProgress>(1);
    // The completion is dropped uncalled, so the host can only notice through its deadline. This
    // check comes before the "slow" one, so no cancellation handler is installed either.
    if (fault_ == Fault::neverCompletes) return progress;
    const int times = fault_ == Fault::completesTwice ? 2 : 1;
    // Answers only once the system cancels, so that cancellation is what the test sees.
    if (identifier == "slow") {
      // The handler keeps its own copy of the completion, which must outlive this call because
      // nothing else will answer the request.
      progress->setCancellationHandler([completion] {
        completion(nullptr, std::make_exception_ptr(
                                FileProviderError::cocoa(FileProviderError::userCancelled)));
      });
      return progress;
    }
    // Captures by value: the identifier is a reference to the caller's string, which may be gone
    // by the time the thread runs.
    later([=] {
      // Under completesTwice both calls come from the same thread, one after the other, so the
      // first is a normal answer and the second is the breach.
      for (int i = 0; i < times; ++i) completion(record(identifier), nullptr);
    });
    return progress;
  }

  std::shared_ptr<FileProviderProgress> fetchContents(const FileProviderItemIdentifier& identifier,
                                                      const std::optional<FileProviderItemVersion>&,
                                                      FetchContentsCompletion completion) override {
    // The path is only computed, as "/contents/y" for "y"; no file is created there.
    later([=] {
      completion(std::filesystem::path("/contents") / identifier, record(identifier), nullptr);
    });
    // A total of 100 differs from the 1 used by other requests, so a test can see that the host
    // exposes this very progress object.
    return std::make_shared<FileProviderProgress>(100);
  }

  std::shared_ptr<FileProviderProgress> createItem(const FileProviderItemTemplate& itemTemplate,
                                                   FileProviderItemFields,
                                                   const std::optional<std::filesystem::path>&,
                                                   FileProviderCreateItemOptions,
                                                   ChangeItemCompletion completion) override {
    // A refused name is answered before the entry point returns.
    if (itemTemplate.filename == ".DS_Store") {
      // The completion runs inside the call, so the host has to accept an answer before it has
      // received the progress object.
      completion(nullptr, 0, false,
                 std::make_exception_ptr(
                     FileProviderError::fileProvider(FileProviderError::excludedFromSync)));
      return std::make_shared<FileProviderProgress>();
    }
    // Creations are held under the filename, modifications under the item identifier. Both share
    // one map, so a test must keep the two kinds of key distinct.
    hold(itemTemplate.filename, std::move(completion));
    return std::make_shared<FileProviderProgress>(1);
  }

  std::shared_ptr<FileProviderProgress> modifyItem(FileProviderItemRef item,
                                                   const FileProviderItemVersion&,
                                                   FileProviderItemFields,
                                                   const std::optional<std::filesystem::path>&,
                                                   ChangeItemCompletion completion) override {
    hold(item->itemIdentifier(), std::move(completion));
    return std::make_shared<FileProviderProgress>(1);
  }

  std::shared_ptr<FileProviderProgress> deleteItem(const FileProviderItemIdentifier& identifier,
                                                   const FileProviderItemVersion&,
                                                   FileProviderDeleteItemOptions options,
                                                   DeleteItemCompletion completion) override {
    // The outcome depends on the options alone: with the recursive bit set the deletion succeeds,
    // without it the answer is noSuchItem, whatever the identifier.
    later([=] {
      completion(options & FileProviderDeleteItemOption::recursive ? nullptr : noSuchItem());
    });
    (void)identifier;
    return std::make_shared<FileProviderProgress>(1);
  }

  std::shared_ptr<FileProviderEnumerator> enumerator(
      const FileProviderItemIdentifier& container) override;

  std::shared_ptr<FileProviderProgress> fetchThumbnails(
      const std::vector<FileProviderItemIdentifier>& identifiers, Size,
      PerThumbnailCompletion perThumbnail, ThumbnailsCompletion completion) override {
    // The fault is read here, on the calling thread, so the work carries a plain bool and does not
    // need the extension object.
    later([=, twice = fault_ == Fault::completesTwice] {
      for (const auto& identifier : identifiers)
        perThumbnail(identifier, bytesOf(identifier), nullptr);
      // Repeats the first identifier before the final completion, so for "p" and "q" the host sees
      // p, q, p and then the end. An empty request has nothing to repeat.
      if (twice && !identifiers.empty()) {
        perThumbnail(identifiers.front(), std::nullopt, nullptr);
      }
      completion(nullptr);
    });
    return std::make_shared<FileProviderProgress>(static_cast<std::int64_t>(identifiers.size()));
  }

  // Only raises a flag. Held changes stay held and unanswered, which is what a restart has to cope
  // with.
  void invalidate() override { invalidated_ = true; }

  // The held change of `key`, answered with an item named after the generation.
  void answer(const std::string& key) EXCLUDES(mutex_) {
    // The completion is taken out under the lock but called after it is released, so a completion
    // that leads back into this extension cannot deadlock on the mutex. An unknown key throws
    // std::out_of_range from at, and a second answer for the same key does too, since the entry is
    // erased.
    ChangeItemCompletion completion;
    {
      MutexLock lock(mutex_);
      completion = std::move(held_.at(key));
      held_.erase(key);
    }
    auto item = record(key);
    item->name = "generation " + std::to_string(generation_);
    completion(item, 0, false, nullptr);
  }
  std::vector<std::string> held() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::vector<std::string> keys;
    // The map iterates in key order, so the result is sorted and not in order of arrival.
    for (const auto& [key, completion] : held_) keys.push_back(key);
    return keys;
  }
  void signalWorkingSet() {
    // The manager is looked up on each call and never cached, so a host that withholds it takes
    // effect at once; the signal is then silently skipped.
    if (const auto manager = domains_->manager(domain_)) {
      manager->signalEnumerator(std::string(FileProviderContainer::workingSet));
    }
  }
  bool hasManager() { return domains_->manager(domain_) != nullptr; }
  bool invalidated() const { return invalidated_; }

 private:
  void later(std::function<void()> work) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // Finished threads stay in the vector until the destructor, which is where they are joined.
    threads_.emplace_back(std::move(work));
  }
  void hold(const std::string& key, ChangeItemCompletion completion) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // Holding a second change under the same key replaces the first completion, which then can no
    // longer be answered.
    held_[key] = std::move(completion);
  }

  // Ends up in the name of answered items, such as "generation 2", which shows which instance gave
  // the answer.
  const int generation_;
  const Fault fault_;
  const std::shared_ptr<FileProviderDomainManager> domains_;
  const FileProviderDomain domain_;
  // Atomic because it is read and written without the mutex.
  std::atomic<bool> invalidated_ = false;
  Mutex mutex_;  // guards everything below
  std::map<std::string, ChangeItemCompletion> held_ GUARDED_BY(mutex_);
  std::vector<std::jthread> threads_ GUARDED_BY(mutex_);
};

// Lists "a" and "b" one per page, and one change batch.
class FakeEnumerator final : public FileProviderEnumerator {
 public:
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                      FileProviderPage page) override {
    // Only the page "b" gives the last page; each other page, the initial one included, counts as
    // the first.
    if (page == bytesOf("b")) {
      observer->didEnumerateItems({record("b")});
      observer->finishEnumerating(std::nullopt);
    } else {
      observer->didEnumerateItems({record("a")});
      observer->finishEnumerating(bytesOf("b"));
      // A deliberate breach: an item delivered after the page was finished, which the host must
      // report and keep out of the answer.
      observer->didEnumerateItems({record("late")});
    }
  }
  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                        FileProviderSyncAnchor anchor) override {
    observer->didUpdateItems({record("c")});
    observer->didDeleteItems({"d", "e"});
    // The error comes after the updates and deletions were already told, so the host sees an
    // enumeration that fails part-way. Other anchors end at "42" with more changes to come.
    if (anchor == bytesOf("bad")) {
      observer->finishEnumeratingWithError(noSuchItem());
      return;
    }
    observer->finishEnumeratingChanges(bytesOf("42"), true);
  }
  void currentSyncAnchor(
      std::function<void(std::optional<FileProviderSyncAnchor>)> completion) override {
    completion(bytesOf("42"));
  }
  void invalidate() override {}
};

// Defined after FakeEnumerator because it needs the complete type. The trash container throws
// instead of returning, which tests that the host lets the exception through.
std::shared_ptr<FileProviderEnumerator> FakeExtension::enumerator(
    const FileProviderItemIdentifier& container) {
  if (container == FileProviderContainer::trash) {
    throw FileProviderError::fileProvider(FileProviderError::notAuthenticated);
  }
  return std::make_shared<FakeEnumerator>();
}

class FileProviderTestHostTest : public ::testing::Test {
 protected:
  // The long default deadline keeps slow machines from causing false failures; a test that expects
  // a timeout passes a short one.
  std::unique_ptr<FileProviderTestHost> makeHost(
      FakeExtension::Fault fault, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    FileProviderTestHost::Options options;
    options.directory = scratch_.path() / "fileprovider";
    options.notifications = center_;
    options.domain = {"com.example.drive", "Drive", false, true};
    options.userVisibleRoot = scratch_.path() / "Drive";
    options.deadline = deadline;
    // The host may report from an extension's thread, hence the lock. The callback uses the
    // fixture, so a host must not outlive it; the tests keep theirs as locals.
    options.reporter = [this](const std::string& failure) {
      MutexLock lock(mutex_);
      failures_.push_back(failure);
    };
    // The factory runs once when the host is made and again on each restart, so the generation is
    // 1 at first and 2 after one restart.
    return std::make_unique<FileProviderTestHost>(
        options, [this, fault](const FileProviderDomain& domain,
                               std::shared_ptr<FileProviderDomainManager> domains) {
          auto extension =
              std::make_shared<FakeExtension>(++generations_, fault, std::move(domains), domain);
          return extension;
        });
  }

  std::vector<std::string> failures() {
    MutexLock lock(mutex_);
    return failures_;
  }

  // The cast is unchecked and holds because the factory in makeHost creates nothing but
  // FakeExtension. It returns the current instance, so a pointer fetched before a restart refers
  // to the old one.
  std::shared_ptr<FakeExtension> fake(FileProviderTestHost& host) {
    return std::static_pointer_cast<FakeExtension>(host.extension());
  }

  // Declared before the notification centre, whose directory lies inside it, so it is created
  // first and removed last.
  ScratchDirectory scratch_{"tw-fphost"};
  std::shared_ptr<DistributedNotificationCenter> center_ =
      std::make_shared<DistributedNotificationCenter>(std::make_shared<InotifyDispatcher>(),
                                                      scratch_.path() / "notify");
  int generations_ = 0;
  Mutex mutex_;
  std::vector<std::string> failures_ GUARDED_BY(mutex_);
};

TEST_F(FileProviderTestHostTest, CatchesAnExtensionThatCompletesARequestTwice) {
  const auto host = makeHost(FakeExtension::Fault::completesTwice);
  const auto request = host->item("x");
  // Returns on the first completion; the second may still be under way, which is why the failure
  // is polled for below.
  const auto answer = request->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->item->itemIdentifier(), "x");
  // The second completion comes from the extension's thread, after the first.
  EXPECT_TRUE(eventually([&] { return !failures().empty(); }));
  EXPECT_EQ(failures(), std::vector<std::string>{"item(x) was completed more than once"});
  EXPECT_EQ(request->completions(), 2);

  const auto thumbnails = host->fetchThumbnails({"p", "q"});
  ASSERT_TRUE(thumbnails->wait());
  // No polling is needed here: the repeated "p" is delivered before the final completion on the
  // same thread, so it is already reported when wait returns.
  EXPECT_EQ(failures().back(), "fetchThumbnails delivered the thumbnail of p more than once");
}

TEST_F(FileProviderTestHostTest, CatchesAnExtensionThatNeverCompletes) {
  const auto host = makeHost(FakeExtension::Fault::neverCompletes, std::chrono::milliseconds(50));
  const auto request = host->item("x");
  // With a deadline of 50 ms, wait gives up and returns nothing, and that is also when the failure
  // is reported.
  EXPECT_EQ(request->wait(), std::nullopt);
  EXPECT_EQ(failures(),
            std::vector<std::string>{"item(x) was never completed within the deadline"});
  EXPECT_EQ(request->completions(), 0);
}

TEST_F(FileProviderTestHostTest, SendsEveryRequestAndRecordsItsAnswer) {
  const auto host = makeHost(FakeExtension::Fault::none);
  ASSERT_EQ(generations_, 1);
  EXPECT_EQ(host->linuxDomainManager()->domains(), std::vector<FileProviderDomain>{host->domain()});
  EXPECT_EQ(host->linuxDomainManager()
                ->manager(host->domain())
                ->userVisibleURL(std::string(FileProviderContainer::root)),
            scratch_.path() / "Drive");

  const auto item = host->item("x")->wait();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->item->filename(), "x.txt");

  const auto contents = host->fetchContents("y")->wait();
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->contents, std::filesystem::path("/contents/y"));
  EXPECT_EQ(host->fetchContents("y")->progress()->totalUnitCount(), 100);

  // A refusal still counts as an answer: wait returns a value whose item is empty and whose error
  // is set, and no failure is reported.
  const auto refused =
      host->createItem({".DS_Store", "container.root", std::nullopt}, 0, {})->wait();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->item);
  EXPECT_TRUE(refused->error);

  EXPECT_FALSE(host->deleteItem("z", {}, 0)->wait()->error == nullptr);
  EXPECT_EQ(host->deleteItem("z", {}, FileProviderDeleteItemOption::recursive)->wait()->error,
            nullptr);

  const auto thumbnails = host->fetchThumbnails({"p", "q"})->wait();
  ASSERT_TRUE(thumbnails);
  ASSERT_EQ(thumbnails->thumbnails.size(), 2u);
  EXPECT_EQ(thumbnails->thumbnails[1].identifier, "q");
  EXPECT_EQ(thumbnails->thumbnails[1].imageData, bytesOf("q"));

  EXPECT_THROW(host->enumerator(std::string(FileProviderContainer::trash)), FileProviderError);
  const auto enumerator = host->enumerator(std::string(FileProviderContainer::root));
  const auto first = host->enumerateItems(*enumerator, FileProviderInitialPage::sortedByName);
  const auto page = first->wait();
  ASSERT_TRUE(page);
  // Still one item although the enumerator also sent "late", so what comes after the finish is
  // reported but not recorded.
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0]->itemIdentifier(), "a");
  EXPECT_EQ(page->nextPage, bytesOf("b"));
  EXPECT_EQ(failures(), std::vector<std::string>{"enumerateItems was told more after it finished"});
  // Feeding the returned page back reaches the last page, which has no next one.
  const auto second = host->enumerateItems(*enumerator, *page->nextPage)->wait();
  EXPECT_EQ(second->nextPage, std::nullopt);

  const auto changes = host->enumerateChanges(*enumerator, bytesOf("7"))->wait();
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->updated.size(), 1u);
  EXPECT_EQ(changes->deleted, (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(changes->anchor, bytesOf("42"));
  EXPECT_TRUE(changes->moreComing);
  EXPECT_TRUE(host->enumerateChanges(*enumerator, bytesOf("bad"))->wait()->error);
  EXPECT_EQ(host->currentSyncAnchor(*enumerator)->wait()->anchor, bytesOf("42"));
  // Still only the late item from the first page; refusals, errors and the other enumerations are
  // not failures.
  EXPECT_EQ(failures().size(), 1u);
}

TEST_F(FileProviderTestHostTest, CancelsProgressAndProvidesOrWithholdsTheManager) {
  const auto host = makeHost(FakeExtension::Fault::none);
  const auto slow = host->item("slow");
  // Certain rather than a race, since only the cancellation handler completes this request.
  EXPECT_FALSE(slow->isCompleted());
  slow->cancel();
  const auto answer = slow->wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(slow->progress()->isCancelled());
  EXPECT_THROW(std::rethrow_exception(answer->error), FileProviderError);

  EXPECT_TRUE(fake(*host)->hasManager());
  fake(*host)->signalWorkingSet();
  EXPECT_TRUE(host->waitForWorkingSetSignals(1));
  host->setProvidesManager(false);
  EXPECT_FALSE(fake(*host)->hasManager());
  fake(*host)->signalWorkingSet();  // without a manager nothing is signalled
  host->setProvidesManager(true);
  fake(*host)->signalWorkingSet();
  // The signal sent while the manager was withheld does not count, so this one is the second.
  EXPECT_TRUE(host->waitForWorkingSetSignals(2));
}

TEST_F(FileProviderTestHostTest, RestartSendsUnansweredChangesToTheNewInstance) {
  const auto host = makeHost(FakeExtension::Fault::none);
  const auto answered = host->createItem({"done.txt", "container.root", std::nullopt}, 0, {});
  const auto created = host->createItem({"new.txt", "container.root", std::nullopt}, 0, {});
  const auto modified =
      host->modifyItem(record("m"), {}, FileProviderItemField::filename, std::nullopt);
  // Keeping a reference leaves the first instance alive after the restart, so its invalidated flag
  // can still be read.
  const auto first = fake(*host);
  first->answer("done.txt");
  ASSERT_TRUE(answered->wait());

  const auto resent = host->restart();
  EXPECT_EQ(generations_, 2);
  EXPECT_TRUE(first->invalidated());
  ASSERT_EQ(resent.size(), 2u);
  // Resent requests come in the order they were first sent, creation before modification, while
  // held below lists its keys sorted.
  EXPECT_EQ(resent[0]->name(), "createItem(new.txt)");
  EXPECT_EQ(resent[1]->name(), "modifyItem(m)");
  const auto second = fake(*host);
  EXPECT_EQ(second->held(), (std::vector<std::string>{"m", "new.txt"}));

  second->answer("new.txt");
  second->answer("m");
  EXPECT_EQ(resent[0]->wait()->item->filename(), "generation 2");
  EXPECT_EQ(resent[1]->wait()->item->filename(), "generation 2");
  // The original requests stay open, because their completions are still held by the first
  // instance; the answers went to the resent ones.
  EXPECT_FALSE(created->isCompleted());
  EXPECT_FALSE(modified->isCompleted());

  // What the second instance answered is not sent again.
  EXPECT_TRUE(host->restart().empty());
  EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace tw::testing_support
