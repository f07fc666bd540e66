/*
 * Starts the server with a pipe as its standard output and holds the constructor until the first
 * full line has arrived, which becomes the port. Whatever allocates memory is done before fork, so
 * the child only makes system calls on ready data. A positive pid_ means a child not yet reaped:
 * stop() requires it, the destructor checks it, and both a failed start and stop() set it back to
 * -1. Both paths reap through waitForExit().
 */
#include "devserver/testing/DevServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "devserver/testing/ProgramProcess.h"

namespace tw::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child to exit until `deadline`; true when it has, with its decoded status.
bool waitForExit(pid_t pid, Clock::time_point deadline, int& status) {
  // waitpid has no timeout of its own, so this asks without blocking every 5 ms. The child is
  // checked before the clock, so a deadline already past still gets one look.
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      status = ProgramProcess::decodeStatus(raw);
      return true;
    }
    // An error such as ECHILD means there is no child left to wait for, so it counts as an exit
    // with status -1 instead of looping until the deadline.
    if (done < 0 && errno != EINTR) {
      status = -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string DevServerProcess::executable() { return TW_DEVSERVER_PATH; }

DevServerProcess::DevServerProcess() : DevServerProcess(Options{}) {}

DevServerProcess::DevServerProcess(const Options& options) {
  std::vector<std::string> arguments = {executable(), "--port", "0", "--quiet"};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of `arguments`, which must not change or go away before
  // execv.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const rlim_t fileSizeLimit = options.fileSizeLimit.value_or(RLIM_INFINITY);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;

  int pipeEnds[2];
  // Both ends close at exec, but the copy that dup2 puts on standard output does not inherit the
  // flag and stays open in the server.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("devserver: pipe failed");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    throw std::runtime_error("devserver: fork failed");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took hold, no death signal would come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    dup2(pipeEnds[1], STDOUT_FILENO);
    if (fileSizeLimit != RLIM_INFINITY) {
      // A write past the limit fails with EFBIG, as on a full disk, instead of raising SIGXFSZ.
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      // An ignored signal stays ignored across exec, so this setting reaches the server.
      sigaction(SIGXFSZ, &ignore, nullptr);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While this process held a write end, a server that exited early would never show up as end of
  // file.
  close(pipeEnds[1]);
  output_ = pipeEnds[0];

  std::string line;
  const auto deadline = Clock::now() + options.startTimeout;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{output_, POLLIN, 0};
    // With no time left, poll is skipped and 0 stands for a timeout, the same as poll's own
    // result.
    const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
    if (polled < 0 && errno == EINTR) continue;
    char buffer[64];
    const ssize_t n = polled > 0 ? read(output_, buffer, sizeof buffer) : 0;
    // A constructor that throws gets no destructor call, so the child must be killed and reaped
    // and the pipe closed here.
    if (n <= 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitForExit(pid_, Clock::now() + std::chrono::seconds(10), status);
      close(output_);
      pid_ = -1;
      throw std::runtime_error("devserver: did not start (" +
                               std::string(polled == 0 ? "timed out" : "exited") + ")");
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(0, line.find('\n'))));
}

DevServerProcess::~DevServerProcess() {
  if (!running()) return;
  try {
    stop();
  } catch (const std::exception&) {
    // stop() already killed it.
  }
}

std::string DevServerProcess::baseUrl() const {
  return "http://" + host() + ":" + std::to_string(port_);
}

int DevServerProcess::stop(std::chrono::milliseconds timeout) {
  if (!running()) throw std::logic_error("devserver: not running");
  kill(pid_, SIGTERM);
  int status = 0;
  const bool exited = waitForExit(pid_, Clock::now() + timeout, status);
  if (!exited) {
    kill(pid_, SIGKILL);
    waitForExit(pid_, Clock::now() + std::chrono::seconds(10), status);
  }
  // The fields are reset before the throw below, so the destructor cannot signal a process id that
  // the system may have reused.
  close(output_);
  output_ = -1;
  pid_ = -1;
  if (!exited) throw std::runtime_error("devserver: did not stop after SIGTERM");
  return status;
}

}  // namespace tw::testing
