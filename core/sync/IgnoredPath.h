#pragma once

#include <string_view>

namespace tw {

// Whether a path relative to a sync root is never synced: one of its "/"-separated components
// is an ignored name (Naming::isIgnored). Empty components (a leading, trailing or doubled "/")
// are skipped; the empty path is not ignored. Pure; call from any thread.
bool isIgnoredPath(std::string_view relativePath);

}  // namespace tw
