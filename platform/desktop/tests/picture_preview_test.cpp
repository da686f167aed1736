// The window's previews of large pictures: their size, and the addresses that ask for one.
#include "narv/desktop/picture_preview.hpp"

#include <png.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "narv/testing/self_process.hpp"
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

// A PNG of RGBA rows written one at a time, so that a large one costs the test no more than a row.
void write_png(const fs::path& at, int width, int height, const std::function<void(int y, png_byte* row)>& fill) {
  std::FILE* file = std::fopen(at.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(std::size_t(width) * 4);
  for (int y = 0; y < height; ++y) {
    fill(y, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

GdkPixbuf* decoded(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  EXPECT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
  EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* pixbuf = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
  g_object_unref(loader);
  return pixbuf;
}

// A picture's halves and opacity come through its preview: red on the left, a transparent right
// half whose colour must not bleed into the pixels they share, and a blue bottom row.
TEST(PicturePreview, APngPreviewAveragesItsRowsIntoThePreviewsPixels) {
  testing::TempDir tmp;
  const auto file = tmp.path() / "halves.png";
  write_png(file, 1000, 400, [](int y, png_byte* row) {
    for (int x = 0; x < 1000; ++x) {
      png_byte* p = row + x * 4;
      const bool blue = y >= 300, left = x < 500;
      p[0] = blue ? 0 : left ? 255 : 0;
      p[1] = left || blue ? 0 : 255;
      p[2] = blue ? 255 : 0;
      p[3] = left || blue ? 255 : 0;
    }
  });
  auto png = picture_preview(file, 100);
  ASSERT_TRUE(png);
  GdkPixbuf* shown = decoded(*png);
  ASSERT_EQ(gdk_pixbuf_get_width(shown), 100);
  ASSERT_EQ(gdk_pixbuf_get_height(shown), 40);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown));
  const guchar* pixels = gdk_pixbuf_get_pixels(shown);
  const int stride = gdk_pixbuf_get_rowstride(shown);
  auto at = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(10, 5), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(90, 5)[3], 0);
  EXPECT_EQ(at(10, 35), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(at(90, 35), (std::vector<int>{0, 0, 255, 255}));
  g_object_unref(shown);
}

constexpr const char* kLargePngVariable = "NARV_TEST_LARGE_PNG";

std::size_t data_size_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Run only as a child of the test below: the preview with little more room for data than it has.
TEST(PicturePreviewChild, PreviewsALargePngWithLittleRoom) {
  const char* file = std::getenv(kLargePngVariable);
  if (!file) GTEST_SKIP() << "only run as the large picture's child";
  gdk_pixbuf_get_formats();  // the loaders' own set-up is not the preview's
  const rlim_t room = data_size_now() + (64u << 20);
  const rlimit limit{room, room};
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &limit), 0);
  auto png = picture_preview(file, 512);
  ASSERT_TRUE(png);
}

// A 9,000 px square PNG of a few hundred KB is previewed holding a row and the preview, not the
// 300 MB of the whole picture.
TEST(PicturePreview, ALargePngIsPreviewedWithoutHoldingTheWholePicture) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own maps of memory leave no room to count";
#endif
  testing::TempDir tmp;
  const auto file = tmp.path() / "large.png";
  write_png(file, 9000, 9000, [](int y, png_byte* row) {
    for (int x = 0; x < 9000; ++x) {
      row[x * 4] = png_byte(x / 100), row[x * 4 + 1] = png_byte(y / 100), row[x * 4 + 2] = 90, row[x * 4 + 3] = 255;
    }
  });
  const pid_t child = narv::testing::spawn_self("PicturePreviewChild.*", {},
                                                {std::string(kLargePngVariable) + "=" + file.string()});
  EXPECT_EQ(narv::testing::wait_for_exit(child), 0);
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
