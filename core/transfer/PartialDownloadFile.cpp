/*
 * Keeps a download's plaintext on disk so that an interrupted transfer can continue from a chunk
 * boundary. `resume` brings the decryptor's digest and the write position to the same chunk,
 * `append` writes on from there, and `finish` makes the result durable. The descriptor's own
 * offset decides where data lands; `end_` follows it only to tell the kernel which range to write
 * back.
 */
#include "core/transfer/PartialDownloadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>

namespace tw {

namespace {

// Call directly after the failed system call, before anything else can change errno.
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::filesystem::path PartialDownloadFile::pathFor(const std::filesystem::path& destination,
                                                   std::string_view transferId) {
  return destination.parent_path() / (".tarnwell-" + std::string(transferId) + ".partial");
}

PartialDownloadFile::PartialDownloadFile(std::filesystem::path path, int directory)
    : path_(std::move(path)),
      directory_(directory),
      name_(directory == AT_FDCWD ? path_ : path_.filename()) {
  // Without O_TRUNC an earlier attempt's chunks survive for `resume` to count. O_NOFOLLOW makes
  // the open fail if the name itself is a symbolic link, so plaintext is not written through one.
  fd_ = ::openat(directory_, name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throwErrno("Could not open the partial download");
}

PartialDownloadFile::~PartialDownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t PartialDownloadFile::resume(ChunkDecryptor& decryptor, std::int64_t chunkSize) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throwErrno("Could not read the partial download");
  const std::int64_t existing = st.st_size;
  // With chunks of 4 bytes and a chunkCount of 3, a file of 10 bytes gives min(2, 2) = 2 and loses
  // its 2 stray bytes; a full 12 bytes gives min(3, 2) = 2 as well. `chunkSize` must be above
  // zero.
  const std::int64_t k =
      std::min(existing / chunkSize, std::max<std::int64_t>(decryptor.chunkCount() - 1, 0));

  ByteBuffer piece(static_cast<std::size_t>(std::min<std::int64_t>(chunkSize, existing)));
  for (std::int64_t i = 0; i < k; ++i) {
    std::size_t filled = 0;
    const off_t offset = static_cast<off_t>(i * chunkSize);
    while (filled < piece.size()) {
      const ssize_t n = ::pread(fd_, piece.data() + filled, piece.size() - filled,
                                offset + static_cast<off_t>(filled));
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("Could not read the partial download");
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    decryptor.absorbVerifiedPlaintext(ByteView(piece.data(), filled), 1);
  }

  const off_t keep = static_cast<off_t>(k * chunkSize);
  // The cut drops a chunk left half written by a failed `append`. The seek is needed because pread
  // does not move the offset that write uses.
  if (::ftruncate(fd_, keep) != 0) throwErrno("Could not cut the partial download");
  if (::lseek(fd_, keep, SEEK_SET) < 0) throwErrno("Could not seek in the partial download");
  end_ = keep;
  return k;
}

void PartialDownloadFile::append(ByteView plain) {
  std::size_t written = 0;
  while (written < plain.size()) {
    const ssize_t n = ::write(fd_, plain.data() + written, plain.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Could not write the partial download");
    }
    written += static_cast<std::size_t>(n);
  }
  // Write-back of this chunk starts now, while the next one is fetched, so that the fsync of
  // `finish` finds little left to write. Only a hint: a file system that cannot take it loses
  // nothing, and a write error still surfaces at that fsync.
  ::sync_file_range(fd_, static_cast<off_t>(end_), static_cast<off_t>(written),
                    SYNC_FILE_RANGE_WRITE);
  end_ += static_cast<std::int64_t>(written);
}

void PartialDownloadFile::finish() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0) throwErrno("Could not flush the partial download");
  const int fd = fd_;
  // Cleared before the close, so that the destructor cannot close the same number again, even when
  // close reports an error. After a failed fsync the descriptor is still held and the destructor
  // closes it.
  fd_ = -1;
  if (::close(fd) != 0) throwErrno("Could not close the partial download");
}

bool PartialDownloadFile::setModificationDate(Date date) const {
  // Far outside what time_t holds (or not a number): not worth a date.
  if (!(std::fabs(date.secondsSince1970) < 1e15)) return false;
  // Rounding down keeps the nanoseconds non-negative for dates before 1970: -1.25 becomes -2
  // seconds plus 750000000 ns.
  const double seconds = std::floor(date.secondsSince1970);
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec =
      std::clamp(static_cast<long>((date.secondsSince1970 - seconds) * 1e9), 0L, 999999999L);
  return ::utimensat(directory_, name_.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace tw
