#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tw {

// Creates `directory` and any missing parents, each with exactly `mode` whatever the process's
// umask (0700 by default: the app-group container and the programs' work directories hold
// plaintext and keys). Existing directories are left as they are.
std::error_code createDirectories(const std::filesystem::path& directory, unsigned mode = 0700);

// Replaces `file` with `contents` atomically: they are written to a new temporary file beside
// it (with exactly `mode`, whatever the umask), flushed to disk and renamed over `file`, so that
// a reader, in this process or another, sees the old file or the new one whole. On failure
// `file` is left as it was and the temporary file is removed. The directory must exist.
std::error_code replaceFile(const std::filesystem::path& file, std::string_view contents,
                            unsigned mode = 0600);

// The process's file mode creation mask, read without changing it (a set-and-restore would race
// with other threads creating files); 022 when the kernel does not report it.
unsigned currentUmask();

// The mode of a new file in a place the user chose: 0666 minus the umask, as any program
// creating a file there would give it.
unsigned userFileMode();

}  // namespace tw
