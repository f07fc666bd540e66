/*
 * Finds the display name of the machine: the pretty name parsed from the machine-info text if
 * there is one that is not empty, else the network host name.
 */
#include "platform/host/Host.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tw::platform::Host {

std::optional<std::string> prettyHostName(std::string_view machineInfo) {
  constexpr std::string_view key = "PRETTY_HOSTNAME=";
  std::optional<std::string> found;
  std::size_t start = 0;
  // `<=` lets a text ending in a newline yield one last empty line; after the last line `start` is
  // size + 1, which ends the loop.
  while (start <= machineInfo.size()) {
    auto end = machineInfo.find('\n', start);
    if (end == std::string_view::npos) end = machineInfo.size();
    auto line = machineInfo.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    std::string value;
    if (!line.empty() && line.front() == '\'') {
      const auto close = line.find('\'', 1);
      // For 'Ann Desk' the closing quote is at 9, so 8 characters are taken from 1; without a
      // closing quote the rest of the line is.
      value = std::string(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
    } else if (!line.empty() && line.front() == '"') {
      for (std::size_t i = 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value.push_back(line[i]);
      }
    } else {
      value = std::string(line);
    }
    found = std::move(value);  // the last assignment wins, as in a shell
  }
  return found;
}

std::optional<std::string> localizedName() {
  std::ifstream file("/etc/machine-info");
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    if (auto pretty = prettyHostName(text.str()); pretty && !pretty->empty()) return pretty;
  }
  // The last byte stays zero, so the name is terminated even if the call fills all it was offered.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace tw::platform::Host
