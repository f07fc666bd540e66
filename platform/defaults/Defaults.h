#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "core/foundation/concurrency/Mutex.h"

namespace tw::platform {

// A user-defaults suite: a flat map from key to JSON value that several components, and for
// the file-backed suite several processes, read and write.
//
// Thread safety: every implementation may be used from any thread at once.
class Defaults {
 public:
  virtual ~Defaults() = default;

  // The current value of `key`, or nullopt.
  virtual std::optional<nlohmann::ordered_json> object(const std::string& key) const = 0;

  // Stores `value` under `key`, or removes the key when `value` is nullopt. Returns the reason
  // when the change could not be saved; the suite is then unchanged.
  virtual std::error_code set(const std::string& key,
                              const std::optional<nlohmann::ordered_json>& value) = 0;
};

// A suite kept in one JSON object file shared by processes. Every write re-reads the file and
// replaces it with a finished temporary file (fsync, then rename) while holding an exclusive
// lock on "<file>.lock", so concurrent writers of different keys lose no update. Readers take no
// lock: they see the whole file before or after a write, never a part of one. A file that is
// not a JSON object is moved aside to "<file>.corrupt" by the next write, which then starts from
// an empty suite; reads treat it as empty. The file and its lock are created 0600; the
// directory must exist.
class FileDefaults final : public Defaults {
 public:
  explicit FileDefaults(std::filesystem::path file);

  std::optional<nlohmann::ordered_json> object(const std::string& key) const override;
  std::error_code set(const std::string& key,
                      const std::optional<nlohmann::ordered_json>& value) override;

  // Every key with its value: an empty object when there is no file; nullopt when the file
  // cannot be read or holds no JSON object, so that a caller that must tell "nothing stored"
  // from "cannot say" can.
  std::optional<nlohmann::ordered_json> dictionaryRepresentation() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;  // constant after construction
};

// A suite that lives only in this process's memory.
class MemoryDefaults final : public Defaults {
 public:
  MemoryDefaults();
  ~MemoryDefaults() override;

  std::optional<nlohmann::ordered_json> object(const std::string& key) const override;
  std::error_code set(const std::string& key,
                      const std::optional<nlohmann::ordered_json>& value) override;

 private:
  mutable Mutex mutex_;  // guards everything below
  std::map<std::string, nlohmann::ordered_json> values_ GUARDED_BY(mutex_);
};

}  // namespace tw::platform
