/*
 * Keeps blobs, upload parts and thumbnails as plain files, with the directory layout as the sole
 * index. New bytes are first written under the staging area and then renamed into their final
 * place, so a reader does not meet a half-written file there. Upload parts gather in a directory
 * per upload, which becomes the blob's directory when it is committed. Reads go the other way: a
 * body object remembers a range and opens the numbered part files when its bytes are requested.
 */
#include "devserver/BlobStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "devserver/Crypto.h"

namespace tw::devserver {
namespace fs = std::filesystem;
namespace {

// The directories that clear() wipes and recreates. The marker file lies beside them, so it
// survives.
constexpr const char* kAreas[] = {"blobs", "uploads", "thumbnails", "staging"};

// A write that fails (a full disk) removes what it wrote, so that the disk does not stay full.
void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a disk that fills up at the last moment shows in the stream
  // state tested next.
  out.close();
  if (!out) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Up to `count` bytes of the file from `offset`; fewer when it ends sooner or cannot be read.
std::int64_t readAt(const fs::path& path, std::int64_t offset, char* into, std::int64_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::int64_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, into + got, static_cast<std::size_t>(count - got),
                              static_cast<off_t>(offset + got));
    // A signal that interrupts the read is neither an end of file nor an error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  return got;
}

// A range of a blob, read on demand. It holds a path rather than open files, so a blob removed
// before the read makes read() throw.
class PartsBody : public BodySource {
 public:
  PartsBody(fs::path dir, std::int64_t offset, std::int64_t length)
      : dir_(std::move(dir)), offset_(offset), length_(length) {}

  std::int64_t size() const override { return length_; }

  // Straight from the part files into the answer's buffer: one positioned read per part the
  // range touches (a chunk's range touches one).
  std::string read(std::int64_t offset, std::int64_t length) const override {
    std::string out(static_cast<std::size_t>(length), '\0');
    std::int64_t done = 0;
    while (done < length) {
      // Example with parts of 10485776 bytes: 20 bytes from position 10485770 take 6 bytes from
      // part 1 at 10485770, then 14 bytes from part 2 at 0. This arithmetic needs every part but
      // the last to be exactly kPartSize long.
      const std::int64_t position = offset_ + offset + done;
      const std::int64_t within = position % BlobStore::kPartSize;
      const std::int64_t count = std::min(length - done, BlobStore::kPartSize - within);
      // Part files are numbered from 1, hence the + 1.
      const fs::path part = dir_ / std::to_string(position / BlobStore::kPartSize + 1);
      // readAt also returns a short count for a missing file, so that case ends here too instead
      // of sending zero bytes as data.
      if (readAt(part, within, out.data() + done, count) != count) {
        throw std::runtime_error("blob shorter than recorded");
      }
      done += count;
    }
    return out;
  }

 private:
  const fs::path dir_;
  const std::int64_t offset_;
  const std::int64_t length_;
};

}  // namespace

BlobStore::BlobStore(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_);
  const bool marked = fs::exists(root_ / kMarkerName);
  // Checked before anything is deleted, so a mistaken path to someone's own directory loses
  // nothing.
  if (!marked && !fs::is_empty(root_)) {
    throw std::runtime_error(root_.string() +
                             " is not empty and was not used by this server; refusing to use it");
  }
  // The marker is written before the areas are created; if the process stops in between, the next
  // start still recognises the directory.
  if (!marked) writeFile(root_ / kMarkerName, "");
  clear();
}

void BlobStore::clear() const {
  for (const char* area : kAreas) {
    fs::remove_all(root_ / area);
    fs::create_directories(root_ / area);
  }
}

// A fresh id as the name keeps concurrent writers apart. Staging lies under the same root as the
// final places because a rename cannot cross file systems.
fs::path BlobStore::stage(std::string_view bytes) const {
  const fs::path path = root_ / "staging" / crypto::newId();
  writeFile(path, bytes);
  return path;
}

// Errors are ignored, so discarding a file that has already been placed does no harm.
void BlobStore::discard(const fs::path& staged) const noexcept {
  std::error_code ignored;
  fs::remove(staged, ignored);
}

// Sending the same part number again replaces the earlier file, as rename overwrites it. Numbers
// must start at 1 to match what PartsBody opens.
void BlobStore::placePart(const fs::path& staged, const std::string& uploadId,
                          std::int64_t partNumber) const {
  const fs::path dir = root_ / "uploads" / uploadId;
  fs::create_directories(dir);
  fs::rename(staged, dir / std::to_string(partNumber));
}

void BlobStore::removeUpload(const std::string& uploadId) const noexcept {
  std::error_code ignored;
  fs::remove_all(root_ / "uploads" / uploadId, ignored);
}

fs::path BlobStore::blobDir(const std::string& accountId, const std::string& blobId) const {
  return root_ / "blobs" / accountId / blobId;
}

// One directory rename moves all parts together, so the blob appears whole. At least one part must
// have been placed, or there is no upload directory to rename and this throws.
void BlobStore::commitUpload(const std::string& uploadId, const std::string& accountId,
                             const std::string& blobId) const {
  const fs::path target = blobDir(accountId, blobId);
  if (fs::exists(target)) {
    removeUpload(uploadId);
    return;
  }
  // Only the parent is created; the target itself comes into being through the rename.
  fs::create_directories(target.parent_path());
  fs::rename(root_ / "uploads" / uploadId, target);
}

// Builds the whole part directory in staging before renaming it. Unlike commitUpload, it does not
// tolerate an existing blob: renaming onto a non-empty directory fails, and the staged copy is
// removed before the error goes on.
void BlobStore::storeBlob(const std::string& accountId, const std::string& blobId,
                          std::string_view bytes) const {
  const fs::path staging = root_ / "staging" / crypto::newId();
  try {
    fs::create_directories(staging);
    std::size_t offset = 0;
    std::int64_t part = 1;
    // The body runs at least once, so empty input still gets an empty part 1. With 10485777 bytes
    // it writes a part of 10485776 and a second of 1 byte.
    do {
      const std::size_t count = std::min<std::size_t>(kPartSize, bytes.size() - offset);
      writeFile(staging / std::to_string(part++), bytes.substr(offset, count));
      offset += count;
    } while (offset < bytes.size());
    const fs::path target = blobDir(accountId, blobId);
    fs::create_directories(target.parent_path());
    fs::rename(staging, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
}

// Neither the blob's existence nor the range is checked here; a range past the end surfaces when
// the body is read.
std::shared_ptr<const BodySource> BlobStore::blobRange(const std::string& accountId,
                                                       const std::string& blobId,
                                                       std::int64_t offset,
                                                       std::int64_t length) const {
  return std::make_shared<PartsBody>(blobDir(accountId, blobId), offset, length);
}

void BlobStore::removeBlob(const std::string& accountId, const std::string& blobId) const noexcept {
  std::error_code ignored;
  fs::remove_all(blobDir(accountId, blobId), ignored);
}

// A file has one thumbnail at most: a newer one replaces the old by rename.
void BlobStore::placeThumbnail(const fs::path& staged, const std::string& accountId,
                               const std::string& fileId) const {
  const fs::path dir = root_ / "thumbnails" / accountId;
  fs::create_directories(dir);
  fs::rename(staged, dir / fileId);
}

// An absent or unreadable file gives nullopt, while an empty file gives an empty string.
std::optional<std::string> BlobStore::thumbnail(const std::string& accountId,
                                                const std::string& fileId) const {
  std::ifstream in(root_ / "thumbnails" / accountId / fileId, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BlobStore::removeThumbnail(const std::string& accountId,
                                const std::string& fileId) const noexcept {
  std::error_code ignored;
  fs::remove(root_ / "thumbnails" / accountId / fileId, ignored);
}

// Uploads are filed by upload id alone, so the account's open ones are not reached here and need
// removeUpload.
void BlobStore::removeAccount(const std::string& accountId) const noexcept {
  std::error_code ignored;
  fs::remove_all(root_ / "blobs" / accountId, ignored);
  fs::remove_all(root_ / "thumbnails" / accountId, ignored);
}

}  // namespace tw::devserver
