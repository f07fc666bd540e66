#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/foundation/TWJSONForward.h"

namespace tw {

// The plaintext metadata of a file, sealed as `metaEnc` under the master key (and under link
// and drop keys). Settable fields; the constructor stores the name in NFC and sets `v` to 1.
// Its own JSON form ("v", "name", "mime", "size", "sha256", "mtime" when present) is the
// records' coding; the sealed bytes are written by MetaJSON.
struct FileMeta {
  std::int64_t v = 1;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string sha256;                // 64 lower-case hex characters
  std::optional<std::string> mtime;  // ISO-8601 text as the writer wrote it; opaque here

  FileMeta() = default;
  FileMeta(std::string_view name, std::string mime, std::int64_t size, std::string sha256,
           std::optional<std::string> mtime = std::nullopt);

  bool operator==(const FileMeta&) const = default;

  // "v" optional (1 when absent), "mime" optional ("application/octet-stream" when absent or
  // null), "mtime" optional; "name", "size" and "sha256" required.
  static FileMeta fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The plaintext metadata of a folder. The constructor stores the name in NFC and sets `v` to 1.
struct FolderMeta {
  std::int64_t v = 1;
  std::string name;

  FolderMeta() = default;
  explicit FolderMeta(std::string_view name);

  bool operator==(const FolderMeta&) const = default;

  static FolderMeta fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The metadata of either kind of entry.
class EntryMeta {
 public:
  static EntryMeta file(FileMeta meta) { return EntryMeta(std::move(meta)); }
  static EntryMeta folder(FolderMeta meta) { return EntryMeta(std::move(meta)); }

  bool isFile() const { return std::holds_alternative<FileMeta>(value_); }
  bool isFolder() const { return std::holds_alternative<FolderMeta>(value_); }
  const std::string& name() const;
  // The file's metadata; absent for a folder.
  std::optional<FileMeta> fileMeta() const;
  const std::variant<FileMeta, FolderMeta>& value() const { return value_; }

  bool operator==(const EntryMeta&) const = default;

 private:
  explicit EntryMeta(std::variant<FileMeta, FolderMeta> value) : value_(std::move(value)) {}
  std::variant<FileMeta, FolderMeta> value_;
};

}  // namespace tw
