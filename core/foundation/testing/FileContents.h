#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tw::testing_support {

// The bytes of a file; empty when it cannot be read. Copied through the stream buffer in blocks,
// so that a file of many megabytes reads quickly in an unoptimised build too.
inline std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace tw::testing_support
