#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

// An extension program started by its host: its standard input and output are pipes whose other
// ends the host holds.
struct ProgramWithPipes {
  pid_t pid = -1;
  int input = -1;   // the host writes the program's standard input here
  int output = -1;  // the host reads the program's standard output here
};

// Starts `program` with `arguments` after its own path, its standard input and output on new
// pipes, the caller's environment with `environment` set over it, and its standard error appended
// to `errorLog` (created 0600) when given, else the caller's. posix_spawn, never a fork of a
// threaded process; every other descriptor of the pipes closes at exec. Throws std::system_error
// when the pipes cannot be made or the program cannot be started, leaving nothing open.
ProgramWithPipes spawnWithPipes(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& environment,
                                const std::optional<std::filesystem::path>& errorLog = {});

}  // namespace tw::platform
