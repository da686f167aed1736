/*
 * Judges files by the extension of their name alone, without opening them, and derives from it
 * what can be done with a file and how large it may be. The kind checks all go through one
 * lower-cased extension lookup, and the wider kinds are built from the narrower ones, so an
 * extension added to a basic list also reaches those. The remaining helpers write sizes and
 * redacted names for display and split a list of files into groups within limits.
 */
#include "narv/core/file_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

#include "narv/platform/utf8.hpp"

namespace narv::core::file_kinds {
namespace {

// The lists must be in lower case and without the dot, because ext returns that form. A file
// without an extension gives an empty string, which matches none of the lists.
bool among(const std::filesystem::path& path, std::initializer_list<std::string_view> exts) {
  auto e = ext(path);
  return std::find(exts.begin(), exts.end(), e) != exts.end();
}

}  // namespace

std::string ext(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".profile" gives "", while "a.tar.GZ"
  // gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return platform::utf8::lower(std::string_view(name).substr(dot + 1));
}

bool is_document(const std::filesystem::path& p) {
  return among(p, {"md", "docx", "pptx", "html", "htm", "pdf", "csv", "txt"});
}
bool is_picture(const std::filesystem::path& p) {
  return among(p, {"png", "jpg", "jpeg", "tif", "tiff", "bmp", "webp"});
}
bool is_video(const std::filesystem::path& p) { return among(p, {"mp4", "mov", "mkv", "webm"}); }
bool is_audio(const std::filesystem::path& p) { return among(p, {"mp3", "wav", "m4a", "aac", "ogg", "opus", "flac"}); }
bool is_media(const std::filesystem::path& p) { return is_video(p) || is_audio(p); }
bool is_extractable(const std::filesystem::path& p) { return is_document(p) || is_picture(p) || is_media(p); }
// Narrower than is_extractable: md, html, htm, csv and txt can be extracted but not redacted.
bool is_redactable(const std::filesystem::path& p) {
  return among(p, {"docx", "pptx", "pdf"}) || is_picture(p) || is_media(p);
}

// A job's limit applies whatever the extension is; the kind of file counts only without a job.
std::uint64_t max_bytes(const std::filesystem::path& path, bool via_job) {
  if (via_job) return kVideoJobLimit;
  return is_media(path) ? kMediaLimit : kFileLimit;
}

// Units are steps of 1000, not 1024: 1250000 becomes 1250, then 1.25, and is rounded to 1.3 MB.
// Sizes beyond the last unit stay in GB.
std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  double rounded = std::round(value * 10.0) / 10.0;  // half away from zero
  return fmt::format("{} {}", rounded, kUnits[unit]);
}

// The mark goes before the last dot, so "a.b.pdf" becomes "a.b_redacted.pdf". A name with no dot
// or only a leading one gets it at the end.
std::string redacted_filename(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + "_redacted";
  return fmt::format("{}_redacted{}", name.substr(0, dot), name.substr(dot));
}

// Keeps the order of the ids and fills one group after the other, without going back to fill gaps.
// An id with no known size counts as 0 bytes but still counts towards max_count, and an empty list
// gives no groups.
std::vector<std::vector<platform::Uuid>> groups(const std::vector<platform::Uuid>& ids,
                                                const std::map<platform::Uuid, std::uint64_t>& sizes,
                                                std::size_t max_count, std::uint64_t max_total) {
  std::vector<std::vector<platform::Uuid>> out;
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    auto found = sizes.find(id);
    std::uint64_t size = found == sizes.end() ? 0 : found->second;
    // Testing size > max_total first keeps the unsigned subtraction from wrapping around. With a
    // limit of 10, sizes 6, 4 and 1 give the groups 6+4 and 1. A file over the limit gets a group
    // of its own, as the total then exceeds the limit for whatever follows.
    bool full = !out.empty() && (out.back().size() >= max_count || size > max_total || total > max_total - size);
    if (out.empty() || full) {
      out.emplace_back();
      total = 0;
    }
    out.back().push_back(id);
    total += size;
  }
  return out;
}

}  // namespace narv::core::file_kinds
