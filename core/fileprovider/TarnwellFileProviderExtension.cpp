// Construction, the request context and launcher, the staging and fetch roots and the upload
// step of the File Provider extension; the requests that read or remove are in
// TarnwellFileProviderExtensionReads.cpp.

#include "core/fileprovider/TarnwellFileProviderExtension.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include "core/api/APIError.h"
#include "core/api/BlobTransport.h"
#include "core/fileprovider/FileProviderItem.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/index/LocalIndex.h"
#include "core/sharing/ShareManager.h"
#include "core/transfer/PipelineServices.h"
#include "core/transfer/ServerTransferPipeline.h"
#include "platform/bundle/Bundle.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw {

namespace fs = std::filesystem;
using platform::FileProviderError;

namespace {

// Sets up the service, credentials and upload queue once, then runs work as tasks on top of them.
// The constructor logs a database that cannot be opened and leaves service_ or uploader_ empty, so
// the requests that need them fail later with a provider error. A first task clears old transfers
// and stale directories, and upload waits for it to end. Lookups try the index before the server.
// Plaintext copies live in request directories that carry the prefix below, by which the start-up
// sweep finds those left behind.
constexpr std::string_view kRequestPrefix = "fp-";
// removeStaged recognises a staged file by this name and then deletes its parent directory too, so
// stage, emptyStagedFile and removeStaged must keep using the same constant.
constexpr std::string_view kContentName = "content";

// Whether the error is APIError notFound or folderMissing: the server does not know the id.
bool isUnknownToServer(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind the pointer is tested. The pointer must not be null, which
    // holds in fetchRemote because both attempts have failed by the time it asks.
    std::rethrow_exception(error);
  } catch (const APIError& apiError) {
    return apiError.kind() == APIError::Kind::notFound ||
           apiError.kind() == APIError::Kind::folderMissing;
  } catch (...) {
    return false;
  }
}

// The answer of `request`, or none with its failure in `error`.
template <typename Request>
auto attempt(Request request, std::exception_ptr& error) -> std::optional<decltype(request())> {
  // Catches exceptions of any type, so the caller can try something else first and still rethrow
  // the original later.
  try {
    return request();
  } catch (...) {
    error = std::current_exception();
    return std::nullopt;
  }
}

}  // namespace

TarnwellFileProviderExtension::TarnwellFileProviderExtension(
    platform::FileProviderDomain domain,
    std::shared_ptr<platform::FileProviderDomainManager> domains, Options options)
    : domain_(std::move(domain)),
      domains_(std::move(domains)),
      clock_(options.clock ? std::move(options.clock) : SystemClock::shared()),
      entryDate_(options.entryDate ? std::move(options.entryDate) : EntryDate(modificationDate)) {
  const TWConfiguration configuration = TWConfiguration::fromBundle(platform::Bundle::main());
  try {
    // A failure here does not leave the constructor: service_ stays empty, and context() then
    // answers notAuthenticated.
    service_ = TarnwellService::create(configuration, nullptr, SharedContainer::databaseURL(),
                                       nullptr, nullptr);
  } catch (const std::exception& e) {
    logger_.error(std::string("the local index cannot be opened; every request will fail: ") +
                  e.what());
  }

  std::shared_ptr<TransferQueue> queue;
  if (service_) {
    credentials_ = std::make_shared<CredentialGuard>(service_);
    std::shared_ptr<LocalIndex> queueIndex;
    try {
      // The queue has a database file of its own, apart from the one the service opens. If it
      // cannot be opened, uploader_ stays empty and upload answers cannotSynchronize, while
      // lookups still work through service_.
      queueIndex = std::make_shared<LocalIndex>(
          SharedContainer::directory("db", TWIdentifiers::appGroup) / "fileprovider-queue.sqlite");
    } catch (const std::exception& e) {
      logger_.error(std::string("the upload queue's database cannot be opened; uploads will "
                                "fail: ") +
                    e.what());
    }
    if (queueIndex) {
      const auto api = service_->api();
      // The key goes through the same check as every request, so that no job is sealed under
      // the key of another account than the stored session's.
      MasterKeyProvider masterKey = [credentials = credentials_] {
        return credentials->masterKey();
      };
      queue = TransferQueue::create(
          queueIndex, std::make_shared<ServerTransferPipeline>(PipelineServices{
                          .api = api,
                          .index = queueIndex,
                          .transport = std::make_shared<ForegroundBlobTransport>(api),
                          .masterKey = std::move(masterKey),
                          .deviceName = [service = service_] { return service->deviceName(); }}));
      uploader_ = UploadWaiter::create(queue);
    }
  }
  // Runs even with a null queue, because the stale directories have to be swept in that case too.
  startPreparing(std::move(queue));
}

TarnwellFileProviderExtension::~TarnwellFileProviderExtension() = default;

TarnwellFileProviderExtension::PrivateDirectory::~PrivateDirectory() {
  // No path means that fetchRoot never had to create a directory of its own, so there is nothing
  // to remove.
  if (!path) return;
  std::error_code ignored;
  fs::remove_all(*path, ignored);
}

void TarnwellFileProviderExtension::invalidate() {}

// --- Preparation ---------------------------------------------------------------------------------

void TarnwellFileProviderExtension::startPreparing(std::shared_ptr<TransferQueue> queue) {
  {
    // The flag is set before the task starts, so an upload that arrives early waits. The lock must
    // be released before launch, which may run the task on this same thread, where it takes
    // prepareMutex_ again.
    MutexLock lock(prepareMutex_);
    preparing_ = true;
  }
  launch(nullptr, [this, queue = std::move(queue)](std::stop_token) {
    if (queue) {
      // Transfers left from an earlier run are dropped, not resumed. This must come before
      // preparing_ is cleared, or it could cancel a job that a new upload has just queued.
      bestEffort(logger_, "removing the upload queue's old transfers",
                 [&] { queue->cancelAll(/*onlyFailed=*/false); });
    }
    sweepStaleStaging(stagingRoot(), staleStagingAge);
    // fetchRoot throws when it cannot create its directory. That failure must not skip the lines
    // below, or preparing_ would stay true and uploads would wait until they are cancelled.
    bestEffort(logger_, "sweeping the fetch root",
               [&] { sweepStaleStaging(fetchRoot(), staleStagingAge); });
    MutexLock lock(prepareMutex_);
    preparing_ = false;
    prepared_.notifyAll();
  });
}

void TarnwellFileProviderExtension::waitUntilPrepared(std::stop_token stop) {
  MutexLock lock(prepareMutex_);
  while (preparing_ && !stop.stop_requested()) prepared_.wait(prepareMutex_, stop);
  // Tests the flag and not the token: if preparation has ended, the call returns normally even
  // when a stop was requested as well.
  if (preparing_) throw CancellationError();
}

void TarnwellFileProviderExtension::sweepStaleStaging(const fs::path& directory,
                                                      double maxAge) const {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  // A directory that is missing or unreadable ends the sweep quietly.
  if (error) return;
  const double now = clock_->now().secondsSince1970;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const fs::path entry = it->path();
    // The root may be the system's temporary directory, so entries without the request prefix are
    // left alone.
    if (!entry.filename().string().starts_with(kRequestPrefix)) continue;
    const auto date = entryDate_(entry);
    // An entry whose date cannot be read counts as infinitely old.
    if (date && now - date->secondsSince1970 <= maxAge) continue;
    std::error_code ignored;
    fs::remove_all(entry, ignored);  // removes a link itself, never what it points to
  }
}

std::optional<Date> TarnwellFileProviderExtension::modificationDate(const fs::path& path) {
  struct stat info {};
  // lstat reads the date of a link itself, in line with the sweep, which removes the link and not
  // its target. A dangling link therefore still has a date.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // Joins both parts into fractional seconds: 10 s and 500000000 ns give 10.5.
  return Date{static_cast<double>(info.st_mtim.tv_sec) +
              static_cast<double>(info.st_mtim.tv_nsec) / 1e9};
}

// --- Request context -----------------------------------------------------------------------------

TarnwellFileProviderExtension::Context TarnwellFileProviderExtension::context() const {
  const auto notAuthenticated = [] {
    return FileProviderError::fileProvider(FileProviderError::notAuthenticated);
  };
  if (!service_) throw notAuthenticated();
  // credentials_ is set whenever service_ is, so the check above covers both.
  const auto session = credentials_->session();
  if (!session) throw notAuthenticated();
  auto mk = service_->vault()->masterKey();
  if (!mk) throw notAuthenticated();
  return {service_, std::move(*mk), session->rootFolderId};
}

IndexItem TarnwellFileProviderExtension::lookup(
    const platform::FileProviderItemIdentifier& identifier, const TarnwellService& service,
    const std::string& rootId, std::stop_token stop) const {
  const std::string id = FileProviderItem::serverId(identifier, rootId);
  // A row in the index is returned as it stands, without asking the server whether it has changed.
  // The network is used just for ids the index does not hold.
  if (auto row = service.index()->item(id)) return std::move(*row);
  return fetchRemote(id, service, std::move(stop));
}

IndexItem TarnwellFileProviderExtension::fetchRemote(const std::string& id,
                                                     const TarnwellService& service,
                                                     std::stop_token stop) const {
  const auto mk = service.vault()->masterKey();
  if (!mk) throw FileProviderError::fileProvider(FileProviderError::notAuthenticated);

  // The lookups are asked in turn, whatever the first one's failure; an error of the index,
  // which is no answer about the id, goes to the caller unchanged.
  std::exception_ptr fileError;
  // Only the request runs inside attempt. apply stands outside it, so an index error is not
  // mistaken for a failed lookup and does not lead on to the folder request.
  if (auto file = attempt([&] { return service.api()->file(id, stop); }, fileError)) {
    return service.index()->apply(*file, *mk);
  }
  std::exception_ptr folderError;
  if (auto folder = attempt([&] { return service.api()->folder(id, stop); }, folderError)) {
    return service.index()->apply(*folder, *mk);
  }

  // Only two answers that the id is unknown make it unknown: during an outage the item may
  // well exist, and a deletion must not count as done.
  if (isUnknownToServer(fileError) && isUnknownToServer(folderError)) {
    throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
  }
  // Rethrows the failure that says more than "unknown". If the file lookup says notFound and the
  // folder lookup times out, the timeout is thrown; if both fail for other reasons, the file's
  // error is.
  std::rethrow_exception(isUnknownToServer(fileError) ? folderError : fileError);
}

std::shared_ptr<platform::FileProviderManager> TarnwellFileProviderExtension::manager() const {
  // Null means there is no domain manager to ask or that asking failed. Callers must test for it
  // and carry on without the system's help.
  if (!domains_) return nullptr;
  std::shared_ptr<platform::FileProviderManager> found;
  bestEffort(logger_, "asking for the domain's manager",
             [&] { found = domains_->manager(domain_); });
  return found;
}

// --- Launching -----------------------------------------------------------------------------------

void TarnwellFileProviderExtension::launch(
    const std::shared_ptr<platform::FileProviderProgress>& progress,
    std::function<void(std::stop_token)> task) {
  std::stop_source stop;
  try {
    // The task is passed without being moved, since the catch block needs it intact to run it
    // here.
    stop = tasks_.spawn(task);
  } catch (const std::system_error& e) {
    // No thread to be had: the request still gets its one answer, on the caller's thread.
    logger_.error(std::string("cannot start a request's task: ") + e.what());
    // stop is still the source created above, and no cancellation handler has been set, so this
    // run cannot be cancelled and blocks the caller until it ends.
    task(stop.get_token());
    return;
  }
  // The handler's copy of the source shares its stop state with the running task, so a request
  // made through the copy reaches the task's token.
  if (progress) progress->setCancellationHandler([stop]() mutable { stop.request_stop(); });
}

// --- Staging and fetch roots ---------------------------------------------------------------------

std::optional<fs::path> TarnwellFileProviderExtension::systemTemporaryDirectory() const {
  std::optional<fs::path> directory;
  if (const auto system = manager()) {
    bestEffort(logger_, "asking for the domain's temporary directory",
               [&] { directory = system->temporaryDirectory(); });
  }
  return directory;
}

fs::path TarnwellFileProviderExtension::stagingRoot() const {
  return systemTemporaryDirectory().value_or(SharedContainer::plaintextTemp());
}

fs::path TarnwellFileProviderExtension::fetchRoot() {
  if (auto directory = systemTemporaryDirectory()) return std::move(*directory);
  // Held over both the check and the creation, so that two requests arriving together share one
  // directory instead of each making their own.
  MutexLock lock(fetchRootMutex_);
  if (privateFetchRoot_.path) return *privateFetchRoot_.path;
  std::string pattern = (fs::temp_directory_path() / "tarnwell-fetch-XXXXXX").string();
  // mkdtemp replaces the six X characters inside the string, so afterwards pattern holds the real
  // path. It creates the directory with access for the owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a fetch directory");
  }
  privateFetchRoot_.path = fs::path(pattern);
  return *privateFetchRoot_.path;
}

std::string TarnwellFileProviderExtension::requestDirectoryName(std::string_view prefix) {
  std::string uuid = randomUUIDString();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::string(prefix) + uuid;
}

fs::path TarnwellFileProviderExtension::newStagingDirectory() const {
  // A fresh UUID keeps concurrent requests apart, and the prefix lets a later start sweep the
  // directory if its request never cleaned up.
  const fs::path directory = stagingRoot() / requestDirectoryName(kRequestPrefix);
  if (const auto error = createDirectories(directory)) {
    throw std::system_error(error, "cannot create a staging directory");
  }
  return directory;
}

fs::path TarnwellFileProviderExtension::stage(const fs::path& source) const {
  const fs::path directory = newStagingDirectory();
  const fs::path destination = directory / kContentName;
  // A FIFO or a device put in the file's place is refused rather than waited on.
  std::error_code error;
  const FileDescriptor from = openRegularFile(source, 0, error);
  FileDescriptor to;
  if (!error) {
    // O_EXCL makes an existing destination, links included, an error instead of something to
    // overwrite.
    to = FileDescriptor(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!to.valid()) error = std::error_code(errno, std::generic_category());
  }
  // The copy holds plaintext and is the owner's alone, whatever the umask.
  if (!error && ::fchmod(to.get(), 0600) != 0) {
    error = std::error_code(errno, std::generic_category());
  }
  // The steps hand on one error value, and each runs only if those before it succeeded, so the
  // first failure is the one reported.
  if (!error) error = copyContents(from.get(), to.get());
  if (error) {
    // Takes away the whole request directory, with any partial plaintext copy in it, before
    // throwing. On success the caller owns the file and has to pass it to removeStaged.
    removeStaged(directory);
    throw std::system_error(error, "cannot stage the file");
  }
  return destination;
}

fs::path TarnwellFileProviderExtension::emptyStagedFile() const {
  const fs::path destination = newStagingDirectory() / kContentName;
  replaceFile(destination, "");  // a failure shows when the file is read
  return destination;
}

void TarnwellFileProviderExtension::removeStaged(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ignored;
  // Accepts a staged file or a directory: "fp-X/content" removes "fp-X", while "fp-X" removes just
  // itself. Do not pass a file from elsewhere that happens to be named "content", as its parent
  // would go with it.
  fs::remove_all(path->filename() == kContentName ? path->parent_path() : *path, ignored);
}

// --- Upload --------------------------------------------------------------------------------------

IndexItem TarnwellFileProviderExtension::upload(const UploadJob& job,
                                                const TarnwellService& service, const MasterKey& mk,
                                                std::stop_token stop) {
  // Declared before the first throw, so the staged source is removed however upload ends. A caller
  // that wants to retry must stage the file again.
  struct RemoveSource {
    fs::path path;
    ~RemoveSource() { removeStaged(path); }
  } removeSource{job.sourcePath};

  if (!uploader_) throw FileProviderError::fileProvider(FileProviderError::cannotSynchronize);
  // Without this wait, the start-up cleanup could cancel the job queued below.
  waitUntilPrepared(stop);
  const UploadWaiter::Result result = uploader_->upload(job, stop);
  if (const auto* failure = std::get_if<UploadWaiter::Failure>(&result.value)) throw *failure;
  const auto& uploaded = std::get<UploadWaiter::Result::Uploaded>(result.value);
  // The index is updated before the shares are maintained, because maintain needs the id of the
  // resulting item.
  IndexItem item = service.index()->apply(uploaded.file, mk);
  service.shares()->maintain({item.id}, stop);
  if (const auto system = manager()) {
    // The item is already uploaded and indexed, so a failed signal is not allowed to turn the
    // request into an error.
    bestEffort(logger_, "signalling the working set", [&] {
      system->signalEnumerator(std::string(platform::FileProviderContainer::workingSet));
    });
  }
  return item;
}

}  // namespace tw
