/*
 * Holds what the document parsers share: the errors with their user-facing texts, the bound on
 * extracted text, and a parser that tries a main reader and then an optional fallback. A
 * ParseError from the main reader leads to the fallback; other exceptions pass straight through.
 */
#include "narv/ingest/document_parser.hpp"

#include <algorithm>

#include "narv/core/file_kinds.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::ingest {

ParseError ParseError::unsupported(std::string extension) {
  std::string text = "The narv can't read ." + extension + " files on this computer (cloud-enhanced ponds can)";
  return {Kind::Unsupported, std::move(extension), text};
}

ParseError ParseError::failed(std::string reason) {
  std::string text = "Couldn't read it: " + reason;
  return {Kind::Failed, std::move(reason), text};
}

ParseError ParseError::empty() { return {Kind::Empty, {}, "No text found"}; }

ParseError ParseError::cloud(api::NarvError error) {
  std::string text = error.what();
  return {Kind::Cloud, {}, text, std::move(error)};
}

std::string text_cut_note(std::uint64_t limit_bytes) {
  return "Only the beginning was read: its text runs past " + std::to_string(limit_bytes >> 20) + " MB";
}

std::uint64_t TextBound::for_size(std::uint64_t size) const {
  // The division comes first so that per_byte * size can't overflow. With floor 10, per_byte 4 and
  // ceiling 100, size 2 gives 10, size 20 gives 80, and size 30 is over 100 / 4 = 25 and gives
  // 100. A size of 150 stays 150, as the bound is never below the file's own size.
  const std::uint64_t inflated = per_byte > 0 && size > ceiling / per_byte
                                     ? ceiling
                                     : std::min(ceiling, std::max(floor, per_byte * size));
  return std::max(size, inflated);
}

std::string join_notes(const std::optional<std::string>& first, std::string second) {
  return first ? *first + "; " + second : second;
}

bool has_text(const std::vector<std::string>& pages) {
  for (const auto& page : pages)
    if (!platform::utf8::trim_white_space(page).empty()) return true;
  return false;
}

bool CombinedParser::can_parse(const std::filesystem::path& path) const {
  return main_.can_parse(path) || (fallback_ && fallback_->can_parse(path));
}

ParsedDocument CombinedParser::parse(const SourceFile& file, std::stop_token stop) const {
  if (main_.can_parse(file.name)) {
    try {
      return main_.parse(file, stop);
    } catch (const ParseError&) {
      // The fallback's outcome, success or failure, replaces the main reader's error entirely.
      if (fallback_ && fallback_->can_parse(file.name)) return fallback_->parse(file, stop);
      throw;
    }
  }
  // The fallback isn't asked whether it can parse the file, so for an unknown type the caller gets
  // the fallback's own error.
  if (fallback_) return fallback_->parse(file, stop);
  throw ParseError::unsupported(core::file_kinds::ext(file.name));
}

}  // namespace narv::ingest
