#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Date.h"
#include "core/transfer/DownloadJob.h"

namespace tw {

// Where a finished download goes and what happens to the file already there. Moves never
// replace a file they were not meant to replace: a move aside uses renameat2(RENAME_NOREPLACE),
// and replacing the destination is one rename(2) of the finished file onto it, never a removal
// followed by a move.
//
// Thread safety: stateless; call from any thread.
namespace DownloadPlacement {

inline constexpr std::int64_t kHashBufferSize = 4194304;
// Numbered conflict names tried before a move aside gives up.
inline constexpr std::int64_t kMaxConflictNumber = 10000;

// Throws TransferPermanentFailure unless `path` is absolute and none of its components is
// empty, "." or "..", and it holds no NUL: a download never writes anywhere its caller did not
// name exactly.
void validateDestination(std::string_view path);

// Why no file named `name` can be made in the open directory `directory`, whose file system
// takes shorter names only ("File name too long: ..."); none when the name fits. A download
// with such a name can never be put in place, however often it is tried.
std::optional<std::string> nameTooLong(int directory, std::string_view name);

struct Request {
  std::filesystem::path temporary;    // the finished plaintext, in the destination's directory
  std::filesystem::path destination;  // validated
  std::optional<LocalStat> guardLocal;
  DownloadJob::Collision collision = DownloadJob::Collision::conflictCopy;
  std::string expectedSHA256;               // lower-case hex of the downloaded plaintext
  std::function<std::string()> deviceName;  // asked only when a file is moved aside
  Date now;                                 // the date in a conflict-copy name
  // The destination's directory, already open: every step then names the two files relative to
  // it. When -1 the directory is opened by its path.
  int directory = -1;
};

// Puts the temporary file in place:
// - no file at the destination: moved there without replacing one that appears meanwhile;
// - `overwrite`, or a file that still matches `guardLocal` (same size, modification times
//   less than 1 ms apart): replaced;
// - otherwise (`conflictCopy`, changed or unknown): a file with the downloaded content is
//   replaced; any other file (or directory) is first moved aside to its conflict-copy name,
//   numbered 2, 3 … while that name is taken.
// Returns the absolute path of what was moved aside. A failed move aside throws
// std::system_error; a failed rename into place throws APIError::transport("could not move file
// into place (errno N)", retryable).
std::optional<std::string> place(const Request& request);

// Plaintext in the app-group container `appGroup` stays 0600; a file placed (or about to be
// placed) at `destination` outside it gets the mode of any new file there (0666 minus the
// umask). Should that fail, `file` stays more private than asked; nothing is reported.
void giveUserModeOutsideContainer(const std::filesystem::path& file,
                                  const std::filesystem::path& destination,
                                  std::string_view appGroup);
// The same for the file `name` in the open directory `directory`.
void giveUserModeOutsideContainer(int directory, const char* name,
                                  const std::filesystem::path& destination,
                                  std::string_view appGroup);

// Puts the finished file `temporary` (in the destination's directory) at `destination`, whatever
// is there, by one rename(2): a file or link there is replaced atomically and is never removed
// first. A directory there, which no rename can replace by a file, is removed whole just before
// the rename, when the new file is complete beside it. A failure throws std::system_error and
// leaves a file at the destination as it was (and `temporary` where it is).
void replace(const std::filesystem::path& temporary, const std::filesystem::path& destination);

}  // namespace DownloadPlacement
}  // namespace tw
