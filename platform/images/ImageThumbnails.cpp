#include "platform/images/ImageThumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

namespace tw::platform::ImageThumbnails {

namespace {

// libvips keeps process-wide state (type system, thread pool); it is started once and never
// shut down, like the process-wide libcurl state.
bool vipsReady() {
  static const bool ready = [] {
    if (VIPS_INIT("tarnwell") != 0) return false;
    // A preview that cannot be made is simply absent; libvips' warnings about damaged files
    // would only be noise in the host's output.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // Cached operations are keyed by file name: a file rewritten in place would give the old
    // picture. Previews are made once per upload, so the cache buys nothing.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    return true;
  }();
  return ready;
}

// Owns one GObject reference.
template <class T>
struct Ref {
  T* object = nullptr;
  Ref() = default;
  explicit Ref(T* o) : object(o) {}
  ~Ref() {
    if (object) g_object_unref(object);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> jpegThumbnail(const std::filesystem::path& path,
                                                       const Options& options) {
  if (options.maxPixel < 1 || options.quality < 1 || options.quality > 100) return std::nullopt;
  if (!vipsReady()) return std::nullopt;

  // One descriptor for the header check and the decode, so both see the same file. O_NONBLOCK
  // keeps a FIFO from blocking the open; anything but a regular file is refused.
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  // An empty file is no image (and libvips' reader cannot map it).
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;

  Ref<VipsSource> source(vips_source_new_from_descriptor(file.fd));
  if (!source.object) {
    vips_error_clear();
    return std::nullopt;
  }

  // The header alone: libvips opens images lazily, so nothing is decoded here.
  {
    Ref<VipsImage> header(vips_image_new_from_source(source.object, "", nullptr));
    if (!header.object) {
      vips_error_clear();
      return std::nullopt;
    }
    const std::int64_t width = vips_image_get_width(header.object);
    const std::int64_t height = vips_image_get_height(header.object);
    if (width < 1 || height < 1 || width > options.maxInputPixels / height) return std::nullopt;
  }
  if (vips_source_rewind(source.object) != 0) {
    vips_error_clear();
    return std::nullopt;
  }

  // Fits the longer side into maxPixel x maxPixel; SIZE_DOWN never enlarges; orientation is
  // applied unless told otherwise.
  VipsImage* raw = nullptr;
  if (vips_thumbnail_source(source.object, &raw, options.maxPixel, "height", options.maxPixel,
                            "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  Ref<VipsImage> thumbnail(raw);

  void* buffer = nullptr;
  size_t length = 0;
  if (vips_jpegsave_buffer(thumbnail.object, &buffer, &length, "Q", options.quality, "strip", TRUE,
                           nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::vector<std::uint8_t> jpeg(bytes, bytes + length);
  g_free(buffer);
  if (jpeg.empty()) return std::nullopt;
  return jpeg;
}

}  // namespace tw::platform::ImageThumbnails
