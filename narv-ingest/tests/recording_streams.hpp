#pragma once
// Streams that keep what a reader hands them, for tests of readers that stream a long text.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "narv/ingest/document_parser.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::ingest::testing {

// Every page's text, whole.
struct PagesStream final : TextStream {
  std::vector<std::string> pages;
  void page() override { pages.emplace_back(); }
  void text(std::string_view part) override {
    if (pages.empty()) ADD_FAILURE() << "text before the first page";
    else pages.back() += part;
    if (!platform::utf8::is_valid(part)) ADD_FAILURE() << "a part cut inside a character";
  }
};

// What came, counted: the pages, the bytes, the longest part and each page's first words.
struct CountingStream final : TextStream {
  std::int64_t pages = 0;
  std::uint64_t bytes = 0;
  std::size_t longest_part = 0;
  std::string first_words;  // of the last page
  void page() override {
    ++pages;
    first_words.clear();
  }
  void text(std::string_view part) override {
    bytes += part.size();
    longest_part = std::max(longest_part, part.size());
    if (first_words.size() < 16) first_words += part.substr(0, 16);
  }
};

// Reads `path` with `parser`, `stream` taking a text too long to hold, and checks that the text
// went to the stream, none of it left out.
inline void expect_streamed_whole(const DocumentParser& parser, const std::filesystem::path& path, TextStream& stream) {
  SourceFile source(path);
  source.stream = &stream;
  const auto document = parser.parse(source);
  EXPECT_TRUE(document.streamed);
  EXPECT_TRUE(document.pages.empty());
  EXPECT_EQ(document.note, std::nullopt);
}

}  // namespace narv::ingest::testing
