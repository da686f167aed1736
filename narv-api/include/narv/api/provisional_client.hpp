#pragma once
// Stand-ins for the client core's records until it lands; removed at that merge.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "narv/api/options.hpp"

namespace narv::api {

struct FileUpload {
  std::filesystem::path path;
  std::string filename;
  std::string mime_type;
  std::uint64_t size = 0;
  static FileUpload make(const std::filesystem::path& path);
};

struct PiiOptions {
  std::vector<std::string> include_words;
  std::vector<std::string> exclude_words;
  bool faces = false;
  AudioMode audio = AudioMode::Bleep;
  ImageStyle image_style = ImageStyle::Solid;
  PiiGroup category_group = PiiGroup::CommonPii;
};

struct TextDocument {
  std::string filename;
  std::vector<std::string> chunks;
};

}  // namespace narv::api
