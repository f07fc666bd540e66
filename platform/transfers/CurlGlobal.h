#pragma once

namespace tw {

// Initialises libcurl once for the whole process (it is never torn down: other threads may
// still hold handles at exit). Every user of libcurl calls it before its first curl call.
void ensureCurlGlobalInit();

}  // namespace tw
