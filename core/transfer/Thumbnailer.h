#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/Bytes.h"

namespace tw {

// Previews of uploaded images: which files get one, and the JPEG itself. The upload pipeline
// seals the JPEG under the file's key and stores it next to the file record.
//
// Thread safety: stateless; call from any thread.
namespace Thumbnailer {

inline constexpr std::string_view kImageMimePrefix = "image/";
inline constexpr int kMaxPixel = 256;
inline constexpr int kJPEGQuality = 70;  // of 100
// Images announcing more pixels than this are not decoded at all (a few bytes of PNG can
// claim gigapixels). Larger than any camera's picture.
inline constexpr std::int64_t kMaxSourcePixels = 16384LL * 16384LL;

// Whether a file of this MIME type gets a preview: it begins with "image/" (case-sensitive).
bool canThumbnail(const std::optional<std::string>& mime);

// A JPEG of the file's first image, upright, scaled down (never up) so that its longer side is
// at most `maxPixel`, at quality 70; nothing when any step fails. Throws nothing, logs nothing.
std::optional<Bytes> jpegThumbnail(const std::filesystem::path& file, int maxPixel);

}  // namespace Thumbnailer
}  // namespace tw
