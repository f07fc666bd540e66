#pragma once

#include <cstdint>
#include <string>

// Byte counts as the plan texts show them, in decimal units (1 KB = 1000 bytes):
//  - 0 is "0 KB"; other values below 1000 are "1 byte" or "N bytes";
//  - from 1000 on, the largest of KB, MB, GB, TB, PB and EB in which the value is at least 1,
//    with no fraction digit in KB, one in MB and two from GB on, rounded half to even; trailing
//    fraction zeros and a bare point are dropped, and a value that rounds to 1000 of its unit is
//    written in the next one (999,999 bytes is "1 MB");
//  - a negative value is its magnitude after "-".
// The texts do not depend on the locale.
//
// Pure functions; may be called from any thread.
namespace tw::ByteFormat {

// The memory count style.
std::string string(std::int64_t bytes);

// The file count style, which is decimal too: the same texts as `string`.
std::string file(std::int64_t bytes);

}  // namespace tw::ByteFormat
