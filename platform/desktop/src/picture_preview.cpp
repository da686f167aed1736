#include "narv/desktop/picture_preview.hpp"

#include <charconv>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace narv::desktop {

std::optional<std::string> picture_preview(const std::filesystem::path& file, int side) {
  int width = 0;
  int height = 0;
  if (!gdk_pixbuf_get_file_info(file.c_str(), &width, &height)) return std::nullopt;
  if (width <= side && height <= side) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* scaled = gdk_pixbuf_new_from_file_at_scale(file.c_str(), side, side, TRUE, &error);
  if (!scaled) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(scaled, &buffer, &size, "png", &error, nullptr);
  g_object_unref(scaled);
  if (!saved) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

std::optional<int> preview_side(std::string_view uri) {
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(query + 1);
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    if (pair.starts_with("preview=")) {
      const std::string_view digits = pair.substr(8);
      int side = 0;
      auto [at, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), side);
      if (failed == std::errc() && at == digits.data() + digits.size() && side >= 16 && side <= 4096) return side;
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return std::nullopt;
}

}  // namespace narv::desktop
