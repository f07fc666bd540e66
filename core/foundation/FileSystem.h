#pragma once

#include <filesystem>
#include <system_error>

namespace tw {

// Creates `directory` and any missing parents, each with exactly `mode` whatever the process's
// umask (0700 by default: the app-group container and the programs' work directories hold
// plaintext and keys). Existing directories are left as they are.
std::error_code createDirectories(const std::filesystem::path& directory, unsigned mode = 0700);

// The process's file mode creation mask, read without changing it (a set-and-restore would race
// with other threads creating files); 022 when the kernel does not report it.
unsigned currentUmask();

// The mode of a new file in a place the user chose: 0666 minus the umask, as any program
// creating a file there would give it.
unsigned userFileMode();

}  // namespace tw
