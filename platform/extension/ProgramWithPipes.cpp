/*
 * Starts a program with its standard input and output on two new pipes and returns its pid with
 * the ends the caller keeps. The pipes are made first, then the argument and environment arrays,
 * then the child is spawned, and last the child's ends are closed on this side. A failure on the
 * way closes the pipe ends opened so far before it throws.
 */
#include "platform/extension/ProgramWithPipes.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

extern char** environ;

namespace tw::platform {

ProgramWithPipes spawnWithPipes(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& environment,
                                const std::optional<std::filesystem::path>& errorLog) {
  int toProgram[2];
  int fromProgram[2];
  if (::pipe2(toProgram, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the channel's pipes");
  }
  if (::pipe2(fromProgram, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    const int error = errno;
    ::close(toProgram[0]);
    ::close(toProgram[1]);
    throw std::system_error(error, std::generic_category(), "cannot make the channel's pipes");
  }

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    // An inherited variable that `environment` also names is left out, so the child sees one entry
    // for it: PATH=/a with {PATH: /b} gives just PATH=/b.
    if (!environment.contains(std::string(name))) variables.emplace_back(text);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // These arrays point into `words` and `variables`, which must not change from here until the
  // spawn. Both end with the null pointer that exec expects.
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // The duplicates on 0 and 1 lose close-on-exec; every other end of the pipes closes at exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toProgram[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromProgram[1], STDOUT_FILENO);
  if (errorLog) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  pid_t pid = -1;
  // The error number is the return value, not errno. The path is used as given, without a search
  // through PATH.
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child has its own copies now. If this side kept the write end of the output pipe, reading
  // the output would never reach its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toProgram[0]);
  ::close(fromProgram[1]);
  if (spawned != 0) {
    ::close(toProgram[1]);
    ::close(fromProgram[0]);
    throw std::system_error(spawned, std::generic_category(), "cannot start " + program.string());
  }
  return ProgramWithPipes{.pid = pid, .input = toProgram[1], .output = fromProgram[0]};
}

}  // namespace tw::platform
