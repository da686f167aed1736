#pragma once
// Reading a pond's file into page texts. Every reader implements DocumentParser; a pond's
// ingestor holds a main reader and an optional fallback, and asks a CombinedParser made over
// the two for each file.
//
// `parse` blocks the calling task (it is called from runtime tasks, never from the blocking
// pool, which it uses itself) and fails by throwing ParseError. A stop request ends a running
// child program or service exchange early; the read then fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "narv/api/error.hpp"
#include "narv/graph/parse_title.hpp"

namespace narv::ingest {

// The title rule of every reader: the file name without its last extension.
namespace parse {
using graph::parse::title;
}

struct ParsedDocument {
  std::string title;
  // One text per page, as the reader produced it; at least one holds something other than
  // white space. None when the text went to the file's stream instead.
  std::vector<std::string> pages;
  // What the reader left out of a document it read in part, kept with the ready document.
  std::optional<std::string> note;
  // The pages went to the file's stream (SourceFile::stream), some text among them.
  bool streamed = false;
};

// Where a reader hands a document's text too long to hold, as it reads it: page after page,
// each page's text in parts of valid UTF-8 cut between characters. What it throws is its own
// failure, not the file's: readers let it pass.
class TextStream {
 public:
  virtual ~TextStream() = default;
  // The next page begins (the first one too).
  virtual void page() = 0;
  virtual void text(std::string_view part) = 0;
};

// A reader holds a document's text up to this size; a longer one it hands to the file's stream
// as it reads, a piece of about this size at a time.
inline constexpr std::size_t kTextPieceBytes = 16ull << 20;

// The file a reader reads. Its kind and title come from `name`; its bytes are read from `bytes`
// alone. The pass opens each file once and hands the open descriptor's own name as `bytes`, so
// what the file's name names after that moment is never read. Made from one path, both are it.
struct SourceFile {
  SourceFile(std::filesystem::path path) : name(path), bytes(std::move(path)) {}
  SourceFile(std::filesystem::path name, std::filesystem::path bytes)
      : name(std::move(name)), bytes(std::move(bytes)) {}
  std::filesystem::path name;
  std::filesystem::path bytes;
  // Where a text too long to hold goes; without one, such a text is cut and its note says so.
  TextStream* stream = nullptr;
};

// Why a file could not be read; what() is the sentence stored with the failed document.
class ParseError : public std::runtime_error {
 public:
  enum class Kind { Unsupported, Failed, Empty, Cloud };

  // "The narv can't read .{ext} files on this computer (cloud-enhanced ponds can)"
  static ParseError unsupported(std::string extension);
  // "Couldn't read it: {reason}"
  static ParseError failed(std::string reason);
  // "No text found"
  static ParseError empty();
  // The service's own sentence.
  static ParseError cloud(api::NarvError error);

  Kind kind() const noexcept { return kind_; }
  // The extension of Unsupported, the reason of Failed; empty otherwise.
  const std::string& detail() const noexcept { return detail_; }
  // The service's failure of Cloud.
  const std::optional<api::NarvError>& service_error() const noexcept { return service_error_; }

 private:
  ParseError(Kind kind, std::string detail, const std::string& text, std::optional<api::NarvError> service = {})
      : std::runtime_error(text), kind_(kind), detail_(std::move(detail)), service_error_(std::move(service)) {}
  Kind kind_;
  std::string detail_;
  std::optional<api::NarvError> service_error_;
};

class DocumentParser {
 public:
  virtual ~DocumentParser() = default;
  // Whether this reader takes the file, judged by its extension alone.
  virtual bool can_parse(const std::filesystem::path& path) const = 0;
  // The file's title and pages. Throws ParseError. Safe to call from several tasks at once.
  virtual ParsedDocument parse(const SourceFile& file, std::stop_token stop = {}) const = 0;
};

// How much text one file may give a pond. What a file holds is always taken whole; what it
// inflates to past its own size (a compressed XML part, a PDF's drawing repeated page after
// page) is taken up to `per_byte` times its size, at least `floor` and never past `ceiling`.
// Real documents give far less: among the manuals of Debian's documentation no file's text is
// three times its size (an odt's is 2.7 times), nor more than 4 MB.
struct TextBound {
  std::uint64_t floor = 16ull << 20;
  std::uint64_t per_byte = 6;
  std::uint64_t ceiling = 256ull << 20;
  // The most text, in bytes, that a file of `size` bytes may give.
  std::uint64_t for_size(std::uint64_t size) const;
};

// What a stream throws once it has all the text it takes: the reading ends there, and what was
// handed on is the document. Readers let it pass, as every failure of the stream.
class TextBoundReached : public std::exception {
 public:
  const char* what() const noexcept override { return "the text reached its bound"; }
};

// The note of a document whose text was cut where it passed `limit_bytes`, as a reader cuts
// what a compressed file expands to: "Only the beginning was read: its text runs past 64 MB".
std::string text_cut_note(std::uint64_t limit_bytes);

// A document's note with another sentence after it.
std::string join_notes(const std::optional<std::string>& first, std::string second);

// True when some page holds a character other than white space.
bool has_text(const std::vector<std::string>& pages);

// The main reader, and the fallback that reads what the main reader fails on or does not take.
// Borrows both for one read.
class CombinedParser final : public DocumentParser {
 public:
  CombinedParser(const DocumentParser& main, const DocumentParser* fallback) : main_(main), fallback_(fallback) {}

  bool can_parse(const std::filesystem::path& path) const override;
  // The main reader's document; on its failure the fallback's result when the fallback takes
  // the kind (the main reader's error is then never shown). A kind the main reader does not
  // take goes to the fallback unasked, or is Unsupported without one.
  ParsedDocument parse(const SourceFile& file, std::stop_token stop = {}) const override;

 private:
  const DocumentParser& main_;
  const DocumentParser* fallback_;
};

}  // namespace narv::ingest
