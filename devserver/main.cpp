// tarnwell-devserver: the local test server. It speaks the REST API under /v1, serves pre-signed
// storage URLs, injects faults through /__control/, keeps its state in memory and its blobs in a
// data directory, and listens on 127.0.0.1 only.
//
//   tarnwell-devserver [--port N] [--data DIR] [--quiet] [--threads N]
//
// The first line on standard output is the port it listens on (useful with --port 0, which picks
// a free one). Without --data the blobs go to a fresh temporary directory that is removed at exit.
// SIGTERM and SIGINT end it cleanly with exit status 0.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "devserver/Server.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: tarnwell-devserver [--port N] [--data DIR] [--quiet] [--threads N]\n");
}

bool parseNumber(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= min && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  tw::devserver::Server::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long number = 0;
    if (arg == "--port" && hasValue && parseNumber(argv[i + 1], 0, 65535, number)) {
      options.port = static_cast<std::uint16_t>(number);
      ++i;
    } else if (arg == "--threads" && hasValue && parseNumber(argv[i + 1], 1, 64, number)) {
      options.threads = static_cast<int>(number);
      ++i;
    } else if (arg == "--data" && hasValue) {
      options.dataDir = argv[++i];
    } else if (arg == "--quiet") {
      options.logRequests = false;
    } else {
      usage();
      return 2;
    }
  }
  // A client that goes away must not take the server with it.
  std::signal(SIGPIPE, SIG_IGN);

  std::filesystem::path temporary;
  if (options.dataDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-devserver-XXXXXX");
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
    std::filesystem::remove_all(temporary, ignored);
  }
  return status;
}
