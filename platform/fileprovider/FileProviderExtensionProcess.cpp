/*
 * Runs an extension program as a child process and makes its line channel look like a local
 * extension. Each call becomes a JSON request with a fresh id, and its handlers wait in `pending_`
 * until the reading thread matches an answer by that id. An answer handler returns false for an
 * event that leaves the request open and true for the final answer, which removes it. When the
 * program's output ends, the requests still open get their `onEnded` handler, if they have one.
 * `pending_` and `ended_` are shared between callers and the reading thread under `mutex_`.
 */
#include "platform/fileprovider/FileProviderExtensionProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/foundation/Log.h"
#include "platform/extension/ProgramWithPipes.h"
#include "platform/fileprovider/FileProviderChannel.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw::platform {

using nlohmann::json;
namespace channel = FileProviderChannel;

namespace {

const Logger& logger() {
  static const Logger instance("fileprovider-host");
  return instance;
}

// The one error for a request that the program can no longer answer; `enumerator` also throws it
// when the wait for an answer runs out.
std::exception_ptr programEnded() {
  return std::make_exception_ptr(FileProviderError::fileProvider(
      FileProviderError::providerNotFound, "The extension program ended."));
}

// An answer whose "event" is missing or not a string matches no kind, so it is treated as final by
// the handlers below.
bool isEvent(const json& answer, std::string_view kind) {
  const auto found = answer.find("event");
  return found != answer.end() && found->is_string() && found->get<std::string>() == kind;
}

// The error a final answer carries: the extension's, or the program's error answer to a
// request it could not serve (which has no "event"); null for none.
std::exception_ptr errorOf(const json& answer) {
  const auto found = answer.find("error");
  if (found == answer.end() || found->is_null()) return nullptr;
  return channel::decodeError(*found);
}

std::vector<FileProviderItemRef> itemsOf(const json& answer, std::string_view key) {
  std::vector<FileProviderItemRef> items;
  for (const auto& value : ChannelField::array(answer, key)) {
    items.push_back(channel::decodeItem(value));
  }
  return items;
}

// A missing key and an explicit null mean the same: no value. An item enumeration whose final
// answer has no "nextPage" thus finishes without a next page.
std::optional<Bytes> optionalBytes(const json& answer, std::string_view key) {
  const auto found = answer.find(key);
  if (found == answer.end() || found->is_null()) return std::nullopt;
  return channel::decodeBytes(*found, std::string(key));
}

// Takes the program's progress counts ({"completed","total"}) into the host's progress.
void applyProgress(FileProviderProgress& progress, const json& counts) {
  // Both counts are read before either is set, so a report with one unreadable count leaves the
  // progress as it was. {"completed": 30, "total": 200} sets the total to 200 first, then 30
  // completed units. A bad report is only logged, since the request itself can still succeed.
  try {
    const auto total = ChannelField::integer(counts, "total");
    const auto completed = ChannelField::integer(counts, "completed");
    progress.setTotalUnitCount(total);
    progress.setCompletedUnitCount(completed);
  } catch (const ChannelMessageError& e) {
    logger().error(std::string("a progress report could not be read: ") + e.what());
  }
}

// The error of a final answer, or the error of reading it.
std::exception_ptr readError(const json& answer) {
  // Decoding the error may itself throw; that exception then stands in for the error, so a caller
  // gets a non-null result and does not take the answer for a success.
  try {
    return errorOf(answer);
  } catch (...) {
    return std::current_exception();
  }
}

// Runs `use` on a final answer; a malformed one becomes the error handed to `failed`.
template <typename Use, typename Failed>
void decodeFinal(const json& answer, Use&& use, Failed&& failed) {
  // The error is looked at first, so `use` runs only on an answer without one and may expect the
  // fields of a success. A field missing there, as with `answer.at("item")`, throws a JSON
  // exception and ends in `failed`, which keeps a malformed answer from leaving the request
  // without a result.
  std::exception_ptr error = readError(answer);
  if (!error) {
    try {
      return use();
    } catch (const ChannelMessageError&) {
      error = std::current_exception();
    } catch (const nlohmann::json::exception&) {
      error = std::current_exception();
    }
  }
  failed(error);
}

}  // namespace

// The host's end of an enumerator that lives in the program, where `key_` names it. It holds a
// strong reference to the process, so the program is not shut down while an enumerator is still in
// use.
class FileProviderExtensionProcess::Enumerator final : public FileProviderEnumerator {
 public:
  Enumerator(std::shared_ptr<FileProviderExtensionProcess> process, std::int64_t key)
      : process_(std::move(process)), key_(key) {}

  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                      FileProviderPage startingAt) override {
    process_->send(
        {{"request", "enumerateItems"},
         {"enumerator", key_},
         {"page", channel::encodeBytes(startingAt)}},
        {[observer](const json& answer) {
           // A batch of items leaves the request open, even when it could not be read; the next
           // page or the error comes with the final answer.
           if (isEvent(answer, "items")) {
             try {
               observer->didEnumerateItems(itemsOf(answer, "items"));
             } catch (...) {
               logger().error("an enumeration answer could not be read");
             }
             return false;
           }
           decodeFinal(
               answer, [&] { observer->finishEnumerating(optionalBytes(answer, "nextPage")); },
               [&](std::exception_ptr error) { observer->finishEnumeratingWithError(error); });
           return true;
         },
         [observer] { observer->finishEnumeratingWithError(programEnded()); }});
  }

  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                        FileProviderSyncAnchor from) override {
    process_->send(
        {{"request", "enumerateChanges"},
         {"enumerator", key_},
         {"anchor", channel::encodeBytes(from)}},
        {[observer](const json& answer) {
           // Updates and deletions arrive as separate batches, in any number and order, and are
           // passed on as they come. Anything else falls through to the final answer, which
           // carries the new anchor and whether more changes wait.
           try {
             if (isEvent(answer, "updated")) {
               observer->didUpdateItems(itemsOf(answer, "items"));
               return false;
             }
             if (isEvent(answer, "deleted")) {
               std::vector<FileProviderItemIdentifier> identifiers;
               for (const auto& value : ChannelField::array(answer, "identifiers")) {
                 identifiers.push_back(value.get<std::string>());
               }
               observer->didDeleteItems(std::move(identifiers));
               return false;
             }
           } catch (...) {
             logger().error("a change answer could not be read");
             return false;
           }
           decodeFinal(
               answer,
               [&] {
                 observer->finishEnumeratingChanges(
                     channel::decodeBytes(ChannelField::string(answer, "anchor"), "anchor"),
                     ChannelField::boolean(answer, "moreComing"));
               },
               [&](std::exception_ptr error) { observer->finishEnumeratingWithError(error); });
           return true;
         },
         [observer] { observer->finishEnumeratingWithError(programEnded()); }});
  }

  void currentSyncAnchor(
      std::function<void(std::optional<FileProviderSyncAnchor>)> completion) override {
    process_->send({{"request", "currentSyncAnchor"}, {"enumerator", key_}},
                   {[completion](const json& answer) {
                      // The completion has no place for an error, so an error answer, an
                      // unreadable answer and the end of the program all come out as no anchor.
                      std::optional<FileProviderSyncAnchor> anchor;
                      try {
                        if (!errorOf(answer)) anchor = optionalBytes(answer, "anchor");
                      } catch (...) {
                        logger().error("an anchor answer could not be read");
                      }
                      completion(std::move(anchor));
                      return true;
                    },
                    [completion] { completion(std::nullopt); }});
  }

  void invalidate() override {
    // Nobody waits for the outcome; the handler returns true only so that the answer removes the
    // request from `pending_`.
    process_->send({{"request", "invalidateEnumerator"}, {"enumerator", key_}},
                   {[](const json&) { return true; }, [] {}});
  }

 private:
  const std::shared_ptr<FileProviderExtensionProcess> process_;
  const std::int64_t key_;
};

FileProviderExtensionProcess::FileProviderExtensionProcess(Options options)
    : options_(std::move(options)) {}

std::shared_ptr<FileProviderExtensionProcess> FileProviderExtensionProcess::start(Options options) {
  // A shared pointer must own the object before requests are made, because `enumerator` and
  // `withProgress` use shared_from_this and weak_from_this. It also means that the destructor runs
  // if `launch` throws.
  std::shared_ptr<FileProviderExtensionProcess> process(
      new FileProviderExtensionProcess(std::move(options)));
  process->launch();
  return process;
}

void FileProviderExtensionProcess::launch() {
  const ProgramWithPipes program = spawnWithPipes(options_.program, {options_.domainIdentifier},
                                                  options_.environment, options_.errorLog);
  pid_ = program.pid;
  // The channel reads what the program writes and writes what the program reads, hence the crossed
  // pair. It must exist before the reading thread starts, which uses it at once.
  channel_ = std::make_unique<JsonLineChannel>(program.output, program.input,
                                               JsonLineChannel::answerMaxLineBytes);
  reader_ = std::jthread([this] { readAnswers(); });
}

// Shuts down in steps: closing the program's input asks it to finish, `ended_` reports that its
// output has closed, and SIGKILL follows if that takes longer than `exitTimeout`. The process is
// reaped last.
FileProviderExtensionProcess::~FileProviderExtensionProcess() {
  if (pid_ <= 0) return;
  channel_->closeOutput();
  bool ended = false;
  {
    MutexLock lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + options_.exitTimeout;
    // The wait can wake before the program has ended, so `ended_` is checked again until it is set
    // or the deadline passes. The deadline is a fixed point in time; early wakeups do not extend
    // it.
    while (!ended_ && changed_.waitUntil(mutex_, end)) {
    }
    ended = ended_;
  }
  if (!ended) {
    logger().error("the extension program did not end in time and is killed");
    ::kill(pid_, SIGKILL);
  }
  // The last reference may go inside a completion, on the reading thread itself.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else if (reader_.joinable()) {
    reader_.join();
  }
  // Collects the exit status so that no zombie process stays behind; a signal that interrupts the
  // wait only starts it again.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool FileProviderExtensionProcess::hasEnded() const {
  MutexLock lock(mutex_);
  return ended_;
}

// Goes around `send`: the line gets no id and no entry in `pending_`. An answer to it therefore
// reaches the stray answer handler, unless its id happens to match a request in flight.
bool FileProviderExtensionProcess::sendRawLine(const std::string& line) {
  return channel_->sendLine(line);
}

void FileProviderExtensionProcess::setStrayAnswerHandler(std::function<void(const json&)> handler) {
  MutexLock lock(mutex_);
  strayAnswers_ = std::move(handler);
}

// The body of the reading thread. Answer handlers run here one after another, so a handler that
// blocks holds up the answers to all other requests.
void FileProviderExtensionProcess::readAnswers() {
  while (const auto answer = channel_->receive()) {
    const auto id = answer->find("id");
    // An answer without an integer id cannot belong to a request and takes the path of a stray
    // one.
    const bool named = id != answer->end() && id->is_number_integer();
    std::function<bool(const json&)> onAnswer;
    std::function<void(const json&)> stray;
    {
      MutexLock lock(mutex_);
      const auto found = named ? pending_.find(id->get<std::int64_t>()) : pending_.end();
      if (found != pending_.end()) {
        // The handler is copied under the lock and called after its release. It can thus call back
        // into this object, for instance to send the next request, without meeting a mutex that
        // its own thread holds.
        onAnswer = found->second.onAnswer;
      } else {
        stray = strayAnswers_;
      }
    }
    if (!onAnswer) {
      // A change reported as the request ended; its final answer has carried the end state.
      if (isEvent(*answer, "progress")) continue;
      if (stray) {
        stray(*answer);
      } else {
        logger().error("the extension program sent an answer to no request in flight: " +
                       answer->dump());
      }
      continue;
    }
    // The entry goes only after the final answer. As this happens on the reading thread, before
    // the loop can end, a request that was finally answered does not get `onEnded` as well.
    if (onAnswer(*answer)) {
      MutexLock lock(mutex_);
      pending_.erase(id->get<std::int64_t>());
    }
  }
  std::map<std::int64_t, Pending> unanswered;
  {
    // Setting `ended_` and emptying `pending_` under one lock leaves no gap for `send`: a request
    // is either registered before and found in `unanswered`, or it sees `ended_` and completes by
    // itself.
    MutexLock lock(mutex_);
    ended_ = true;
    unanswered.swap(pending_);
    changed_.notifyAll();
  }
  for (auto& [id, pending] : unanswered) {
    if (pending.onEnded) pending.onEnded();
  }
}

// Registers the handlers before writing the request, since the answer may arrive on the reading
// thread as soon as the line is out. Returns the id, or 0 when the program had already ended;
// `onEnded` has then run on the caller's thread, before this returns.
std::int64_t FileProviderExtensionProcess::send(json request, Pending pending) {
  std::int64_t id = 0;
  {
    MutexLock lock(mutex_);
    if (!ended_) {
      id = nextId_++;
      pending_.emplace(id, pending);
    }
  }
  if (id == 0) {
    if (pending.onEnded) pending.onEnded();
    return 0;
  }
  request["id"] = id;
  // A write that fails means the program is going; its end completes the request.
  channel_->send(request);
  return id;
}

// Sends a request whose progress the caller can watch and cancel. It wraps the answer handler:
// progress events are consumed here, everything else goes on to the original handler.
// `totalUnitCount` is a starting value that the program's own counts replace.
std::shared_ptr<FileProviderProgress> FileProviderExtensionProcess::withProgress(
    json request, Pending pending, std::int64_t totalUnitCount) {
  auto progress = std::make_shared<FileProviderProgress>(totalUnitCount);
  // The program's progress, as it changes and as it ends, becomes this one's before the final
  // answer reaches the completion.
  pending.onAnswer = [progress, onAnswer = std::move(pending.onAnswer)](const json& answer) {
    if (isEvent(answer, "progress")) {
      applyProgress(*progress, answer);
      return false;
    }
    // In a final answer "progress" is a field holding the counts, whereas in a progress event the
    // counts sit in the answer itself.
    const auto counts = answer.find("progress");
    if (counts != answer.end() && isEvent(answer, "complete")) applyProgress(*progress, *counts);
    return onAnswer(answer);
  };
  const auto id = send(std::move(request), std::move(pending));
  // With id 0 nothing was sent, so there is nothing to cancel. The handler holds the process
  // weakly: a progress object that a caller keeps does not keep the program running, and
  // cancelling after the process object is gone does nothing. Cancelling does not remove the
  // request, which still waits for its final answer.
  if (id != 0) {
    std::weak_ptr<FileProviderExtensionProcess> weak = weak_from_this();
    progress->setCancellationHandler([weak, id] {
      if (const auto process = weak.lock()) {
        process->channel_->send({{"request", "cancel"}, {"target", id}});
      }
    });
  }
  return progress;
}

std::shared_ptr<FileProviderProgress> FileProviderExtensionProcess::item(
    const FileProviderItemIdentifier& identifier, ItemCompletion completion) {
  return withProgress({{"request", "item"}, {"identifier", identifier}},
                      {[completion](const json& answer) {
                         decodeFinal(
                             answer,
                             [&] { completion(channel::decodeItem(answer.at("item")), nullptr); },
                             [&](std::exception_ptr error) { completion(nullptr, error); });
                         return true;
                       },
                       [completion] { completion(nullptr, programEnded()); }},
                      1);
}

std::shared_ptr<FileProviderProgress> FileProviderExtensionProcess::fetchContents(
    const FileProviderItemIdentifier& identifier,
    const std::optional<FileProviderItemVersion>& version, FetchContentsCompletion completion) {
  // The version is left out, not sent as null, when the caller has none.
  json request = {{"request", "fetchContents"}, {"identifier", identifier}};
  if (version) request["version"] = channel::encodeVersion(*version);
  return withProgress(
      std::move(request),
      {[completion](const json& answer) {
         decodeFinal(
             answer,
             [&] {
               // The item is required and decoded first; if that throws, the completion gets the
               // error alone. The path in "contents" may be absent.
               auto item = channel::decodeItem(answer.at("item"));
               const auto contents = ChannelField::optionalString(answer, "contents");
               completion(contents ? std::optional<std::filesystem::path>(*contents) : std::nullopt,
                          std::move(item), nullptr);
             },
             [&](std::exception_ptr error) { completion(std::nullopt, nullptr, error); });
         return true;
       },
       [completion] { completion(std::nullopt, nullptr, programEnded()); }},
      100);
}

namespace {

// The answer handlers shared by `createItem` and `modifyItem`. Unlike the other requests with a
// completion, these have no `onEnded`, so the completion is not called when the program ends
// first; the caller must notice the end and repeat the change.
FileProviderExtensionProcess::Pending changeAnswer(
    FileProviderReplicatedExtension::ChangeItemCompletion completion) {
  return {[completion](const json& answer) {
            decodeFinal(
                answer,
                [&] {
                  auto item = channel::decodeItem(answer.at("item"));
                  const auto pending = ChannelField::integer(answer, "stillPending");
                  completion(std::move(item), static_cast<FileProviderItemFields>(pending),
                             ChannelField::boolean(answer, "shouldFetchContent"), nullptr);
                },
                [&](std::exception_ptr error) { completion(nullptr, 0, false, error); });
            return true;
          },
          // Sent again by the host to the next program.
          nullptr};
}

}  // namespace

std::shared_ptr<FileProviderProgress> FileProviderExtensionProcess::createItem(
    const FileProviderItemTemplate& itemTemplate, FileProviderItemFields fields,
    const std::optional<std::filesystem::path>& contents, FileProviderCreateItemOptions options,
    ChangeItemCompletion completion) {
  json request = {{"request", "createItem"},
                  {"template", channel::encodeTemplate(itemTemplate)},
                  {"fields", fields},
                  {"options", options}};
  // Only the path crosses the channel, not the bytes, so the file must stay in place until the
  // program has read it.
  if (contents) request["contents"] = contents->string();
  return withProgress(std::move(request), changeAnswer(std::move(completion)), 1);
}

std::shared_ptr<FileProviderProgress> FileProviderExtensionProcess::modifyItem(
    FileProviderItemRef item, const FileProviderItemVersion& baseVersion,
    FileProviderItemFields changedFields, const std::optional<std::filesystem::path>& contents,
    ChangeItemCompletion completion) {
  json request = {{"request", "modifyItem"},
                  {"item", channel::encodeItem(item)},
                  {"baseVersion", channel::encodeVersion(baseVersion)},
                  {"changedFields", changedFields}};
  if (contents) request["contents"] = contents->string();
  return withProgress(std::move(request), changeAnswer(std::move(completion)), 1);
}

std::shared_ptr<FileProviderProgress> FileProviderExtensionProcess::deleteItem(
    const FileProviderItemIdentifier& identifier, const FileProviderItemVersion& baseVersion,
    FileProviderDeleteItemOptions options, DeleteItemCompletion completion) {
  return withProgress({{"request", "deleteItem"},
                       {"identifier", identifier},
                       {"baseVersion", channel::encodeVersion(baseVersion)},
                       {"options", options}},
                      {[completion](const json& answer) {
                         // A deletion returns no data: a final answer without an error gives a
                         // null pointer, which means success.
                         completion(readError(answer));
                         return true;
                       },
                       [completion] { completion(programEnded()); }},
                      1);
}

std::shared_ptr<FileProviderProgress> FileProviderExtensionProcess::fetchThumbnails(
    const std::vector<FileProviderItemIdentifier>& identifiers, Size requestedSize,
    PerThumbnailCompletion perThumbnailCompletion, ThumbnailsCompletion completion) {
  return withProgress({{"request", "fetchThumbnails"},
                       {"identifiers", identifiers},
                       {"width", requestedSize.width},
                       {"height", requestedSize.height}},
                      {[perThumbnailCompletion, completion](const json& answer) {
                         // One thumbnail's error goes to its own callback and leaves the request
                         // open; the completion reports the outcome of the request as a whole. The
                         // total starts at the number of identifiers, so three of them give three
                         // units.
                         if (isEvent(answer, "thumbnail")) {
                           try {
                             perThumbnailCompletion(ChannelField::string(answer, "identifier"),
                                                    optionalBytes(answer, "data"), errorOf(answer));
                           } catch (...) {
                             logger().error("a thumbnail answer could not be read");
                           }
                           return false;
                         }
                         completion(readError(answer));
                         return true;
                       },
                       [completion] { completion(programEnded()); }},
                      static_cast<std::int64_t>(identifiers.size()));
}

// Turns the asynchronous request into a blocking call. It must not be called from an answer
// handler: that runs on the reading thread, which alone can deliver the answer, so the call would
// only wait until `answerTimeout`.
std::shared_ptr<FileProviderEnumerator> FileProviderExtensionProcess::enumerator(
    const FileProviderItemIdentifier& containerIdentifier) {
  struct Result {
    Mutex mutex;
    CondVar done;
    bool answered GUARDED_BY(mutex) = false;
    std::int64_t key GUARDED_BY(mutex) = 0;
    std::exception_ptr error GUARDED_BY(mutex);
  };
  // Shared with the handlers because an answer may come after the caller has timed out and left;
  // it then still writes to a live object.
  auto result = std::make_shared<Result>();
  const auto finish = [result](std::int64_t key, std::exception_ptr error) {
    MutexLock lock(result->mutex);
    result->answered = true;
    result->key = key;
    result->error = error;
    result->done.notifyAll();
  };
  send({{"request", "enumerator"}, {"container", containerIdentifier}},
       {[finish](const json& answer) {
          decodeFinal(
              answer, [&] { finish(ChannelField::integer(answer, "enumerator"), nullptr); },
              [&](std::exception_ptr error) { finish(0, error); });
          return true;
        },
        [finish] { finish(0, programEnded()); }});
  // Locked only after `send`, which calls `finish` on this very thread if the program has already
  // ended, and `finish` takes the same mutex. An answer that came before the wait is not lost, as
  // the loop checks `answered` first.
  MutexLock lock(result->mutex);
  const auto end = std::chrono::steady_clock::now() + options_.answerTimeout;
  while (!result->answered && result->done.waitUntil(result->mutex, end)) {
  }
  if (!result->answered) std::rethrow_exception(programEnded());
  if (result->error) std::rethrow_exception(result->error);
  return std::make_shared<Enumerator>(shared_from_this(), result->key);
}

}  // namespace tw::platform
