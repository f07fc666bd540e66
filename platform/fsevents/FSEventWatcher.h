#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/concurrency/Clock.h"
#include "platform/fsevents/InotifyDispatcher.h"

namespace tw {

// One stream of file-system events over a list of directory trees, delivered to a handler in
// batches: the paths that changed, each once per batch in the order first seen, and a rescan
// flag that says events may have been missed, so that the receiver must look at everything.
//
// Every directory of each tree has its own watch on the shared dispatcher, except directories
// with an ignored name (Naming::isIgnored) and those the filter given at construction rejects.
// An event's path is the watched directory's path, as built from the path given, + "/" + the
// name (its own path for an event of the directory itself). A directory created or moved in is
// watched with its whole subtree at once, and everything found in it is reported, so nothing
// that appears before its watches land goes unseen; one renamed inside keeps its watches under
// its new path; one moved out loses them.
//
// Batches: the first event after a quiet period goes out at once; later ones are gathered until
// kLatency seconds (on the injected clock) after the last delivery. The rescan flag is set when
// the kernel's queue overflowed, when a watch could not be added (the log line names
// fs.inotify.max_user_watches when the limit is the cause), and when a watched path itself, or
// a directory above it, is deleted, moved or unmounted (the directories above are watched for
// that only).
//
// Lost watches come back: after an overflow every tree is walked again before the rescan goes
// out, so that directories made while events were lost are watched, and watches of directories
// that left the tree go. A watched path whose own watch went (deleted, moved away, unmounted) is
// watched again by `ensureWatching()` once a directory is there again; the receiver calls it when
// it finds the path present.
//
// Thread safety: every method may be called from any thread. The handler runs on the
// dispatcher's delivery thread, one batch at a time, in order. After `stop()` returns the
// handler is not called any more; from inside the handler `stop()` does not wait for the call it
// is made from. The watcher may be destroyed from inside its handler.
class FSEventWatcher {
 public:
  using Handler = std::function<void(std::vector<std::string> paths, bool rescan)>;
  // Whether the directory at this absolute path is watched (its name is already known not to be
  // ignored); an empty filter watches every directory.
  using DirectoryFilter = std::function<bool(const std::string& path)>;

  static constexpr double kLatency = 0.3;

  FSEventWatcher(std::shared_ptr<InotifyDispatcher> dispatcher, std::shared_ptr<Clock> clock,
                 std::vector<std::string> paths, Handler handler, DirectoryFilter filter = {});
  ~FSEventWatcher();
  FSEventWatcher(const FSEventWatcher&) = delete;
  FSEventWatcher& operator=(const FSEventWatcher&) = delete;

  // Watches from now on: no history. Does nothing while running or when there are no paths.
  // When the dispatcher has no inotify instance, says so in the log (once per watcher) and
  // stays stopped.
  void start();
  // Removes every watch and drops events not yet delivered. Does nothing while stopped.
  void stop();
  bool isRunning() const;
  // Looks, on the delivery thread and without waiting for it, whether each watched path's watch
  // is on the directory that is at the path now; one that lost its watch, or whose directory was
  // replaced or mounted over, is watched again with its whole tree, and a batch with the rescan
  // flag and the path follows. A path that is not a directory now is left as it is. Nothing
  // while stopped.
  void ensureWatching();

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace tw
