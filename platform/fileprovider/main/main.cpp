#include "platform/fileprovider/FileProviderExtensionMain.h"

// The entry point of a File Provider extension program, which has none of its own.
int main(int argc, char** argv) { return tw::platform::FileProviderExtensionMain::run(argc, argv); }
