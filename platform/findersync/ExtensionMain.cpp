#include <unistd.h>

#include "platform/findersync/FinderSyncExtensionMain.h"

// The program's entry point, linked into every Finder Sync program: the program itself only
// registers its classes.
int main() { return tw::platform::finderSyncExtensionMain(STDIN_FILENO, STDOUT_FILENO); }
