/*
 * Checks, one MIME type at a time, that only the lower-case prefix "image/" at the very start lets
 * a file have a preview.
 */
#include "core/transfer/Thumbnailer.h"

#include <gtest/gtest.h>

#include <array>

namespace tw {
namespace {

TEST(ThumbnailerTest, OnlyImageTypesGetAPreview) {
  struct Case {
    std::optional<std::string> mime;
    bool expected;
  };
  // The bare "image/" passes, since nothing after the prefix is looked at.
  const std::array cases{
      Case{"image/heic", true}, Case{"image/jpeg", true},       Case{"image/", true},
      Case{"Image/PNG", false}, Case{"application/pdf", false}, Case{"text/image/png", false},
      Case{"", false},          Case{std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Thumbnailer::canThumbnail(c.mime), c.expected) << c.mime.value_or("(none)");
  }
}

}  // namespace
}  // namespace tw
