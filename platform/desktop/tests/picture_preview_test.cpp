// The window's previews of large pictures: their size, and the addresses that ask for one.
#include "narv/desktop/picture_preview.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "narv/testing/temp_dir.hpp"

namespace narv::desktop {
namespace {

namespace fs = std::filesystem;

// A picture of that size, saved as `type` ("png" or "jpeg").
fs::path picture(const fs::path& at, int width, int height, const char* type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0xffffffff);
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, at.c_str(), type, nullptr, nullptr));
  g_object_unref(pixbuf);
  return at;
}

TEST(PicturePreview, ALargePictureComesScaledToFitAndASmallOneAsItIs) {
  testing::TempDir tmp;
  struct Case {
    int width, height;
    const char* type;
    int side;
    int preview_width, preview_height;  // 0: no preview
  };
  // clang-format off
  for (const auto& c : {Case{3000, 2000, "png", 300, 300, 200},
                        Case{2000, 3000, "jpeg", 300, 200, 300},
                        Case{300, 200, "png", 300, 0, 0},
                        Case{120, 80, "jpeg", 300, 0, 0}}) {
    // clang-format on
    SCOPED_TRACE(fmt::format("{}x{} {} in {}", c.width, c.height, c.type, c.side));
    auto file = picture(tmp.path() / fmt::format("p{}x{}.{}", c.width, c.height, c.type), c.width, c.height, c.type);
    auto png = picture_preview(file, c.side);
    ASSERT_EQ(png.has_value(), c.preview_width > 0);
    if (!png) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* shown = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(shown), c.preview_width);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), c.preview_height);
    g_object_unref(loader);
  }
  tmp.write("not-a-picture.png", "hello");
  EXPECT_EQ(picture_preview(tmp.path() / "not-a-picture.png", 300), std::nullopt);
  EXPECT_EQ(picture_preview(tmp.path() / "missing.png", 300), std::nullopt);
}

TEST(PicturePreview, AnAddressAsksForAPreviewOfASensibleSize) {
  struct Case {
    std::string_view uri;
    std::optional<int> side;
  };
  // clang-format off
  for (const auto& c : {Case{"asset://localhost/%2Fo%2Fa.png?preview=512", 512},
                        Case{"asset://localhost/%2Fo%2Fa.png?x=1&preview=64", 64},
                        Case{"asset://localhost/%2Fo%2Fa.png", std::nullopt},
                        Case{"asset://localhost/%2Fo%2Fa.png?preview=", std::nullopt},
                        Case{"asset://localhost/%2Fo%2Fa.png?preview=12x", std::nullopt},
                        Case{"asset://localhost/%2Fo%2Fa.png?preview=8", std::nullopt},
                        Case{"asset://localhost/%2Fo%2Fa.png?preview=100000", std::nullopt},
                        Case{"asset://localhost/%2Fo%2Fa.png?nopreview=512", std::nullopt}}) {
    // clang-format on
    SCOPED_TRACE(std::string(c.uri));
    EXPECT_EQ(preview_side(c.uri), c.side);
  }
}

}  // namespace
}  // namespace narv::desktop
