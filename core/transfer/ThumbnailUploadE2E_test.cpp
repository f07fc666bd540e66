// Previews of uploaded images, end to end against the local test server.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/transfer/ThumbnailUpload.h"
#include "core/transfer/testing/PipelineTestSupport.h"
#include "crypto/ChunkCrypto.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Builds test pictures whose two colours tell which way up they are, and counts the thumbnail
// requests the test server logged.
class ThumbnailUploadE2ETest : public testing_support::PipelineE2E {
 protected:
  void SetUp() override {
    PipelineE2E::SetUp();
    ASSERT_EQ(VIPS_INIT("test"), 0);
  }

  // A JPEG stored as a `width` x `height` landscape whose left half is red, with the EXIF
  // orientation given.
  fs::path writeJPEG(const std::string& name, int width, int height, int orientation) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Three bytes per pixel, row by row: with width 600, pixel x = 2 of row 1 starts at (600 +
        // 2) * 3 = 1806.
        auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
        p[0] = x < width / 2 ? 230 : 10;
        p[1] = 10;
        p[2] = x < width / 2 ? 10 : 230;
      }
    }
    // The copy leaves the image independent of `pixels`. Raw memory says nothing about colour,
    // hence the sRGB mark below.
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                       3, VIPS_FORMAT_UCHAR);
    image->Type = VIPS_INTERPRETATION_sRGB;
    vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
    const fs::path path = dir_ / "files" / name;
    EXPECT_EQ(vips_image_write_to_file(image, path.c_str(), nullptr), 0);
    g_object_unref(image);
    return path;
  }

  static std::size_t thumbnailPuts() {
    std::size_t n = 0;
    for (const auto& r : requests("PUT", "/v1/files/")) n += r.path.ends_with("/thumbnail");
    return n;
  }
};

// Orientation 6 means the stored picture must be turned 90 degrees clockwise, which brings the red
// left half to the top. The 600 x 400 picture then stands 400 x 600 and shrinks to a height of 256
// and a width of about 171.
TEST_F(ThumbnailUploadE2ETest, PortraitPhotoGetsAnUprightSealedPreview) {
  const fs::path photo = writeJPEG("portrait.jpg", 600, 400, 6);
  UploadJob job = uploadJob(photo, "portrait.jpg");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "portrait.jpg");
  const RemoteFile file = attemptUpload(job, record);

  EXPECT_TRUE(index_->item(file.id)->hasThumbnail);
  const auto sealed = api_->thumbnail(file.id);
  ASSERT_TRUE(sealed.has_value());
  const Bytes jpeg = ChunkCrypto::openThumbnail(mk_.unwrapFileKey(file.wrappedFileKey), *sealed);
  VipsImage* image = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(vips_image_get_height(image), 256);
  EXPECT_LT(vips_image_get_width(image), 256);
  double* top = nullptr;
  int n = 0;
  // Row 20 of the middle column lies well inside the upper half; the bounds are loose because JPEG
  // changes the exact 230 and 10.
  ASSERT_EQ(vips_getpoint(image, &top, &n, vips_image_get_width(image) / 2, 20, nullptr), 0);
  EXPECT_GT(top[0], 150);  // red on top: the picture stands upright
  EXPECT_LT(top[2], 100);
  g_free(top);
  g_object_unref(image);
}

TEST_F(ThumbnailUploadE2ETest, OnlyImageTypesMakeARequest) {
  const fs::path photo = writeJPEG("p.jpg", 40, 30, 1);
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    std::size_t puts;
  };
  // The picture is the same JPEG each time, so only the name and the MIME type decide. The job's
  // own type wins over the name ("b.jpg" as a PDF sends nothing), and without one the name gives
  // it ("e.jpeg").
  const std::vector<Case> cases{
      {"a.pdf", std::nullopt, 0}, {"b.jpg", "application/pdf", 0}, {"c.png", "Image/PNG", 0},
      {"d.bin", "image/heic", 1}, {"e.jpeg", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadJob job = uploadJob(photo, c.name);
    job.mime = c.mime;
    TransferRecord record = newRecord(TransferRecord::Kind::upload, c.name);
    clearLog();
    attemptUpload(job, record);
    EXPECT_EQ(thumbnailPuts(), c.puts);
  }
}

TEST_F(ThumbnailUploadE2ETest, RefusedPreviewLeavesTheFlagUnsetAndTheUploadDone) {
  fault({{"action", "status"},
         {"method", "PUT"},
         {"path", "/v1/files/*/thumbnail"},
         {"status", 500}});
  UploadJob job = uploadJob(writeJPEG("q.jpg", 40, 30, 1), "q.jpg");
  TransferRecord record = newRecord(TransferRecord::Kind::upload, "q.jpg");
  clearLog();
  const RemoteFile file = attemptUpload(job, record);
  // Exactly one request: the refusal is not retried.
  EXPECT_EQ(thumbnailPuts(), 1u);
  EXPECT_FALSE(index_->item(file.id)->hasThumbnail);
  EXPECT_FALSE(api_->thumbnail(file.id).has_value());
}

// The sizes are kMaxSealedSize and one byte more; store judges the bytes by their length alone. A
// text file gets no preview when it is uploaded, so the flag seen at the end comes from store.
TEST_F(ThumbnailUploadE2ETest, SealedPreviewsOverHalfAMebibyteAreNotSent) {
  const RemoteFile file = upload("z.txt", "z");
  clearLog();
  EXPECT_FALSE(ThumbnailUpload::store(*api_, *index_, file.id, Bytes(524289, 1), {}));
  EXPECT_EQ(thumbnailPuts(), 0u);
  EXPECT_TRUE(ThumbnailUpload::store(*api_, *index_, file.id, Bytes(524288, 1), {}));
  EXPECT_EQ(thumbnailPuts(), 1u);
  EXPECT_TRUE(index_->item(file.id)->hasThumbnail);
}

}  // namespace
}  // namespace tw
