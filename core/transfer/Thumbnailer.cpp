/*
 * Decides by the MIME type alone which files get a preview, and hands the making of it, with this
 * module's quality and size limits, to the platform's image code.
 */
#include "core/transfer/Thumbnailer.h"

#include "platform/images/ImageThumbnails.h"

namespace tw::Thumbnailer {

bool canThumbnail(const std::optional<std::string>& mime) {
  return mime && mime->starts_with(kImageMimePrefix);
}

std::optional<Bytes> jpegThumbnail(const std::filesystem::path& file, int maxPixel) {
  platform::ImageThumbnails::Options options;
  options.maxPixel = maxPixel;
  options.quality = kJPEGQuality;
  options.maxInputPixels = kMaxSourcePixels;
  return platform::ImageThumbnails::jpegThumbnail(file, options);
}

}  // namespace tw::Thumbnailer
