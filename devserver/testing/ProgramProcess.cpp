/*
 * Runs a program with standard output and error on two pipes and gathers each in its own string.
 * Bytes move only inside read(), which waitForOutput() and wait() call in a loop, so the collected
 * text does not grow between those calls. A positive pid_ marks a child not yet reaped, and a
 * descriptor of -1 a stream that has ended; the other methods rely on both.
 */
#include "devserver/testing/ProgramProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tw::testing {
namespace {

// Looked up before fork, because reading the user database is not async-signal-safe.
struct Identity {
  uid_t uid;
  gid_t gid;
};

Identity identityOf(const std::string& user) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // For an unknown name getpwnam_r can return 0 and leave `found` null, so both are checked. The
  // entry's strings live in `buffer`; only the numeric ids leave this function.
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    throw std::runtime_error("no user " + user);
  }
  return {found->pw_uid, found->pw_gid};
}

// "NAME=value" lines of this process's environment with the given ones set.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string line = *entry;
    const std::string name = line.substr(0, line.find('='));
    // An inherited entry with a changed name is dropped first: HOME=/root with the change {"HOME",
    // "/tmp"} leaves only HOME=/tmp. Otherwise the child would see the name twice.
    const bool replaced = std::any_of(changes.begin(), changes.end(),
                                      [&](const auto& change) { return change.first == name; });
    if (!replaced) out.push_back(line);
  }
  for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
  return out;
}

// The result points into `strings`, which must stay alive and unchanged while it is used. The null
// at the end is how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int ProgramProcess::decodeStatus(int rawStatus) {
  // Exit status 3 gives 3, and an end by SIGKILL gives -9, so the sign tells the two apart.
  if (WIFEXITED(rawStatus)) return WEXITSTATUS(rawStatus);
  if (WIFSIGNALED(rawStatus)) return -WTERMSIG(rawStatus);
  return -1;
}

ProgramProcess::ProgramProcess(const std::string& executable, const Options& options) {
  std::vector<std::string> arguments = {executable};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = environmentWith(options.environment);
  const std::vector<char*> argv = pointersTo(arguments);
  const std::vector<char*> envp = pointersTo(environment);
  // An unknown user throws here, before any pipe exists that would need closing.
  const std::optional<Identity> identity =
      options.user ? std::optional(identityOf(*options.user)) : std::nullopt;

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("program: pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("program: pipe failed");
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl would send no death signal, so the child checks and leaves
    // by itself.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The order matters: setuid comes last because it gives up the privilege that setgroups and
    // setgid need.
    if (identity && (setgroups(1, &identity->gid) != 0 || setgid(identity->gid) != 0 ||
                     setuid(identity->uid) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes would not reach end of file when the program
  // exits.
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("program: fork failed");
  }
  outFd_ = out[0];
  errFd_ = err[0];
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the wait below can block without a deadline.
    kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ProgramProcess::read(Clock::time_point until) {
  // poll skips a negative descriptor and reports no events for it, so a stream that has ended
  // needs no special case.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  // A deadline already past becomes 0, which polls without waiting; a negative value would wait
  // forever.
  const int ready = poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  if (ready <= 0) return;
  const std::pair<int*, std::string*> streams[] = {{&outFd_, &output_}, {&errFd_, &errors_}};
  for (int i = 0; i < 2; ++i) {
    // A hang-up sets revents even with no data left; the read below then returns 0 and the stream
    // is closed.
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(*streams[i].first, buffer, sizeof buffer);
    if (n > 0) {
      streams[i].second->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*streams[i].first);
      *streams[i].first = -1;
    }
  }
}

bool ProgramProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searches all the text gathered so far, so a match that came in earlier or was split between
    // two reads is found.
    if (output_.find(text) != std::string::npos || errors_.find(text) != std::string::npos) {
      return true;
    }
    // Checked after the search, so text that came just before the streams ended still counts.
    if (!streamsOpen() || Clock::now() >= deadline) return false;
    read(deadline);
  }
}

void ProgramProcess::signal(int signal) {
  // After the child is reaped pid_ is -1, and kill with -1 would signal every process this user
  // may signal.
  if (pid_ > 0) kill(pid_, signal);
}

int ProgramProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Once the child has been reaped, a further call skips this loop and returns the status kept
  // from before.
  while (pid_ > 0) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      exitStatus_ = decodeStatus(raw);
      pid_ = -1;
      break;
    }
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      pid_ = -1;
      throw std::runtime_error("program: still running after the deadline");
    }
    // Output keeps flowing meanwhile, so that a full pipe never holds the program up.
    read(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
  // What the program wrote last; a child it left behind may hold the pipes open.
  const auto drained = Clock::now() + std::chrono::seconds(5);
  while (streamsOpen() && Clock::now() < drained) read(drained);
  return exitStatus_;
}

}  // namespace tw::testing
