// tarnwell-devserver: the local test server. It speaks the REST API under /v1, serves pre-signed
// storage URLs, injects faults through /__control/, keeps its state in memory and its blobs in a
// data directory, and listens on 127.0.0.1 only.
//
//   tarnwell-devserver [--port N] [--data DIR] [--quiet] [--threads N] [--exit-with-parent]
//                      [--google-client-id ID]
//
// The first line on standard output is the port it listens on (useful with --port 0, which picks
// a free one); everything else goes to standard error. Without --data the blobs go to a fresh
// temporary directory that is removed at exit; temporary directories of servers that were killed
// are removed when the next server starts. SIGTERM and SIGINT end it cleanly with exit status 0.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "devserver/BlobStore.h"
#include "devserver/DataDirectoryLock.h"
#include "devserver/Server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTemporaryPrefix = "tarnwell-devserver-";

constexpr const char* kUsage =
    "usage: tarnwell-devserver [--port N] [--data DIR] [--quiet] [--threads N] "
    "[--exit-with-parent] [--google-client-id ID]\n";

constexpr const char* kHelp =
    "The local Tarnwell server: the REST API under /v1 and pre-signed storage URLs, on\n"
    "127.0.0.1 only. Accounts and the tree live in memory; encrypted blobs in a data directory.\n"
    "\n"
    "  --port N            listen on port N (default 8787; 0 picks a free one)\n"
    "  --data DIR          keep blobs in DIR: cleared at start, kept at exit; DIR must be empty\n"
    "                      or one this server used, and only one server may use it at a time\n"
    "                      (default: a new directory in $TMPDIR or /tmp, removed at exit)\n"
    "  --quiet             do not log each request to standard error\n"
    "  --threads N         serve on N threads (default 4)\n"
    "  --exit-with-parent  stop when the process that started it ends\n"
    "  --google-client-id ID\n"
    "                      the Google client id that the fake OpenID provider (/oauth2/auth,\n"
    "                      /oauth2/token) accepts\n"
    "  --help              print this help\n"
    "\n"
    "The first line on standard output is the port; everything else goes to standard error.\n"
    "SIGTERM or Ctrl-C stops it. Parts of an upload that a client abandoned are removed when the\n"
    "upload expires (a day after it was opened) or when the server stops.\n";

bool parseNumber(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= min && out <= max;
}

// Temporary data directories of servers that were killed before they could remove theirs: they
// carry the marker and nobody holds their lock. A directory without the marker may belong to a
// server that is starting right now.
void removeAbandonedDataDirectories(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code ignored;
    if (!path.filename().string().starts_with(kTemporaryPrefix) ||
        !fs::is_directory(fs::symlink_status(path, ignored)) ||
        !fs::exists(path / tw::devserver::BlobStore::kMarkerName, ignored)) {
      continue;
    }
    if (const auto lock = tw::devserver::DataDirectoryLock::tryAcquire(path)) {
      fs::remove_all(path, ignored);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  tw::devserver::Server::Options options;
  bool exitWithParent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--port" && hasValue && parseNumber(argv[i + 1], 0, 65535, number)) {
      options.port = static_cast<std::uint16_t>(number);
      ++i;
    } else if (arg == "--threads" && hasValue && parseNumber(argv[i + 1], 1, 64, number)) {
      options.threads = static_cast<int>(number);
      ++i;
    } else if (arg == "--data" && hasValue) {
      options.dataDir = argv[++i];
    } else if (arg == "--google-client-id" && hasValue) {
      options.googleClientId = argv[++i];
    } else if (arg == "--quiet") {
      options.logRequests = false;
    } else if (arg == "--exit-with-parent") {
      exitWithParent = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (exitWithParent) {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;  // the parent ended before the request took hold
  }
  // A client that goes away must not take the server with it.
  std::signal(SIGPIPE, SIG_IGN);

  fs::path temporary;
  if (options.dataDir.empty()) {
    const fs::path parent = fs::temp_directory_path();
    removeAbandonedDataDirectories(parent);
    std::string pattern = parent / (std::string(kTemporaryPrefix) + "XXXXXX");
    if (!mkdtemp(pattern.data())) {
      std::perror("tarnwell-devserver: cannot create a data directory");
      return 1;
    }
    temporary = options.dataDir = pattern;
  }
  int status = 0;
  try {
    tw::devserver::Server server(options);
    std::cout << server.port() << std::endl;
    std::fprintf(stderr, "tarnwell-devserver: listening on http://127.0.0.1:%u, data in %s\n",
                 static_cast<unsigned>(server.port()), options.dataDir.c_str());
    server.run();
    std::fprintf(stderr, "tarnwell-devserver: stopped\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwell-devserver: %s\n", e.what());
    status = 1;
  }
  if (!temporary.empty()) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
  }
  return status;
}
