/*
 * Checks the thumbnailer from end to end with files that libvips itself writes. Each source
 * picture is red on the left and blue on the right, so a few sampled pixels of the decoded preview
 * show whether it was scaled, turned or mixed up. The fixture writes the sources into a scratch
 * directory and decodes the results; the tests compare sizes, colours and the orientation flag.
 */
#include "platform/images/ImageThumbnails.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/foundation/testing/ScratchDirectory.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// Channel values from 0 to 255.
struct Pixel {
  int r, g, b;
};

// A decoded image, for looking at what the thumbnailer wrote.
struct Decoded {
  int width = 0;
  int height = 0;
  int orientation = 0;  // 0 when the JPEG carries none
  Pixel top{}, bottom{}, left{}, right{};
};

class ImageThumbnailsTest : public ::testing::Test {
 protected:
  // The fixture calls libvips before the thumbnailer does, so it has to start the library itself;
  // starting it again later does no harm.
  void SetUp() override { ASSERT_EQ(VIPS_INIT("test"), 0); }

  // An image whose left half is red and right half blue, saved by libvips in the format of the
  // file name's extension; `orientation` (1 to 8) goes into its EXIF data.
  fs::path writeImage(const std::string& name, int width, int height, int orientation = 0) {
    std::vector<std::uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows follow each other without padding, three bytes per pixel: at width 100, pixel (2,
        // 1) starts at (1 * 100 + 2) * 3 = 306.
        auto* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
        const bool leftHalf = x < width / 2;
        p[0] = leftHalf ? 230 : 10;
        p[1] = 10;
        p[2] = leftHalf ? 10 : 230;
      }
    }
    // The copying variant gives the image its own pixels, so it does not depend on the life of the
    // vector.
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                       3, VIPS_FORMAT_UCHAR);
    EXPECT_NE(image, nullptr);
    // Raw bytes carry no colour space; this tells the savers that the three bands are red, green
    // and blue.
    image->Type = VIPS_INTERPRETATION_sRGB;
    // Only metadata changes here. The pixels stay as stored, which is what gives the thumbnailer
    // something to turn.
    if (orientation != 0) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
    const fs::path path = dir_ / name;
    EXPECT_EQ(vips_image_write_to_file(image, path.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(image);
    return path;
  }

  fs::path writeText(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A failed decode is recorded as a test failure and returns zero sizes, since a fatal assertion
  // cannot be used in a function that returns a value.
  static Decoded decode(const std::vector<std::uint8_t>& jpeg) {
    Decoded d;
    VipsImage* image = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
    EXPECT_NE(image, nullptr) << vips_error_buffer();
    if (!image) return d;
    d.width = vips_image_get_width(image);
    d.height = vips_image_get_height(image);
    int orientation = 0;
    // Asking for the type first tells a missing field apart from a stored value; reading a missing
    // one would be an error in libvips.
    if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) != 0) {
      vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation);
    }
    d.orientation = orientation;
    // libvips allocates one double per band and the caller frees the array. Three bands are read,
    // so the image must be in colour.
    auto at = [&](int x, int y) {
      double* values = nullptr;
      int n = 0;
      EXPECT_EQ(vips_getpoint(image, &values, &n, x, y, nullptr), 0);
      Pixel p{static_cast<int>(values[0]), static_cast<int>(values[1]),
              static_cast<int>(values[2])};
      g_free(values);
      return p;
    };
    // Samples lie an eighth in from each edge, away from the border itself and, across the colour
    // split, from the blur at the middle. At 256 x 128, left is (32, 64) and right is (223, 64).
    d.top = at(d.width / 2, d.height / 8);
    d.bottom = at(d.width / 2, d.height - 1 - d.height / 8);
    d.left = at(d.width / 8, d.height / 2);
    d.right = at(d.width - 1 - d.width / 8, d.height / 2);
    g_object_unref(image);
    return d;
  }

  // The sources use 230 and 10; the wide margins absorb what scaling and JPEG loss change, and no
  // pixel can pass both tests.
  static bool isRed(Pixel p) { return p.r > 150 && p.b < 100; }
  static bool isBlue(Pixel p) { return p.b > 150 && p.r < 100; }

  // Must stay above `dir_`, which is initialised from it.
  testing_support::ScratchDirectory scratch_{"tw-thumbs"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ImageThumbnailsTest, ScalesTheLongerSideDownAndNeverUp) {
  struct Case {
    std::string name;
    int width, height;
    int expectedWidth, expectedHeight;
  };
  // The longer side sets the scale: 1000 x 500 shrinks by 256 / 1000, which makes the height 128.
  // The last two already fit and must keep their size.
  const std::array cases{
      Case{"wide.jpg", 1000, 500, 256, 128},  // JPEG: shrink-on-load path
      Case{"tall.png", 300, 600, 128, 256},
      Case{"small.png", 100, 60, 100, 60},  // smaller than the box: kept as it is
      Case{"exact.webp", 256, 200, 256, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = ImageThumbnails::jpegThumbnail(writeImage(c.name, c.width, c.height), {});
    ASSERT_TRUE(jpeg.has_value());
    ASSERT_GE(jpeg->size(), 3u);
    // FF D8 is the marker that starts a JPEG, expected for PNG and WebP sources too.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    const Decoded d = decode(*jpeg);
    EXPECT_EQ(d.width, c.expectedWidth);
    EXPECT_EQ(d.height, c.expectedHeight);
    EXPECT_TRUE(isRed(d.left));
    EXPECT_TRUE(isBlue(d.right));
  }
}

TEST_F(ImageThumbnailsTest, PortraitWithOrientationSixComesOutUpright) {
  // Stored as a 600 x 400 landscape whose left half is red; orientation 6 says "rotate 90
  // degrees clockwise to show", so the picture is a portrait with red on top.
  const fs::path path = writeImage("portrait.jpg", 600, 400, 6);
  auto jpeg = ImageThumbnails::jpegThumbnail(path, {});
  ASSERT_TRUE(jpeg.has_value());
  const Decoded d = decode(*jpeg);
  EXPECT_EQ(d.height, 256);
  EXPECT_LE(d.width, 256);
  // Upright, the source is 400 x 600, so the width is 256 * 400 / 600 = 170.67; the tolerance
  // leaves the rounding to libvips.
  EXPECT_NEAR(d.width, 171, 1);
  EXPECT_TRUE(isRed(d.top));
  EXPECT_TRUE(isBlue(d.bottom));
  // The pixels are upright; no orientation flag is left to turn them again.
  EXPECT_TRUE(d.orientation == 0 || d.orientation == 1) << d.orientation;
}

TEST_F(ImageThumbnailsTest, EveryFailureGivesNothing) {
  const fs::path image = writeImage("ok.png", 40, 30);
  struct Case {
    std::string what;
    fs::path path;
    ImageThumbnails::Options options;
  };
  ImageThumbnails::Options tooLarge;
  // One pixel below the 1200 of the image. The check divides instead of multiplying: 1199 / 30 is
  // 39, and a width of 40 exceeds it.
  tooLarge.maxInputPixels = 40 * 30 - 1;
  ImageThumbnails::Options noSize;
  noSize.maxPixel = 0;
  ImageThumbnails::Options badQuality;
  badQuality.quality = 101;
  // The cases end at different stages: the missing file at the open, the directory and the empty
  // file at the file check, the two bad contents while libvips reads them, the next at the pixel
  // limit, and the last two before the file is opened.
  const std::array cases{
      Case{"missing file", dir_ / "missing.jpg", {}},
      Case{"directory", dir_, {}},
      Case{"empty file", writeText("empty.jpg", ""), {}},
      Case{"text with an image name", writeText("fake.jpg", "not an image at all"), {}},
      Case{"broken JPEG header", writeText("broken.jpg", std::string("\xFF\xD8\xFF\xE0", 4)), {}},
      Case{"more pixels than allowed", image, tooLarge},
      Case{"no size", image, noSize},
      Case{"quality out of range", image, badQuality},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ImageThumbnails::jpegThumbnail(c.path, c.options).has_value());
  }
  // The limit is inclusive: 1200 / 30 is 40, which a width of 40 does not exceed. It also proves
  // that the picture used in the failing cases is good.
  ImageThumbnails::Options justEnough;
  justEnough.maxInputPixels = 40 * 30;
  EXPECT_TRUE(ImageThumbnails::jpegThumbnail(image, justEnough).has_value());
}

// Both pictures fit the box and keep their size, so the width alone tells which one was read: 100
// for the first, 50 for the second.
TEST_F(ImageThumbnailsTest, AFileRewrittenInPlaceIsReadAgain) {
  const fs::path path = writeImage("same.png", 100, 50);
  auto first = ImageThumbnails::jpegThumbnail(path, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(decode(*first).width, 100);
  writeImage("same.png", 50, 100);
  auto second = ImageThumbnails::jpegThumbnail(path, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(decode(*second).width, 50);
}

}  // namespace
}  // namespace tw::platform
