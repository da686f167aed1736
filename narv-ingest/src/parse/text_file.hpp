#pragma once
// A plain text file's data read from its start in pieces. The holes of a sparse file hold no
// text: they are passed over, never read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/files.hpp"

struct UConverter;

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

// The encoding a text file's byte-order mark names, UTF-16 or UTF-32 in either byte order, whose
// text is turned into UTF-8 a piece at a time. A file without such a mark is read as UTF-8.
class MarkedEncoding {
 public:
  // From the file's first bytes (four tell every mark apart): none without a UTF-16 or UTF-32
  // mark. The mark is no part of the text.
  static std::optional<MarkedEncoding> of(std::string_view first);
  ~MarkedEncoding();
  MarkedEncoding(MarkedEncoding&&) noexcept;
  MarkedEncoding& operator=(MarkedEncoding&&) noexcept;

  // Appends the text of the file's next `bytes` (the mark among the first) to `out` in UTF-8; a
  // character cut by their end waits for the next bytes, unless `last`. What is not a character
  // of the encoding (a lone surrogate, a cut last character) reads as U+FFFD.
  void decode(std::string_view bytes, bool last, std::string& out);

 private:
  MarkedEncoding(const char* name, std::size_t mark);
  struct Converters;
  std::unique_ptr<Converters> converters_;
  std::size_t mark_left_;  // bytes of the mark not passed over yet
};

// The length of the longest start of `bytes` that ends between two characters (or ill-formed
// stretches): past it may lie the first bytes of a character whose rest comes later.
std::size_t whole_characters(std::string_view bytes);

}  // namespace narv::ingest::local
