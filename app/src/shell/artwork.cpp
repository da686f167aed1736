/*
 * Draws the round application icon pixel by pixel, with an orange badge at the lower right when
 * busy, and returns it as PNG bytes, or an empty string if the encoding fails.
 */
#include "narv/app/shell/artwork.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <vector>

namespace narv::app::artwork {

std::string icon_png(int size, bool busy) {
  std::vector<unsigned char> rgba(std::size_t(size) * size * 4, 0);
  // Everything scales with the size: at 32 the centre is 15.5, the pale ring reaches radius 16 and
  // the inner disc 13. The badge sits at 24.96 with radius 6.4, and its white edge is one pixel
  // wide.
  double c = (size - 1) / 2.0, outer = size / 2.0, rim = size * 13.0 / 32.0;
  double badge_c = size * 0.78, badge_r = size * 0.2;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      unsigned char* p = &rgba[(std::size_t(y) * size + x) * 4];
      double d = std::hypot(x - c, y - c);
      if (d <= rim) {
        p[0] = 0x1F, p[1] = 0x6F, p[2] = 0x8B, p[3] = 0xFF;
      } else if (d <= outer) {
        p[0] = 0xE6, p[1] = 0xF4, p[2] = 0xF1, p[3] = 0xFF;
      }
      if (busy) {
        double b = std::hypot(x - badge_c, y - badge_c);
        if (b <= badge_r) p[0] = 0xF5, p[1] = 0xA6, p[2] = 0x23, p[3] = 0xFF;
        else if (b <= badge_r + size / 32.0) p[0] = 0xFF, p[1] = 0xFF, p[2] = 0xFF, p[3] = 0xFF;
      }
    }
  // The pixbuf borrows the pixels without copying them, so `rgba` must live until the unref below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr,
                                               nullptr);
  gchar* buffer = nullptr;
  gsize length = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr)) out.assign(buffer, length);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

}  // namespace narv::app::artwork
