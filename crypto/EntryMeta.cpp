/*
 * Builds file and folder metadata and converts it to and from JSON records. Names become NFC when
 * metadata is made from its parts, while fromJSON fills a default-made value field by field and so
 * keeps the name exactly as the record had it. EntryMeta holds one of the two kinds in a variant
 * and reads it by visiting.
 */
#include "crypto/EntryMeta.h"

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"

namespace tw {

FileMeta::FileMeta(std::string_view name, std::string mime, std::int64_t size, std::string sha256,
                   std::optional<std::string> mtime)
    : name(Text::nfc(name)),
      mime(std::move(mime)),
      size(size),
      sha256(std::move(sha256)),
      mtime(std::move(mtime)) {}

FileMeta FileMeta::fromJSON(const JSONReader& reader) {
  FileMeta meta;
  meta.v = reader.optional<std::int64_t>("v").value_or(1);
  meta.name = reader.required<std::string>("name");
  meta.mime = reader.optional<std::string>("mime").value_or("application/octet-stream");
  meta.size = reader.required<std::int64_t>("size");
  meta.sha256 = reader.required<std::string>("sha256");
  meta.mtime = reader.optional<std::string>("mtime");
  return meta;
}

JSON FileMeta::toJSON() const {
  return JSONObjectWriter()
      .put("v", v)
      .put("name", name)
      .put("mime", mime)
      .put("size", size)
      .put("sha256", sha256)
      .putIfPresent("mtime", mtime)
      .take();
}

FolderMeta::FolderMeta(std::string_view name) : name(Text::nfc(name)) {}

FolderMeta FolderMeta::fromJSON(const JSONReader& reader) {
  FolderMeta meta;
  // Unlike a file record, which falls back to 1, a folder record must carry "v".
  meta.v = reader.required<std::int64_t>("v");
  meta.name = reader.required<std::string>("name");
  return meta;
}

JSON FolderMeta::toJSON() const { return JSONObjectWriter().put("v", v).put("name", name).take(); }

const std::string& EntryMeta::name() const {
  // The explicit return type makes the lambda yield a reference; without it the name would be
  // copied and name() would return a dangling reference.
  return std::visit([](const auto& meta) -> const std::string& { return meta.name; }, value_);
}

std::optional<FileMeta> EntryMeta::fileMeta() const {
  if (const auto* file = std::get_if<FileMeta>(&value_)) return *file;
  return std::nullopt;
}

}  // namespace tw
