/*
 * Stores key-value settings either in a JSON file or in a map guarded by a mutex. The file version
 * caches nothing: each lookup parses the file again, and each set() runs as lock, read, change,
 * write to a temporary file, rename. Because the rename swaps the whole file at once, object() and
 * dictionaryRepresentation() can read without the lock. System call failures travel back as error
 * codes taken from errno.
 */
#include "platform/defaults/Defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tw::platform {
namespace {

using JSON = nlohmann::ordered_json;

// Later calls may overwrite errno, so this has to run directly after the call that failed.
std::error_code lastError() { return {errno, std::generic_category()}; }

// Owns one descriptor. A negative number means none, so the result of a failed open() can be
// passed in and tested with get().
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports a failed close (which can be a failed write-back).
  std::error_code close() {
    const int fd = fd_;
    // Cleared first so that the destructor does not close the same number again, which another
    // thread may have been given by then.
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code() : lastError();
  }

 private:
  int fd_;
};

// The whole file, or nullopt with `error` set; a missing file reads as nullopt with ENOENT.
std::optional<std::string> readFile(const std::filesystem::path& file, std::error_code& error) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    error = lastError();
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = lastError();
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends to the name without a separator: "suite.json" with ".lock" gives "suite.json.lock". The
// result stays in the same directory, which keeps the renames within one file system.
std::filesystem::path withSuffix(const std::filesystem::path& file, std::string_view suffix) {
  auto out = file;
  out += suffix;
  return out;
}

}  // namespace

FileDefaults::FileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<JSON> FileDefaults::object(const std::string& key) const {
  const auto document = dictionaryRepresentation();
  if (!document) return std::nullopt;
  const auto found = document->find(key);
  if (found == document->end()) return std::nullopt;
  return *found;
}

std::optional<JSON> FileDefaults::dictionaryRepresentation() const {
  std::error_code error;
  const auto text = readFile(file_, error);
  if (!text) {
    if (error == std::errc::no_such_file_or_directory) return JSON::object();
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error gives a discarded value, which is_object() refuses
  // just as it refuses an array.
  auto document = JSON::parse(*text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  return document;
}

std::error_code FileDefaults::set(const std::string& key, const std::optional<JSON>& value) {
  // The lock sits on a file of its own because the data file is replaced by each write: a waiter
  // locked on the old data file would no longer exclude anyone. Each call opens its own
  // descriptor, so flock() also keeps threads of one process apart. The lock ends when this object
  // is destroyed, after everything below.
  FileDescriptor lock(
      ::open(withSuffix(file_, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return lastError();
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return lastError();
  }

  JSON document = JSON::object();
  std::error_code readError;
  if (const auto text = readFile(file_, readError)) {
    document = JSON::parse(*text, nullptr, false);
    if (!document.is_object()) {
      // Keep what cannot be read for a person to look at instead of writing over it.
      if (::rename(file_.c_str(), withSuffix(file_, ".corrupt").c_str()) != 0) return lastError();
      document = JSON::object();
    }
  } else if (readError != std::errc::no_such_file_or_directory) {
    // Any failure other than a missing file stops here; going on would replace existing values
    // with a nearly empty suite.
    return readError;
  }

  if (value) {
    document[key] = *value;
  } else if (document.erase(key) == 0) {
    // The key was not stored, so there is nothing to write.
    return {};
  }

  // A fixed name is enough because only the holder of the lock writes it; O_TRUNC drops what an
  // interrupted writer left.
  const auto temporary = withSuffix(file_, ".tmp");
  FileDescriptor out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return lastError();
  const std::string text = document.dump(2, ' ', false, JSON::error_handler_t::replace) + "\n";
  std::error_code error = writeAll(out.get(), text);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!error && ::fsync(out.get()) != 0) error = lastError();
  // Closes even after an earlier failure, but the first error is the one kept.
  if (const auto closeError = out.close(); !error) error = closeError;
  if (!error && ::rename(temporary.c_str(), file_.c_str()) != 0) error = lastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename is only durable once the directory entry is.
  FileDescriptor directory(::open(file_.parent_path().empty() ? "." : file_.parent_path().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
  return {};
}

// Defined here because the map's value type is only forward-declared in the header.
MemoryDefaults::MemoryDefaults() = default;
MemoryDefaults::~MemoryDefaults() = default;

std::optional<JSON> MemoryDefaults::object(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  // The copy is made before the lock is released, so the caller holds no reference into the map.
  return found->second;
}

std::error_code MemoryDefaults::set(const std::string& key, const std::optional<JSON>& value) {
  MutexLock lock(mutex_);
  if (value) {
    values_.insert_or_assign(key, *value);
  } else {
    values_.erase(key);
  }
  return {};
}

}  // namespace tw::platform
