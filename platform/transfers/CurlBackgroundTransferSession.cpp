/*
 * Runs uploads and downloads over one curl multi handle on a transfer thread and reports them
 * through a queue that a second thread empties into the delegate. Callers only add tasks to a map
 * and queue start or cancel commands; the transfer thread picks these up, drives the exchanges and
 * follows redirects itself, and each task it takes up ends in `complete`, which queues the events
 * and drops the task. One mutex guards the map, commands, events and the count of live tasks, and
 * is released before the delegate is called. A session that cannot run still accepts tasks and
 * fails each one on `resume`.
 */
#include "platform/transfers/CurlBackgroundTransferSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/foundation/FileSystem.h"
#include "platform/transfers/CurlGlobal.h"
#include "platform/transfers/HTTPRedirects.h"

namespace tw::platform {
namespace {

using Code = TransferError::Code;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // `std::tolower` is undefined for negative values other than EOF, and a `char` from
           // 0x80 up can be negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasHeader(const TransferRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

// Uses curl's fixed text for the code, which holds nothing of the request, so the description
// keeps the promise that no URL appears in it.
TransferError errorOf(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return {Code::badURL, curl_easy_strerror(code)};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Code::unsupportedURL, curl_easy_strerror(code)};
    default:
      return {Code::failed, curl_easy_strerror(code)};
  }
}

// A file of the session that goes away with the last reference to it (an undelivered event
// included).
struct ScratchFile {
  explicit ScratchFile(std::filesystem::path p) : path(std::move(p)) {}
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    // The error_code overload keeps the destructor from throwing, for example when the download
    // directory was removed meanwhile.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }

  const std::filesystem::path path;
};

}  // namespace

// One task. The flags are guarded by the session's mutex; the transfer state belongs to the
// transfer thread while the task runs.
struct CurlBackgroundTransferSession::Task {
  TransferTaskId id = 0;
  bool upload = false;
  TransferRequest request;
  std::filesystem::path bodyFile;

  // Guarded by the session's mutex.
  bool resumed = false;
  // Set even for a task that has not been resumed; `start` reads it and then completes the task
  // without contacting anyone.
  bool cancelRequested = false;

  // Transfer state.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::FILE* file = nullptr;              // the body source (upload) or sink (download)
  std::shared_ptr<ScratchFile> download;  // download tasks
  std::string url;
  // Redirects followed so far. It belongs to the whole task, so `resetExchange` leaves it alone;
  // otherwise a redirect loop would never reach the maximum.
  int hops = 0;
  // The current exchange.
  std::optional<BodyLimit> limit;
  // Body bytes taken so far. Never above `limit->maximum`, which `write` relies on when it
  // subtracts the two.
  std::uint64_t received = 0;
  std::vector<std::uint8_t> answer;  // upload tasks' answer body
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  // Set when `write` refuses data on purpose. Curl then reports CURLE_WRITE_ERROR, and this flag
  // lets `finish` tell that from a real failure.
  bool stoppedEarly = false;
  std::optional<TransferError> failure;

  // The easy handle must have left the multi handle by now: `complete` and the session's
  // destructor remove it before they drop the task. The header list is freed only here because
  // curl uses the list itself, not a copy, for every exchange of the task.
  ~Task() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (file != nullptr) std::fclose(file);
  }

  // Gives 0 while no status line has arrived, which `finish` takes as no HTTP response.
  int status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

  // Curl resolves the Location header against the current URL and offers the result here because
  // it is told not to follow redirects itself. The text belongs to the easy handle, so it is
  // copied before the handle is used again.
  std::optional<std::string> redirectTarget() const {
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
      return std::nullopt;
    return std::string(location);
  }

  // Forgets what belongs to one answer before the next hop. The limit goes too, so that
  // `bodyLimit` is asked again with the new answer's status. The body file is not touched;
  // `finish` rewinds it.
  void resetExchange() {
    limit.reset();
    received = 0;
    answer.clear();
    responseHeaders.clear();
    stoppedEarly = false;
    failure.reset();
  }

  // Takes body bytes from curl. Returning anything but the full length makes curl end the transfer
  // with CURLE_WRITE_ERROR, so each early return first records why, in `stoppedEarly` for a wanted
  // end or in `failure` for an error.
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& task = *static_cast<Task*>(user);
    const std::size_t length = size * count;
    const int status = task.status();
    // A redirect that will be followed: its body is of no use.
    if (HTTPRedirects::follows(task.request.method, status) && task.redirectTarget()) {
      task.stoppedEarly = true;
      return 0;
    }
    if (!task.limit)
      task.limit = task.request.bodyLimit ? task.request.bodyLimit(status) : BodyLimit{};
    // With a maximum of 10, 8 bytes received and 5 arriving, room is 2 and 2 bytes are taken. As 2
    // is less than 5, the task then either fails or ends its body at 10 bytes, depending on
    // `failBeyond`.
    const std::uint64_t room = task.limit->maximum - task.received;
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
    if (task.upload) {
      task.answer.insert(task.answer.end(), data, data + taken);
    } else if (taken > 0 && std::fwrite(data, 1, taken, task.file) != taken) {
      task.failure = TransferError{Code::failed, "could not write the downloaded body"};
      return 0;
    }
    task.received += taken;
    if (taken < length) {
      if (task.limit->failBeyond) {
        task.failure = TransferError{Code::failed, "response body too large"};
      } else {
        task.stoppedEarly = true;
      }
      return 0;
    }
    // Stops as soon as the limit is reached instead of waiting for a further byte, which might be
    // long in coming. With `failBeyond` the transfer must go on, since only another byte shows
    // that the body is too large.
    if (task.received == task.limit->maximum && !task.limit->failBeyond) {
      task.stoppedEarly = true;  // everything wanted has arrived
      return 0;
    }
    return length;
  }

  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& task = *static_cast<Task*>(user);
    const std::size_t got = std::fread(buffer, 1, size * count, task.file);
    // A result of 0 also means the end of the file, which is a normal end for curl; only `ferror`
    // tells the two apart. After a partial read the bytes are handed over first, and an error that
    // persists shows on the next call.
    if (got == 0 && std::ferror(task.file)) {
      task.failure = TransferError{Code::failed, "could not read the body file"};
      return CURL_READFUNC_ABORT;
    }
    return got;
  }

  // Curl calls this when it has to send the body again, for instance after a reused connection
  // turned out to be dead. Without it such an upload would fail.
  static int seek(void* user, curl_off_t offset, int origin) {
    auto& task = *static_cast<Task*>(user);
    return ::fseeko(task.file, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK
                                                                        : CURL_SEEKFUNC_FAIL;
  }

  // Receives one header line per call, not null-terminated. "ETag:  abc \r\n" becomes the pair
  // "ETag" and "abc"; the blank line that ends the headers has no colon and is skipped. Returning
  // less than the full size would abort the transfer.
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& fields = static_cast<Task*>(user)->responseHeaders;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      fields.clear();  // a new answer (after an interim one or a redirect) starts afresh
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }
};

// Owns the multi handle. It must outlive the easy handles' membership, so the session resets it
// after its tasks are gone.
struct CurlBackgroundTransferSession::Engine {
  CURLM* multi = nullptr;
  ~Engine() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// Bad arguments throw before any thread or lock exists. Trouble with the directories, the lock or
// curl is kept in `unusable_` instead, which no longer changes once the constructor is done and
// can therefore be read without the mutex.
CurlBackgroundTransferSession::CurlBackgroundTransferSession(Configuration configuration,
                                                             BackgroundTransferDelegate& delegate)
    : configuration_(std::move(configuration)), delegate_(delegate) {
  const auto& name = configuration_.identifier;
  // The identifier becomes part of the lock file's path: a slash would lead to another directory,
  // and a null character would cut the path short when it is passed to `open`.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw std::invalid_argument("a background session identifier must be a file name");
  if (!configuration_.permitsURL)
    throw std::invalid_argument("a background session needs a URL policy");

  // Judges the directory by its state after the attempt to create it, so one that already exists
  // will do. Creating files in a directory takes both write and search permission.
  const auto isUsableDirectory = [](const std::filesystem::path& directory) {
    createDirectories(directory);
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(directory.c_str(), W_OK | X_OK) == 0;
  };
  const auto locks = configuration_.container / "locks";
  if (!isUsableDirectory(configuration_.container) ||
      !isUsableDirectory(configuration_.downloadDirectory) || !isUsableDirectory(locks)) {
    unusable_ = TransferError{Code::backgroundSessionRequiresSharedContainer,
                              "the shared container cannot be created"};
  } else {
    // Close-on-exec matters here: a program started by this process would otherwise inherit the
    // descriptor and keep the lock after the session has closed its own.
    lockFd_ = ::open((locks / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
      unusable_ = TransferError{Code::backgroundSessionRequiresSharedContainer,
                                "the session's lock file cannot be opened"};
    } else if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      unusable_ = errno == EWOULDBLOCK
                      ? TransferError{Code::backgroundSessionInUseByAnotherProcess,
                                      "another process uses this background session"}
                      : TransferError{Code::unknown, "the session's lock cannot be taken"};
    }
  }
  if (!unusable_) {
    ensureCurlGlobalInit();
    engine_ = std::make_unique<Engine>();
    engine_->multi = curl_multi_init();
    if (engine_->multi == nullptr) {
      engine_.reset();
      unusable_ = TransferError{Code::unknown, "the transfer engine cannot be started"};
    }
  }
  // Started for an unusable session too, since its tasks' errors also reach the delegate through
  // the queue. The threads come last because they use the members set above.
  deliverer_ = std::jthread([this](std::stop_token stop) { deliver(stop); });
  if (engine_) transferer_ = std::jthread([this](std::stop_token stop) { transfer(stop); });
}

CurlBackgroundTransferSession::~CurlBackgroundTransferSession() {
  // The transfer thread goes first because it posts events and uses the tasks. The wakeup ends a
  // poll that could otherwise last up to a second.
  if (transferer_.joinable()) {
    transferer_.request_stop();
    curl_multi_wakeup(engine_->multi);
    transferer_.join();
  }
  deliverer_.request_stop();
  deliverer_.join();
  {
    MutexLock lock(mutex_);
    // Both threads have ended, so the handles may be touched here. Tasks still running are dropped
    // without a `didComplete`, and so are undelivered events, whose download files go with them.
    for (auto& [id, task] : tasks_) {
      if (task->easy != nullptr) curl_multi_remove_handle(engine_->multi, task->easy);
    }
    tasks_.clear();
    events_.clear();
  }
  engine_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);  // also releases the lock
}

TransferTaskId CurlBackgroundTransferSession::add(std::unique_ptr<Task> task) {
  MutexLock lock(mutex_);
  task->id = nextId_++;
  // Counts tasks whose completion has not been delivered, including those never resumed. It is not
  // the size of `tasks_`, which a task leaves before its last event is delivered.
  ++live_;
  const TransferTaskId id = task->id;
  tasks_.emplace(id, std::move(task));
  return id;
}

TransferTaskId CurlBackgroundTransferSession::uploadTask(TransferRequest request,
                                                         std::filesystem::path bodyFile) {
  // Nothing is opened here; the body file is first touched by `start` on the transfer thread, so a
  // missing file is reported through the delegate and not to this caller.
  auto task = std::make_unique<Task>();
  task->upload = true;
  task->request = std::move(request);
  task->bodyFile = std::move(bodyFile);
  return add(std::move(task));
}

TransferTaskId CurlBackgroundTransferSession::downloadTask(TransferRequest request) {
  auto task = std::make_unique<Task>();
  task->request = std::move(request);
  return add(std::move(task));
}

void CurlBackgroundTransferSession::resume(TransferTaskId id) {
  {
    MutexLock lock(mutex_);
    const auto it = tasks_.find(id);
    // An unknown, completed or already resumed task is left alone, so a repeated call cannot start
    // a task twice or report its end twice.
    if (it == tasks_.end() || it->second->resumed) return;
    it->second->resumed = true;
    if (unusable_) {
      tasks_.erase(it);
    } else {
      commands_.emplace_back(id, true);
    }
  }
  if (unusable_) {
    // No transfer thread exists in this state, so the completion is posted from here, after the
    // block above has released the mutex that `post` takes. The delegate still hears of it on its
    // own thread.
    post(
        {[this, id, error = *unusable_] { delegate_.didComplete(id, std::nullopt, error); }, true});
  } else {
    // Curl remembers a wakeup that comes while no poll is under way and ends the next poll at
    // once, so a command queued just before the poll is not left waiting. This is the one multi
    // call made from other threads while the transfer thread runs.
    curl_multi_wakeup(engine_->multi);
  }
}

void CurlBackgroundTransferSession::cancel(TransferTaskId id) {
  {
    MutexLock lock(mutex_);
    const auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    it->second->cancelRequested = true;
    if (unusable_ || !it->second->resumed) return;  // resume completes it as cancelled
    // Only the transfer thread may end a running task. If the start is still queued, it comes
    // first, sees the request and completes the task; this command then finds no task and is
    // skipped.
    commands_.emplace_back(id, false);
  }
  curl_multi_wakeup(engine_->multi);
}

void CurlBackgroundTransferSession::post(Event event) {
  {
    MutexLock lock(mutex_);
    events_.push_back(std::move(event));
  }
  eventsChanged_.notifyOne();
}

void CurlBackgroundTransferSession::deliver(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Event event;
    {
      MutexLock lock(mutex_);
      while (events_.empty() && !stop.stop_requested()) eventsChanged_.wait(mutex_, stop);
      if (stop.stop_requested()) return;
      event = std::move(events_.front());
      events_.pop_front();
    }
    // Called without the mutex, so the delegate may add, resume or cancel tasks from within the
    // call. The event lives until the end of this pass, which keeps a download's file in place
    // during the call.
    event.call();
    if (!event.completesTask) continue;
    bool idle = false;
    {
      MutexLock lock(mutex_);
      // Counted down only after `didComplete` has returned: if the delegate adds a task in that
      // call, the count goes from 1 to 2 and back to 1, and the session is not reported as idle.
      idle = --live_ == 0 && events_.empty();
    }
    if (idle) delegate_.didFinishEvents();
  }
}

void CurlBackgroundTransferSession::transfer(std::stop_token stop) {
  CURLM* multi = engine_->multi;
  while (!stop.stop_requested()) {
    std::vector<std::pair<TransferTaskId, bool>> commands;
    {
      MutexLock lock(mutex_);
      // Takes all commands at once so that the mutex is not held while curl runs or tasks
      // complete.
      commands.swap(commands_);
    }
    // One at a time: a step may complete its task, which removes it.
    for (const auto& [id, starts] : commands) {
      Task* task = nullptr;
      {
        MutexLock lock(mutex_);
        const auto it = tasks_.find(id);
        // The pointer stays valid after the mutex is released: in a session with a transfer
        // thread, tasks are erased only by `complete` on this thread, or by the destructor after
        // this thread has ended.
        if (it != tasks_.end()) task = it->second.get();
      }
      if (task == nullptr) continue;
      if (starts) {
        start(*task);
      } else if (task->easy != nullptr) {
        complete(*task, std::nullopt, TransferError{Code::cancelled, "cancelled"});
      }
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
      if (message->msg != CURLMSG_DONE) continue;
      Task* task = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &task);
      // Copied out first, because `finish` may remove the handle from the multi handle, and the
      // message is not valid after that.
      const int result = message->data.result;
      finish(*task, result);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

// Prepares the task's file and easy handle and hands it to curl. Each failure on the way goes
// through `complete`, which may find the file or handle still null and erases the task, so nothing
// may touch `task` afterwards.
void CurlBackgroundTransferSession::start(Task& task) {
  bool cancelled = false;
  {
    MutexLock lock(mutex_);
    cancelled = task.cancelRequested;
  }
  if (cancelled) return complete(task, std::nullopt, TransferError{Code::cancelled, "cancelled"});
  if (!configuration_.permitsURL(task.request.url))
    return complete(task, std::nullopt,
                    TransferError{Code::unsupportedURL, "the URL is not allowed"});

  std::uint64_t uploadSize = 0;
  if (task.upload) {
    task.file = std::fopen(task.bodyFile.c_str(), "rbe");
    struct stat info {};
    if (task.file == nullptr || ::fstat(::fileno(task.file), &info) != 0)
      return complete(task, std::nullopt,
                      TransferError{Code::failed, "could not read the body file"});
    // The size is taken from the opened file, not from its path, so it belongs to the very file
    // that will be read even if the path is replaced meanwhile.
    uploadSize = static_cast<std::uint64_t>(info.st_size);
  } else {
    createDirectories(configuration_.downloadDirectory);  // it may have been emptied meanwhile
    std::string name = (configuration_.downloadDirectory / ".download-XXXXXX").string();
    // `mkostemp` writes the chosen name over the X's in place, hence the mutable string.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    // Takes charge of the path before the stream is made, so that the file is also removed when
    // `fdopen` fails.
    if (fd >= 0) task.download = std::make_shared<ScratchFile>(name);
    task.file = fd >= 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (task.file == nullptr) {
      if (fd >= 0) ::close(fd);
      return complete(task, std::nullopt,
                      TransferError{Code::failed, "could not create the download file"});
    }
  }

  task.easy = curl_easy_init();
  if (task.easy == nullptr)
    return complete(task, std::nullopt, TransferError{Code::failed, "out of memory"});
  CURL* easy = task.easy;
  for (const auto& [name, value] : task.request.headers)
    task.headers = curl_slist_append(task.headers, (name + ": " + value).c_str());
  // A header name with nothing after the colon tells curl to leave out a header it would add
  // itself: here the Expect header, which can make an upload wait for an interim answer, and below
  // the default Accept.
  task.headers = curl_slist_append(task.headers, "Expect:");
  if (!hasHeader(task.request, "Accept")) task.headers = curl_slist_append(task.headers, "Accept:");

  task.url = task.request.url;
  curl_easy_setopt(easy, CURLOPT_URL, task.url.c_str());
  // Lets the transfer loop get from a finished easy handle back to its task. The map holds tasks
  // by unique_ptr, so this address stays the same while other tasks come and go.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &task);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back to `finish`, so that each new location passes `permitsURL` before it is
  // contacted.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from collapsing "/../" and "/./" in the path, so the path requested is the one that
  // `permitsURL` was shown.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // Curl must not use signals for its time-outs in a process with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Plain http is permitted only on loopback, which must not go through a proxy.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, configuration_.connectTimeout);
  // Together with the next option, ends a transfer that stays below one byte per second for the
  // idle time-out, while a slow one that keeps moving goes on.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, configuration_.idleTimeout);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, configuration_.totalTimeout);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Task::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &task);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Task::header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &task);
  if (task.upload) {
    // Upload mode makes the method PUT by default; another method only replaces the word in the
    // request line, and the body is still sent by the same callbacks.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(uploadSize));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Task::read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &task);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Task::seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &task);
    if (task.request.method != "PUT")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, task.request.method.c_str());
  } else if (task.request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, task.request.method.c_str());
  }
  curl_multi_add_handle(engine_->multi, easy);
}

// Decides what the end of one exchange means: an error, another hop or the answer. `failure` is
// looked at first because curl only knows that a callback stopped it, while the callback recorded
// the actual cause.
void CurlBackgroundTransferSession::finish(Task& task, int result) {
  const auto code = static_cast<CURLcode>(result);
  if (task.failure) return complete(task, std::nullopt, task.failure);
  const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && task.stoppedEarly);
  if (!answered) return complete(task, std::nullopt, errorOf(code));
  const int status = task.status();
  if (status < 100)
    return complete(task, std::nullopt, TransferError{Code::failed, "no HTTP response"});

  // A redirect status without a usable location falls through and is reported as an ordinary
  // answer.
  if (HTTPRedirects::follows(task.request.method, status)) {
    if (auto target = task.redirectTarget()) {
      // Checked before counting up: with a maximum of 3, three redirects would be followed and a
      // fourth would fail the task.
      if (task.hops == HTTPRedirects::maximumHops)
        return complete(task, std::nullopt, TransferError{Code::failed, "too many redirects"});
      if (!configuration_.permitsURL(*target))
        return complete(
            task, std::nullopt,
            TransferError{Code::unsupportedURL, "redirected to a location that is not allowed"});
      // The same task again at the new location, from the start of its body.
      curl_multi_remove_handle(engine_->multi, task.easy);
      ++task.hops;
      task.resetExchange();
      // An upload sends its body again from the first byte. For a download, rewinding also writes
      // out buffered bytes, so the truncation that follows removes them too; the other order could
      // leave them in the new body.
      std::rewind(task.file);
      if (!task.upload && ::ftruncate(::fileno(task.file), 0) != 0)
        return complete(task, std::nullopt,
                        TransferError{Code::failed, "could not write the downloaded body"});
      task.url = std::move(*target);
      curl_easy_setopt(task.easy, CURLOPT_URL, task.url.c_str());
      curl_multi_add_handle(engine_->multi, task.easy);
      return;
    }
  }
  complete(task, TransferResponse{status, std::move(task.responseHeaders)}, std::nullopt);
}

// Ends a task on the transfer thread. The results are taken by value because callers pass parts of
// the task itself, which is destroyed before the last event is posted.
void CurlBackgroundTransferSession::complete(Task& task, std::optional<TransferResponse> response,
                                             std::optional<TransferError> error) {
  if (task.easy != nullptr) curl_multi_remove_handle(engine_->multi, task.easy);
  // Closed before any event is posted, since the delegate thread may open the file by its path at
  // once and must not miss bytes still held in the stream's buffer.
  if (task.file != nullptr) {
    std::fclose(task.file);
    task.file = nullptr;
  }
  const TransferTaskId id = task.id;
  // The answer to an upload arrives as one piece, and an empty one brings no call. Body bytes of a
  // failed task are dropped.
  if (response && task.upload && !task.answer.empty()) {
    post({[this, id, body = std::move(task.answer)] { delegate_.didReceiveData(id, body); }});
  }
  if (response && !task.upload) {
    // The event shares the ScratchFile, so the file outlasts the task and goes away when the
    // delivered or discarded event is destroyed.
    post({[this, id, answer = *response, file = task.download] {
      delegate_.didFinishDownloading(id, answer, file->path);
    }});
  }
  {
    MutexLock lock(mutex_);
    // Erased before the completion is posted, so a `resume` or `cancel` made from `didComplete`
    // finds nothing and does nothing.
    tasks_.erase(id);  // `task` is gone from here on
  }
  // Posted last, and the queue keeps its order, so `didComplete` follows the data or download
  // event. The flag marks this event as the one that lowers the count of live tasks.
  post({[this, id, response = std::move(response), error = std::move(error)] {
          delegate_.didComplete(id, response, error);
        },
        true});
}

}  // namespace tw::platform
