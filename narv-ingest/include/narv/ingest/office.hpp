#pragma once
// Plain text of OpenDocument text (odt), Office Open XML word files (docx) and HTML, read by our
// own code. Synchronous and doing file input: callers run it on the blocking pool. Failures
// throw ParseError (Failed, or Unsupported for another extension).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "narv/ingest/document_parser.hpp"

namespace narv::ingest::office {

// The most that one archive entry may hold once decompressed. Office files' XML parts are far
// smaller; an entry that inflates past this is treated as a zip bomb.
inline constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;

// Held whole (read without a stream to take its text), the XML of an office document is read
// up to this size, and up to kMaxXmlMarkup markup characters ('<' and '='), each of which may
// cost the parser a node or an attribute: past either the document is cut there and its note
// says so. A real document's text is far smaller; a few hundred kilobytes of zip can inflate to
// any size. A pond's reading streams a longer one instead (text_in_parts), and stores it whole.
inline constexpr std::uint64_t kMaxXmlBytes = 64ull << 20;
inline constexpr std::size_t kMaxXmlMarkup = 2'000'000;

// Paragraphs separated by one blank line: odt's text:p (its headings when it has no paragraph
// text), docx's w:p keeping only w:t, HTML converted to plain text. The kind is the name's. A
// stop request ends the reading of HTML with Failed. `note`, when given, gets the sentence of
// a document cut at kMaxXmlBytes or kMaxXmlMarkup.
std::string text(const SourceFile& file, std::stop_token stop = {}, std::optional<std::string>* note = nullptr);

// Whether a kind's text can be read a piece at a time: odt and docx (a piece of their XML at a
// time), htm and html.
bool reads_in_parts(const std::filesystem::path& name);

// The text of a kind read in parts, as `text` gives it, when the document is at most `piece`
// bytes (an odt's or docx's XML, at most kMaxXmlBytes and kMaxXmlMarkup; an HTML page): a
// document read whole. None for a longer one, which text_in_parts reads.
std::optional<std::string> held_text(const SourceFile& file, std::size_t piece, std::stop_token stop = {});

// A document's text read in parts: each call reads about a piece more of the file.
class TextParts {
 public:
  virtual ~TextParts() = default;
  // Appends the text the next part ends (valid UTF-8, cut between characters; maybe none) to
  // `out`. False once the text is whole. Throws ParseError.
  virtual bool next(std::string& out) = 0;
};

// The reader in parts of a kind that reads_in_parts takes. Throws ParseError.
std::unique_ptr<TextParts> text_in_parts(const SourceFile& file, std::size_t piece, std::stop_token stop = {});

// The text of an odt or docx of any length, the same as `text` gives a document held whole,
// read a piece of its XML at a time: what it holds is about a piece, the names of the open
// elements and a paragraph's white space that may yet end it. Failures throw ParseError, as
// `text`'s do (the descriptions of malformed markup are this reader's own); text handed on
// before a failure is no part of any document.
class StreamedText final : public TextParts {
 public:
  StreamedText(const SourceFile& file, std::size_t piece);
  ~StreamedText() override;
  StreamedText(const StreamedText&) = delete;
  StreamedText& operator=(const StreamedText&) = delete;
  // Reads about `piece` more bytes of the XML.
  bool next(std::string& out) override;

 private:
  struct Reading;
  SourceFile file_;
  std::string kind_;
  std::size_t piece_;
  bool headings_ = false;
  std::unique_ptr<Reading> reading_;
};

// The text of an HTML page of any length, read about `piece` bytes at a time: the page is cut
// before the start tag of a block where only plain containers (div, section, ...) are open, and
// each piece is read as html_text reads a page, its text stopping at the cut with everything
// still open, the containers opened again before the next piece to go on, all on one text. A
// page that gives no such place within four pieces is cut before its last start tag there (or,
// with none, in its text), all its open elements opened again. So a page up to a piece gives
// html_text's text, and a longer one the same text wherever its cuts fall; what is held is a few
// pieces, however long the page. A stop request ends it with Failed.
class StreamedHtml final : public TextParts {
 public:
  StreamedHtml(const SourceFile& file, std::size_t piece, std::stop_token stop = {});
  ~StreamedHtml() override;
  StreamedHtml(const StreamedHtml&) = delete;
  StreamedHtml& operator=(const StreamedHtml&) = delete;
  bool next(std::string& out) override;

 private:
  struct Reading;
  std::size_t piece_;
  std::stop_token stop_;
  std::unique_ptr<Reading> reading_;
};

// One entry of a zip archive, whole, as UTF-8 text. "not a valid document" when the file is no
// readable zip, the entry is missing, encrypted, compressed by an unknown method or larger than
// `max_bytes`; the reading error's own text when its data is corrupt or not UTF-8. With `cut`
// given, an entry larger than `max_bytes` is not refused but cut before the last '<' within
// them (its markup ends there), and `cut` says whether it was.
std::string zip_entry(const std::filesystem::path& path, const std::string& name,
                      std::uint64_t max_bytes = kMaxEntryBytes, bool* cut = nullptr);

// The text of the elements whose local name is `paragraph` (prefixes ignored), trimmed and
// joined by blank lines; inside them only text within `text_element` counts when one is given.
// tab, s, line-break and br empty elements give a tab, a space and a line feed. References are
// decoded here (lt, gt, amp, quot, apos and numeric ones); no DTD or external entity is read.
// With `cut` given, XML is read up to its kMaxXmlMarkup-th markup character and a document
// ending early there is no error; `cut` says whether it was cut. `cut_before`: the XML was cut
// before (zip_entry's bound), and may end inside its elements too.
std::string paragraphs(std::string_view xml, std::string_view paragraph, std::optional<std::string_view> text_element,
                       bool* cut = nullptr, bool cut_before = false);

// Deeper than any page written for reading: HTML elements nested further are flattened into
// their parent, which keeps their text.
inline constexpr std::size_t kMaxHtmlNesting = 256;

// HTML (any bytes, read as UTF-8 with repair) as plain text: headings marked "# ", list items
// "* ", block elements on lines of their own, lines wrapped only past 10000 characters. Time is
// linear in the page's size: elements nested deeper than kMaxHtmlNesting are flattened.
// A stop request ends it with Failed ("the read was stopped").
std::string html_text(std::string_view html, std::stop_token stop = {});

}  // namespace narv::ingest::office
