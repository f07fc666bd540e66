/*
 * One extension program is taken through a whole round: it is given a configuration file and
 * borrowed secrets, started, asked to list the root and to fetch one file, and the result is
 * compared with the expected copy. Answers arrive through callbacks that fulfil promises, while
 * the calling thread polls the matching futures. Cleanup rests on local objects, so their order of
 * declaration matters when an exception leaves midway. Failures come out as std::runtime_error
 * with the program's log attached; cancellation passes through unchanged.
 */
#include "tools/tarnwell-run/ExtensionRun.h"

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/fileprovider/FileProviderDomainController.h"
#include "core/fileprovider/FileProviderSupport.h"
#include "core/foundation/Error.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "platform/fileprovider/FileProviderExtensionProcess.h"
#include "platform/fileprovider/LinuxFileProviderDomainManager.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw::run {

namespace fs = std::filesystem;
namespace FileProviderContainer = platform::FileProviderContainer;
using platform::FileProviderItemRef;

namespace {

// The limit applies to each awaited answer separately, not to the check as a whole.
constexpr auto kAnswerTimeout = std::chrono::minutes(5);

// The session's secrets in the user's keychain, under a group of this run only, for as long as
// the program may read them.
class BorrowedKeychain {
 public:
  // The random part of the group name keeps the entries of runs that overlap apart. Keys for which
  // the session has no data are skipped.
  explicit BorrowedKeychain(const KeychainStore& session)
      : store_(std::string(TWIdentifiers::keychainService()),
               "tarnwell-run." + randomUUIDString()) {
    for (const auto key : KeychainStore::allKeys) {
      if (const auto data = session.data(key)) store_.set(*data, key);
    }
  }
  ~BorrowedKeychain() { store_.removeAll(); }
  BorrowedKeychain(const BorrowedKeychain&) = delete;
  BorrowedKeychain& operator=(const BorrowedKeychain&) = delete;

  const std::string& group() const { return *store_.accessGroup(); }

 private:
  KeychainStore store_;
};

// The answer of `future`, waited for in steps so that a stop request ends the wait.
template <typename T>
T await(std::future<T>& future, std::stop_token stop, const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + kAnswerTimeout;
  // Readiness is tested before the stop request, so an answer that is already there is returned
  // even after a stop. Otherwise a stop is noticed within about 100 milliseconds. A
  // default-constructed token never requests a stop, which leaves only the timeout.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stop.stop_requested()) throw CancellationError();
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error(what + " had no answer");
  }
  return future.get();
}

// An exception_ptr can be read only by rethrowing it. The pointer must not be null, so callers
// test it first.
std::string textOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Batches add up until a finishing call hands a copy of the listing to the promise. An error
// travels inside that value, so await() returns normally and the caller has to test the error
// field. A promise can be fulfilled once, which ties an observer to a single enumeration.
class ListingObserver final : public platform::FileProviderEnumerationObserver {
 public:
  struct Listing {
    std::vector<FileProviderItemRef> items;
    std::exception_ptr error;
  };
  void didEnumerateItems(std::vector<FileProviderItemRef> items) override {
    listing_.items.insert(listing_.items.end(), items.begin(), items.end());
  }
  void finishEnumerating(std::optional<platform::FileProviderPage>) override {
    done_.set_value(listing_);
  }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    listing_.error = error;
    done_.set_value(listing_);
  }
  // May be called once per observer, since a promise gives out its future a single time.
  std::future<Listing> result() { return done_.get_future(); }

 private:
  // Observer calls come one at a time, on the channel's reading thread.
  Listing listing_;
  std::promise<Listing> done_;
};

// A log that does not exist or cannot be opened reads as an empty string, which the caller treats
// as nothing to show.
std::string readLog(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void check(const ExtensionCheck& check, const KeychainStore& session,
           const std::function<void(const std::string&, const std::string&)>& step,
           const fs::path& errorLog, std::stop_token stop) {
  step("extension",
       "registering the drive's domain and starting " + check.program.filename().string());
  // Tested before the secrets are copied and the domain is registered, so a program that was not
  // built leaves neither behind.
  if (!fs::is_regular_file(check.program)) {
    throw std::runtime_error("the extension program " + check.program.string() +
                             " is not built (scripts/run builds it; --extension names another)");
  }
  // Declared before the program's handle and therefore destroyed after it: the secrets stay
  // readable for as long as that handle exists, also when an exception unwinds.
  const BorrowedKeychain keychain(session);
  const fs::path bundle = check.work / "TarnwellMacFileProvider.json";
  // The stream is a temporary, closed at the end of this statement, so the whole JSON text is
  // written out before the program starts and looks for it.
  std::ofstream(bundle) << nlohmann::json{
      {"CFBundleIdentifier", "com.velkor.tarnwell.mac.fileprovider"},
      {"NSExtensionPrincipalClass", "TarnwellMacFileProvider.FileProviderExtension"},
      {"TWAPIBaseURL", check.base.string()},
      {"TWKeychainAccessGroup",
       keychain.group()}}.dump();

  auto notifications = std::make_shared<DistributedNotificationCenter>(
      std::make_shared<InotifyDispatcher>(),
      SharedContainer::directory("notify", TWIdentifiers::appGroup));
  const auto domains = platform::LinuxFileProviderDomainManager::forAppGroup(notifications);
  FileProviderDomainController::registerDomain(*domains);

  platform::FileProviderExtensionProcess::Options options;
  options.program = check.program;
  options.domainIdentifier = std::string(FileProviderSupport::domainIdentifier);
  // The container override set in this process does not carry over to another one, so the program
  // is told the directory through its environment, along with the path of the file written above.
  options.environment = {
      {"TW_APP_GROUP_DIR", SharedContainer::url(TWIdentifiers::appGroup).string()},
      {"TW_BUNDLE_INFO", bundle.string()}};
  options.errorLog = errorLog;
  const auto program = platform::FileProviderExtensionProcess::start(options);

  step("list", "the drive's root through the program");
  const auto enumerator = program->enumerator(std::string(FileProviderContainer::root));
  auto observer = std::make_shared<ListingObserver>();
  auto listed = observer->result();
  enumerator->enumerateItems(observer, {});
  const auto listing = await(listed, stop, "the listing");
  // Runs before the error is examined, so the enumerator is invalidated after a failed listing as
  // well as after a good one.
  enumerator->invalidate();
  if (listing.error) throw std::runtime_error("the listing failed: " + textOf(listing.error));
  bool found = false;
  // An empty listing leaves this false and is reported as lacking the file.
  for (const auto& item : listing.items) found |= item->itemIdentifier() == check.fileId;
  if (!found) throw std::runtime_error("the program's listing of the root lacks the file");

  step("fetch", "the file through the program");
  // Shared with the completion, which may come after a wait that gave up.
  const auto fetched =
      std::make_shared<std::promise<std::pair<std::optional<fs::path>, std::exception_ptr>>>();
  auto contents = fetched->get_future();
  const auto progress = program->fetchContents(
      check.fileId, std::nullopt,
      [fetched](std::optional<fs::path> path, FileProviderItemRef, std::exception_ptr error) {
        fetched->set_value({std::move(path), error});
      });
  std::pair<std::optional<fs::path>, std::exception_ptr> answer;
  try {
    answer = await(contents, stop, "the fetch");
  } catch (const CancellationError&) {
    progress->cancel();
    // The cancelled fetch is still waited for, so that the program is not torn down while it may
    // be working on it. The empty token is essential: the original one has already requested a
    // stop and would end this wait at once. The future is still valid because the first wait threw
    // before calling get().
    await(contents, {}, "the cancelled fetch");
    throw;
  }
  // The error is looked at first, as a failed fetch may also come without a path and would
  // otherwise be reported as having no contents.
  if (answer.second) throw std::runtime_error("the fetch failed: " + textOf(answer.second));
  if (!answer.first) throw std::runtime_error("the fetch gave no contents");

  step("compare", "byte for byte");
  if (!check.sameContent(check.expected, *answer.first)) {
    throw std::runtime_error("the file fetched through the program differs");
  }
}

}  // namespace

void checkThroughExtension(const ExtensionCheck& extension, const KeychainStore& session,
                           const std::function<void(const std::string&, const std::string&)>& step,
                           std::stop_token stop) {
  // The program's diagnostics are shown only when the check fails.
  const fs::path errorLog = extension.work / "extension.log";
  try {
    // By the time this call returns or throws, its locals are gone, including the program's
    // handle, so the log is read only after that handle was released.
    check(extension, session, step, errorLog, stop);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    std::string message = error.what();
    const std::string log = readLog(errorLog);
    if (!log.empty()) message += "\nthe program's standard error:\n" + log;
    throw std::runtime_error(message);
  }
}

}  // namespace tw::run
