#pragma once

#include "tools/tarnwell-run/Console.h"
#include "tools/tarnwell-run/Interruption.h"

namespace tw::run {

// tarnwell-run sync [--api URL] [--watch] [FOLDER]: two devices of one new account keep a
// folder each in two-way sync through the server, and the run ends once both folders hold the
// same tree (or, with --watch, at Ctrl-C or SIGTERM). `argv[0]` is "sync". Returns the exit
// status.
int syncMain(int argc, char** argv, Console& console, const Interruption& interruption);

}  // namespace tw::run
