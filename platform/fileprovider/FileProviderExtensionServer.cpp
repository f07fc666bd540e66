/*
 * Turns each JSON message from the host into a call on the extension, and each completion back
 * into messages. `serve` reads on one thread and hands messages to `handle`, which passes requests
 * other than cancellations on to `dispatch`. There the fields are decoded, `begin` records the id
 * in `inFlight_`, and the extension is called with callbacks that share an `Answers`. Those
 * callbacks may run on other threads, so `mutex_` guards `inFlight_` and `enumerators_`; it is
 * released before the extension is called or the channel written. A request leaves `inFlight_` in
 * `sendFinal`, after its final answer is written.
 */
#include "platform/fileprovider/FileProviderExtensionServer.h"

#include <utility>
#include <vector>

#include "platform/fileprovider/FileProviderChannel.h"

namespace tw::platform {

using nlohmann::json;
namespace channel = FileProviderChannel;

namespace {

// Starts from an explicit array, so an empty list is sent as [] and not as null.
json items(const std::vector<FileProviderItemRef>& list) {
  json array = json::array();
  for (const auto& item : list) array.push_back(channel::encodeItem(item));
  return array;
}

std::optional<std::filesystem::path> optionalPath(const json& message, std::string_view key) {
  if (auto text = ChannelField::optionalString(message, key)) return std::filesystem::path(*text);
  return std::nullopt;
}

// Reads a 32-bit option set from a JSON integer. The range is checked before the cast, which would
// otherwise wrap: 4294967295 passes, while 4294967296 would become 0 and -1 would become all bits
// set.
std::uint32_t bits(const json& message, std::string_view key) {
  const auto value = ChannelField::integer(message, key);
  if (value < 0 || value > UINT32_MAX) {
    throw ChannelMessageError("The field \"" + std::string(key) + "\" is out of range.");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Writes what answers one request; the final answer ends it.
class FileProviderExtensionServer::Answers {
 public:
  // Holds the server by reference, so the callbacks that share this object must not use it after
  // the server is gone.
  Answers(FileProviderExtensionServer& server, std::int64_t id) : server_(server), id_(id) {}

  // An intermediate answer: it goes straight to the channel and leaves the request in flight, so
  // several may precede the final one.
  void event(std::string_view kind, json fields) {
    fields["id"] = id_;
    fields["event"] = std::string(kind);
    server_.channel_.send(fields);
  }
  // The final answer goes through `finish` and not straight to the channel, because it may have to
  // wait for the request's progress.
  void complete(json fields = json::object()) {
    fields["id"] = id_;
    fields["event"] = "complete";
    server_.finish(id_, std::move(fields));
  }
  void fail(const std::exception_ptr& error) { complete({{"error", channel::encodeError(error)}}); }

 private:
  FileProviderExtensionServer& server_;
  const std::int64_t id_;
};

namespace {

// Turns one page of an enumeration into answers. Each batch of items becomes an "items" event, and
// either finishing call becomes the final answer. The request's id stays inside the two functions,
// which also keep its `Answers` alive as long as the observer is held.
class EnumerationObserver final : public FileProviderEnumerationObserver {
 public:
  explicit EnumerationObserver(std::function<void(std::string_view, json)> send,
                               std::function<void(json)> finish)
      : send_(std::move(send)), finish_(std::move(finish)) {}
  void didEnumerateItems(std::vector<FileProviderItemRef> list) override {
    send_("items", {{"items", items(list)}});
  }
  void finishEnumerating(std::optional<FileProviderPage> nextPage) override {
    // A null "nextPage" tells the host that there is no further page to ask for.
    finish_({{"nextPage", nextPage ? channel::encodeBytes(*nextPage) : json(nullptr)}});
  }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    finish_({{"error", channel::encodeError(error)}});
  }

 private:
  const std::function<void(std::string_view, json)> send_;
  const std::function<void(json)> finish_;
};

// The counterpart for changes: updates and deletions go out as separate events in the order the
// enumerator reports them, and the final answer carries the new anchor.
class ChangeObserver final : public FileProviderChangeObserver {
 public:
  explicit ChangeObserver(std::function<void(std::string_view, json)> send,
                          std::function<void(json)> finish)
      : send_(std::move(send)), finish_(std::move(finish)) {}
  void didUpdateItems(std::vector<FileProviderItemRef> list) override {
    send_("updated", {{"items", items(list)}});
  }
  void didDeleteItems(std::vector<FileProviderItemIdentifier> identifiers) override {
    send_("deleted", {{"identifiers", identifiers}});
  }
  void finishEnumeratingChanges(FileProviderSyncAnchor anchor, bool moreComing) override {
    // With "moreComing" true, the host has to ask again from this anchor to get the rest.
    finish_({{"anchor", channel::encodeBytes(anchor)}, {"moreComing", moreComing}});
  }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    finish_({{"error", channel::encodeError(error)}});
  }

 private:
  const std::function<void(std::string_view, json)> send_;
  const std::function<void(json)> finish_;
};

}  // namespace

FileProviderExtensionServer::FileProviderExtensionServer(
    std::shared_ptr<FileProviderReplicatedExtension> extension, JsonLineChannel& channel)
    : extension_(std::move(extension)), channel_(channel) {}

FileProviderExtensionServer::~FileProviderExtensionServer() {
  {
    MutexLock lock(mutex_);
    enumerators_.clear();
  }
  // Reset by hand because members are destroyed in reverse order of declaration: `inFlight_` and
  // `mutex_` would go before `extension_`, and an answer given while the extension is being
  // destroyed still uses both.
  extension_.reset();
}

void FileProviderExtensionServer::serve(std::chrono::milliseconds drainTimeout) {
  while (const auto message = channel_.receive()) handle(*message);

  // The progresses are copied out under the lock and cancelled without it: a cancellation handler
  // runs on this thread and may complete its request at once, which takes `mutex_` in `finish`.
  std::vector<std::shared_ptr<FileProviderProgress>> running;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, request] : inFlight_) {
      // Enumerator calls have no progress; they cannot be cancelled and are only waited for below.
      if (request.progress) running.push_back(request.progress);
    }
  }
  for (const auto& progress : running) progress->cancel();
  std::map<std::int64_t, std::shared_ptr<FileProviderEnumerator>> enumerators;
  {
    MutexLock lock(mutex_);
    // The deadline is fixed once, so repeated wake-ups do not extend the wait. The loop ends when
    // the last request is erased or when the wait reports that time is up.
    const auto end = std::chrono::steady_clock::now() + drainTimeout;
    while (!inFlight_.empty() && idle_.waitUntil(mutex_, end)) {
    }
    enumerators.swap(enumerators_);
  }
  // Enumerators are invalidated before the extension that made them, and outside the lock because
  // this calls into extension code.
  for (const auto& [id, enumerator] : enumerators) enumerator->invalidate();
  extension_->invalidate();
}

void FileProviderExtensionServer::handle(const json& message) {
  // The id is kept as raw JSON, so that an error answer can repeat it even when it is not an
  // integer, and can be sent without one when it is absent.
  std::optional<json> id;
  const auto found = message.find("id");
  if (found != message.end()) id = *found;
  try {
    const auto request = ChannelField::string(message, "request");
    // A cancellation is not recorded as a request and gets no answer when it succeeds. The
    // cancelled request still ends through its own completion.
    if (request == "cancel") {
      const auto target = ChannelField::integer(message, "target");
      std::shared_ptr<FileProviderProgress> progress;
      {
        MutexLock lock(mutex_);
        const auto entry = inFlight_.find(target);
        if (entry == inFlight_.end()) {
          throw ChannelMessageError("No request with the id " + std::to_string(target) +
                                    " is in flight.");
        }
        progress = entry->second.progress;
      }
      // Called after the lock is released, since the handler may complete the request right here.
      // For an enumerator call the progress is null and the cancellation has no effect.
      if (progress) progress->cancel();
      return;
    }
    dispatch(ChannelField::integer(message, "id"), request, message);
  } catch (const ChannelMessageError& e) {
    channel_.sendError(id, e.what());
  }
}

// `emplace` leaves an existing entry untouched, so a repeated id is refused without disturbing the
// request that holds it. `returnsProgress` becomes the entry's `entering` flag: with false, the
// final answer is sent as soon as it is given.
std::shared_ptr<FileProviderExtensionServer::Answers> FileProviderExtensionServer::begin(
    std::int64_t id, bool returnsProgress) {
  MutexLock lock(mutex_);
  if (!inFlight_.emplace(id, InFlight{returnsProgress, nullptr, std::nullopt}).second) {
    throw ChannelMessageError("A request with the id " + std::to_string(id) +
                              " is already in flight.");
  }
  return std::make_shared<Answers>(*this, id);
}

// Called with what the entry point returned. If the extension completed before returning, `finish`
// has only stored the answer, and it is sent from here, now that the progress is known.
void FileProviderExtensionServer::started(std::int64_t id,
                                          std::shared_ptr<FileProviderProgress> progress) {
  // Set first, so that no change goes unreported; the final answer takes it away again.
  if (progress) {
    progress->setChangeHandler([this, id](std::int64_t completed, std::int64_t total) {
      sendProgress(id, completed, total);
    });
  }
  std::optional<json> finalAnswer;
  {
    MutexLock lock(mutex_);
    const auto entry = inFlight_.find(id);
    if (entry == inFlight_.end()) return;
    // The flag is cleared and the stored answer taken under one lock. A completion on another
    // thread therefore either stored its answer earlier, and it is sent below, or finds `entering`
    // false and sends it itself.
    entry->second.entering = false;
    entry->second.progress = progress;
    finalAnswer.swap(entry->second.finalAnswer);
  }
  if (finalAnswer) sendFinal(id, std::move(*finalAnswer), progress);
}

void FileProviderExtensionServer::finish(std::int64_t id, json answer) {
  std::shared_ptr<FileProviderProgress> progress;
  {
    MutexLock lock(mutex_);
    const auto entry = inFlight_.find(id);
    if (entry != inFlight_.end()) {
      if (entry->second.entering) {
        entry->second.finalAnswer = std::move(answer);
        return;
      }
      progress = entry->second.progress;
    }
  }
  sendFinal(id, std::move(answer), progress);
}

// Must be called without `mutex_` held, as it writes to the channel and then locks.
void FileProviderExtensionServer::sendFinal(std::int64_t id, json answer,
                                            const std::shared_ptr<FileProviderProgress>& progress) {
  if (progress) {
    // The handler is removed before the counts are read, so that later changes do not start new
    // progress events behind the final answer.
    progress->setChangeHandler(nullptr);
    answer["progress"] = {{"completed", progress->completedUnitCount()},
                          {"total", progress->totalUnitCount()}};
  }
  channel_.send(answer);
  MutexLock lock(mutex_);
  // Erased only after the answer is written, so that `serve` does not stop waiting while an answer
  // is still on its way out.
  inFlight_.erase(id);
  if (inFlight_.empty()) idle_.notifyAll();
}

void FileProviderExtensionServer::sendProgress(std::int64_t id, std::int64_t completed,
                                               std::int64_t total) {
  {
    MutexLock lock(mutex_);
    // Removing the change handler does not stop a call that has already copied it, so a change
    // that arrives after its request was erased is dropped here.
    if (!inFlight_.contains(id)) return;
  }
  channel_.send({{"id", id}, {"event", "progress"}, {"completed", completed}, {"total", total}});
}

// Returns a shared reference, which keeps the enumerator alive for the caller after the lock is
// released, even if its key is removed meanwhile.
std::shared_ptr<FileProviderEnumerator> FileProviderExtensionServer::enumeratorOf(
    const json& message) {
  const auto key = ChannelField::integer(message, "enumerator");
  MutexLock lock(mutex_);
  const auto found = enumerators_.find(key);
  if (found == enumerators_.end()) {
    throw ChannelMessageError("No enumerator with the id " + std::to_string(key) + " exists.");
  }
  return found->second;
}

void FileProviderExtensionServer::dispatch(std::int64_t id, const std::string& request,
                                           const json& message) {
  // Every field is read before the request is recorded, so that a malformed one is only
  // answered with an error.
  auto& extension = *extension_;
  // Builds the completion for requests answered with one item. An error is checked first, so the
  // item is not encoded when the request failed.
  const auto itemCompletion = [](std::shared_ptr<Answers> answers) {
    return [answers](FileProviderItemRef item, std::exception_ptr error) {
      if (error) return answers->fail(error);
      answers->complete({{"item", channel::encodeItem(item)}});
    };
  };
  const auto changeCompletion = [](std::shared_ptr<Answers> answers) {
    return [answers](FileProviderItemRef item, FileProviderItemFields pending, bool fetch,
                     std::exception_ptr error) {
      if (error) return answers->fail(error);
      answers->complete({{"item", channel::encodeItem(item)},
                         {"stillPending", pending},
                         {"shouldFetchContent", fetch}});
    };
  };

  if (request == "item") {
    const auto identifier = ChannelField::string(message, "identifier");
    auto answers = begin(id, true);
    started(id, extension.item(identifier, itemCompletion(answers)));
  } else if (request == "fetchContents") {
    const auto identifier = ChannelField::string(message, "identifier");
    std::optional<FileProviderItemVersion> version;
    // `contains` has to come first: `operator[]` on a constant JSON object requires the key to
    // exist. An absent version and a null one both mean that none was given.
    if (message.contains("version") && !message["version"].is_null()) {
      version = channel::decodeVersion(ChannelField::object(message, "version"));
    }
    auto answers = begin(id, true);
    started(id, extension.fetchContents(
                    identifier, version,
                    [answers](std::optional<std::filesystem::path> contents,
                              FileProviderItemRef item, std::exception_ptr error) {
                      if (error) return answers->fail(error);
                      answers->complete(
                          {{"contents", contents ? json(contents->string()) : json(nullptr)},
                           {"item", channel::encodeItem(item)}});
                    }));
  } else if (request == "createItem") {
    const auto itemTemplate = channel::decodeTemplate(ChannelField::object(message, "template"));
    const auto fields = bits(message, "fields");
    const auto contents = optionalPath(message, "contents");
    const auto options = bits(message, "options");
    auto answers = begin(id, true);
    started(id, extension.createItem(itemTemplate, fields, contents, options,
                                     changeCompletion(answers)));
  } else if (request == "modifyItem") {
    const auto item = channel::decodeItem(ChannelField::object(message, "item"));
    const auto baseVersion = channel::decodeVersion(ChannelField::object(message, "baseVersion"));
    const auto changed = bits(message, "changedFields");
    const auto contents = optionalPath(message, "contents");
    auto answers = begin(id, true);
    started(id,
            extension.modifyItem(item, baseVersion, changed, contents, changeCompletion(answers)));
  } else if (request == "deleteItem") {
    const auto identifier = ChannelField::string(message, "identifier");
    const auto baseVersion = channel::decodeVersion(ChannelField::object(message, "baseVersion"));
    const auto options = bits(message, "options");
    auto answers = begin(id, true);
    started(id, extension.deleteItem(identifier, baseVersion, options,
                                     [answers](std::exception_ptr error) {
                                       if (error) return answers->fail(error);
                                       answers->complete();
                                     }));
  } else if (request == "fetchThumbnails") {
    std::vector<FileProviderItemIdentifier> identifiers;
    for (const auto& value : ChannelField::array(message, "identifiers")) {
      // Checked by hand because `get` would throw the JSON library's own type error, while
      // `handle` answers only `ChannelMessageError`.
      if (!value.is_string()) {
        throw ChannelMessageError("The field \"identifiers\" holds a value that is not a string.");
      }
      identifiers.push_back(value.get<std::string>());
    }
    const FileProviderReplicatedExtension::Size size{ChannelField::number(message, "width"),
                                                     ChannelField::number(message, "height")};
    auto answers = begin(id, true);
    started(id, extension.fetchThumbnails(
                    identifiers, size,
                    [answers](const FileProviderItemIdentifier& identifier,
                              std::optional<Bytes> data, std::exception_ptr error) {
                      // One thumbnail's error travels inside its event and does not end the
                      // request; the second callback does that.
                      answers->event("thumbnail",
                                     {{"identifier", identifier},
                                      {"data", data ? channel::encodeBytes(*data) : json(nullptr)},
                                      {"error", channel::encodeError(error)}});
                    },
                    [answers](std::exception_ptr error) {
                      if (error) return answers->fail(error);
                      answers->complete();
                    }));
  } else if (request == "enumerator") {
    const auto container = ChannelField::string(message, "container");
    auto answers = begin(id, false);
    // The entry point reports failure by throwing, so the exception is turned into the final
    // answer here.
    try {
      auto enumerator = extension.enumerator(container);
      std::int64_t key = 0;
      {
        MutexLock lock(mutex_);
        // Keys count up from 1 and are not reused: after 1 and 2 are handed out and 1 is
        // invalidated, the next enumerator gets 3.
        key = nextEnumerator_++;
        enumerators_.emplace(key, std::move(enumerator));
      }
      answers->complete({{"enumerator", key}});
    } catch (...) {
      answers->fail(std::current_exception());
    }
  } else if (request == "enumerateItems" || request == "enumerateChanges") {
    const auto enumerator = enumeratorOf(message);
    const bool changes = request == "enumerateChanges";
    // Changes start from an "anchor" and items from a "page"; the rest of the two requests is
    // handled alike.
    const auto start = channel::decodeBytes(
        ChannelField::string(message, changes ? "anchor" : "page"), changes ? "anchor" : "page");
    auto answers = begin(id, false);
    auto send = [answers](std::string_view kind, json fields) {
      answers->event(kind, std::move(fields));
    };
    auto finish = [answers](json fields) { answers->complete(std::move(fields)); };
    if (changes) {
      enumerator->enumerateChanges(std::make_shared<ChangeObserver>(send, finish), start);
    } else {
      enumerator->enumerateItems(std::make_shared<EnumerationObserver>(send, finish), start);
    }
  } else if (request == "currentSyncAnchor") {
    const auto enumerator = enumeratorOf(message);
    auto answers = begin(id, false);
    enumerator->currentSyncAnchor([answers](std::optional<FileProviderSyncAnchor> anchor) {
      answers->complete({{"anchor", anchor ? channel::encodeBytes(*anchor) : json(nullptr)}});
    });
  } else if (request == "invalidateEnumerator") {
    const auto enumerator = enumeratorOf(message);
    {
      MutexLock lock(mutex_);
      // The key is removed before the enumerator is invalidated, so later requests can no longer
      // find it, while the local reference keeps it alive for the call below.
      enumerators_.erase(ChannelField::integer(message, "enumerator"));
    }
    auto answers = begin(id, false);
    enumerator->invalidate();
    answers->complete();
  } else {
    throw ChannelMessageError("The request \"" + request + "\" is unknown.");
  }
}

}  // namespace tw::platform
