#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/extension/PrincipalClasses.h"
#include "platform/findersync/FinderSyncController.h"
#include "platform/findersync/FinderSyncExtension.h"
#include "platform/findersync/UrlOpener.h"

namespace tw::platform {

// What the extension main hands the principal class it makes: the controller through which it
// talks to Finder (here, the host) and the opener of its links.
struct FinderSyncServices {
  std::shared_ptr<FinderSyncController> controller;
  std::shared_ptr<UrlOpener> opener;
};

using FinderSyncClassFactory =
    std::function<std::unique_ptr<FinderSyncExtension>(const FinderSyncServices& services)>;

// The classes a Finder Sync program offers by runtime name ("TarnwellFinderSync.FinderSync"),
// as the platform runtime knows a program's classes. A program registers its own with a static
// `FinderSyncClassRegistration` in one of its sources, before `main` runs; the registry is
// read-only afterwards.
using FinderSyncClasses = PrincipalClasses<FinderSyncClassFactory>;
using FinderSyncClassRegistration = FinderSyncClasses::Registration;

// Environment variable: when "1", links the extension opens are only reported to the host, not
// handed to xdg-open (tests).
inline constexpr const char* kReportOnlyOpenerVariable = "TW_FINDERSYNC_REPORT_ONLY";

// The entry point of a Finder Sync program, in place of the platform's extension main: makes
// the principal class that the main bundle names under "NSExtensionPrincipalClass" among the
// registered classes and serves the host that started the program over `input` and `output`,
// one JSON object per line, until the input ends. Returns the exit status: 0 when the input
// ended, 1 when the bundle names no registered class or the class cannot be made (said on
// standard error). SIGTERM keeps its default action: the extension holds nothing that needs
// saving.
//
// Requests, each with an optional "id" that the answer repeats ({"id", "ok": true, ...}):
//   {"request": "beginObserving" | "endObserving" | "badge", "path": P}
//   {"request": "select", "items": [P...] or null, "targeted": P or null}
//   {"request": "menu", "kind": N}            answer: "menu": {"title", "items": [...]}
//   {"request": "action", "action": "openInWeb:"}
//   {"request": "toolbar"}                    answer: "name", "toolTip", "image"
// Events the extension sends on its own, from any of its threads:
//   {"event": "directories", "paths": [...]}
//   {"event": "badgeImage", "identifier", "label", "image"}
//   {"event": "badge", "path", "identifier"}
//   {"event": "opened", "url"}
// A line that is not JSON, an unknown request or a missing or ill-typed field gets an error
// answer ({"id", "error": {"message"}}) and the program goes on serving.
int finderSyncExtensionMain(int input, int output);

}  // namespace tw::platform
