#include "narv/desktop/picture_preview.hpp"

#include <png.h>

#include <algorithm>
#include <charconv>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace narv::desktop {
namespace {

// The preview's size: the picture's proportions within a square of `side`.
std::pair<int, int> fitted(int width, int height, int side) {
  const double scale = std::min(double(side) / width, double(side) / height);
  return {std::max(1, int(width * scale + 0.5)), std::max(1, int(height * scale + 0.5))};
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;
  GdkPixbuf* scaled = nullptr;
  ~PngReader() {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) std::fclose(file);
    if (scaled) g_object_unref(scaled);
  }
};

// The rows of the preview being added up: each pixel's colours weighted by their opacity (so a
// transparent pixel lends no colour), its opacity, and how many pixels of the picture it holds.
struct RowSums {
  std::vector<std::uint64_t> values;
  std::vector<std::uint64_t> counts;

  void write_out(guchar* out) {
    for (std::size_t x = 0; x < counts.size(); ++x, out += 4) {
      const std::uint64_t* value = &values[x * 4];
      for (int c = 0; c < 3; ++c) out[c] = value[3] ? guchar(value[c] / value[3]) : 0;
      out[3] = guchar(value[3] / std::max<std::uint64_t>(counts[x], 1));
    }
    std::fill(values.begin(), values.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
  }
};

// Reads the picture's rows one at a time into `reader.scaled`; false when the file is no PNG
// libpng reads, or is interlaced (its rows come in passes over the whole picture).
bool add_up_rows(PngReader& reader, RowSums& sums, std::vector<png_byte>& row, int side) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_init_io(reader.png, reader.file);
  png_read_info(reader.png, reader.info);
  if (png_get_interlace_type(reader.png, reader.info) != PNG_INTERLACE_NONE) return false;
  const png_uint_32 width = png_get_image_width(reader.png, reader.info);
  const png_uint_32 height = png_get_image_height(reader.png, reader.info);
  png_set_expand(reader.png);
  png_set_strip_16(reader.png);
  png_set_gray_to_rgb(reader.png);
  png_set_add_alpha(reader.png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(reader.png, reader.info);
  if (png_get_rowbytes(reader.png, reader.info) != std::size_t(width) * 4) return false;
  const auto [to_width, to_height] = fitted(int(width), int(height), side);
  reader.scaled = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, to_width, to_height);
  if (!reader.scaled) return false;
  guchar* pixels = gdk_pixbuf_get_pixels(reader.scaled);
  const std::size_t stride = std::size_t(gdk_pixbuf_get_rowstride(reader.scaled));
  sums.values.assign(std::size_t(to_width) * 4, 0);
  sums.counts.assign(std::size_t(to_width), 0);
  row.resize(std::size_t(width) * 4);
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(reader.png, row.data(), nullptr);
    for (png_uint_32 x = 0; x < width; ++x) {
      const png_byte* pixel = &row[std::size_t(x) * 4];
      const std::size_t to = std::size_t(x) * to_width / width;
      std::uint64_t* value = &sums.values[to * 4];
      for (int c = 0; c < 3; ++c) value[c] += std::uint64_t(pixel[c]) * pixel[3];
      value[3] += pixel[3];
      ++sums.counts[to];
    }
    const std::size_t to_row = std::size_t(y) * to_height / height;
    if (y + 1 == height || std::size_t(y + 1) * to_height / height != to_row) sums.write_out(pixels + to_row * stride);
  }
  return true;
}

// A PNG has no smaller decode of its own, and gdk-pixbuf holds the whole picture before it
// scales (over 500 MB for a 12,000 px square of a few hundred KB): its rows are read one at a
// time and averaged into the preview's pixels, so only a row and the preview are ever held.
GdkPixbuf* png_scaled_by_rows(const std::filesystem::path& path, int side) {
  PngReader reader;
  reader.file = std::fopen(path.c_str(), "rb");
  if (!reader.file) return nullptr;
  // A damaged file ends the reading quietly; the caller falls back to gdk-pixbuf's own.
  reader.png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp png, png_const_charp) { png_longjmp(png, 1); },
      [](png_structp, png_const_charp) {});
  if (!reader.png) return nullptr;
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return nullptr;
  RowSums sums;
  std::vector<png_byte> row;
  if (!add_up_rows(reader, sums, row, side)) return nullptr;
  return std::exchange(reader.scaled, nullptr);
}

bool is_png(GdkPixbufFormat* format) {
  gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
  const bool png = name && std::strcmp(name, "png") == 0;
  g_free(name);
  return png;
}

}  // namespace

std::optional<std::string> picture_preview(const std::filesystem::path& file, int side) {
  int width = 0;
  int height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
  if (!format) return std::nullopt;
  if (width <= side && height <= side) return std::nullopt;
  GError* error = nullptr;
  // Other formats scale as they decode (JPEG at an eighth, a half...) or are small for their size.
  GdkPixbuf* scaled = is_png(format) ? png_scaled_by_rows(file, side) : nullptr;
  if (!scaled) scaled = gdk_pixbuf_new_from_file_at_scale(file.c_str(), side, side, TRUE, &error);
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
