#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

// The name this computer shows to people.
namespace Host {

// The "pretty" host name that the system's host settings keep (PRETTY_HOSTNAME in
// /etc/machine-info), else the network host name; nullopt when neither can be read.
std::optional<std::string> localizedName();

// PRETTY_HOSTNAME from the text of a machine-info file (shell-style assignments; the value may
// be quoted with ' or ", and in double quotes a backslash escapes the next character).
std::optional<std::string> prettyHostName(std::string_view machineInfo);

}  // namespace Host
}  // namespace tw::platform
