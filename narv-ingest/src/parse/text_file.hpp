#pragma once
// A plain text file's data read from its start in pieces. The holes of a sparse file hold no
// text: they are passed over, never read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/files.hpp"

namespace narv::ingest::local {

class TextFile {
 public:
  // Throws ParseError::failed with the system's sentence when the file cannot be opened.
  explicit TextFile(const std::filesystem::path& path);
  // Appends up to `most` more bytes of the file's data to `out`. Gives false once the file's
  // end is reached (what was appended is its last), true when it appended `most`. Throws
  // ParseError::failed when a read fails.
  bool read(std::string& out, std::size_t most);

 private:
  platform::files::File file_;
  std::optional<platform::files::DataExtent> extent_;
  std::uint64_t at_ = 0;
  bool started_ = false;
};

// The length of the longest start of `bytes` that ends between two characters (or ill-formed
// stretches): past it may lie the first bytes of a character whose rest comes later.
std::size_t whole_characters(std::string_view bytes);

}  // namespace narv::ingest::local
