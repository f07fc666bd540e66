#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tw::platform {

// Small JPEG previews of image files, in place of the system's image I/O framework.
//
// Linux: libvips. The image is decoded at (close to) its final size where the format allows it
// (JPEG shrink-on-load), its EXIF orientation is applied so the preview stands upright, it is
// scaled down (never up) until its longer side fits, and it is encoded as one baseline JPEG
// without metadata. Only the first image (page, frame) of the file is used; embedded previews
// are not. Images whose header announces more pixels than `maxInputPixels` are refused before
// any pixel is decoded, so a small file that unpacks to gigabytes costs nothing.
//
// libvips is set up once per process on first use (its operation cache switched off, so a file
// that changed on disk is always read again).
//
// Thread safety: stateless; may be called from any thread at the same time.
namespace ImageThumbnails {

struct Options {
  int maxPixel = 256;  // longest side of the result, in pixels (at least 1)
  int quality = 70;    // JPEG quality, 1 to 100
  std::int64_t maxInputPixels = 16384LL * 16384LL;  // width x height of the source image
};

// The JPEG bytes, or nothing when the path is not a regular file, the file is no image libvips
// can read, the image is too large, or decoding or encoding fails. Never throws, logs nothing.
std::optional<std::vector<std::uint8_t>> jpegThumbnail(const std::filesystem::path& path,
                                                       const Options& options);

}  // namespace ImageThumbnails
}  // namespace tw::platform
