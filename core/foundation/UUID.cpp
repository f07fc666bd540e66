/*
 * Builds random UUID text from 16 kernel random bytes and checks the shape of UUID text, without
 * looking at version or variant digits.
 */
#include "core/foundation/UUID.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "core/foundation/Bytes.h"
#include "core/foundation/Encoding.h"

namespace tw {

std::string randomUUIDString() {
  Bytes bytes(16);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("The system random source failed.");
    }
    filled += static_cast<std::size_t>(got);
  }
  // Keeps the low four bits: 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text = Hex::encode(bytes);
  // Positions refer to the final text and must ascend, since each one counts the hyphens inserted
  // before it.
  for (const std::size_t at : {8, 13, 18, 23}) text.insert(at, 1, '-');
  return text;
}

bool isUUIDString(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace tw
