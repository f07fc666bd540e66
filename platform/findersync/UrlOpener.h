#pragma once

#include <atomic>
#include <string>

#include "platform/launcher/Launcher.h"

namespace tw::platform {

// Hands a URL to whatever the desktop registered for its scheme, as the platform workspace's
// open-URL call does. Opening reports nothing: the caller cannot tell whether, or by whom, the
// URL was taken.
//
// Thread safety: implementations may be called from any thread.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

// Opens URLs with `xdg-open` (or another program of that contract), started through a launcher
// with the URL as its single argument. Only text that parses as a URL with a scheme is handed
// on, so nothing can reach the program as an option. When the program is missing the first
// attempt logs it; later ones are dropped quietly.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::string program = "xdg-open");

  void open(const std::string& url) override;

 private:
  const std::string program_;  // constant after construction
  Launcher launcher_;
  std::atomic<bool> reportedMissing_ = false;
};

}  // namespace tw::platform
