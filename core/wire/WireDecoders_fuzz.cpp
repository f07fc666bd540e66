// Feeds arbitrary bytes to the readers of the server texts that arrive unasked or in bulk: the
// change-feed page, the error body and the push-channel message. Any exception other than the
// decoding error, any crash and any hang is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wire/Changes.h"
#include "core/wire/Envelopes.h"
#include "core/wire/SyncMessage.h"
#include "core/wire/WireCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tw::SyncMessage::parse(text);
  try {
    (void)tw::decodeWire<tw::ChangesPage>(text);
  } catch (const tw::WireDecodingError&) {
  }
  try {
    const auto envelope = tw::decodeWire<tw::ErrorEnvelope>(text);
    if (envelope.error.details) (void)envelope.error.details->toJSON();
  } catch (const tw::WireDecodingError&) {
  }
  return 0;
}
