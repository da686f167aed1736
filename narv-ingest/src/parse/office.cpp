#include "narv/ingest/office.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "narv/core/file_kinds.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/utf8.hpp"
#include "paragraph_walk.hpp"
#include "text_file.hpp"
#include "xml_stream.hpp"

namespace narv::ingest::office {
namespace fs = std::filesystem;
namespace utf8 = platform::utf8;

namespace {

ParseError not_a_document() { return ParseError::failed("not a valid document"); }

std::string os_text(int error) { return std::system_category().message(error); }

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Whether the element whose name starts near `offset` was written as <name .../>.
bool self_closing(std::string_view xml, std::ptrdiff_t offset) {
  if (offset < 0) return true;
  char quote = 0;
  for (auto i = static_cast<std::size_t>(offset); i < xml.size(); ++i) {
    char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i > 0 && xml[i - 1] == '/';
    }
  }
  return true;
}

// One entry of a zip archive, open for reading its data in order.
class ZipEntry {
 public:
  ZipEntry(const fs::path& path, const std::string& name)
      : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), zip_(archive_read_new()) {
    if (file_.fd() < 0) throw ParseError::failed(os_text(errno));
    if (!zip_) throw ParseError::failed("out of memory");
    // The seekable reader works from the central directory, as zip readers must.
    archive_read_support_format_zip_seekable(zip_.get());
    if (archive_read_open_fd(zip_.get(), file_.fd(), 65536) != ARCHIVE_OK) throw not_a_document();
    archive_entry* entry = nullptr;
    for (;;) {
      int rc = archive_read_next_header(zip_.get(), &entry);
      if (rc == ARCHIVE_EOF) throw not_a_document();
      if (rc < ARCHIVE_WARN) throw not_a_document();
      const char* stored = archive_entry_pathname_utf8(entry);
      if (!stored) stored = archive_entry_pathname(entry);
      if (stored && name == stored) break;
    }
    if (archive_entry_is_encrypted(entry)) throw not_a_document();
    if (archive_entry_size_is_set(entry)) declared_size_ = static_cast<std::uint64_t>(archive_entry_size(entry));
  }

  // The size the archive declares, which may lie.
  std::optional<std::uint64_t> declared_size() const { return declared_size_; }

  // Up to `size` more bytes of the entry's data; 0 at its end.
  std::size_t read(char* buffer, std::size_t size) {
    la_ssize_t n = archive_read_data(zip_.get(), buffer, size);
    if (n < 0) {
      const char* why = archive_error_string(zip_.get());
      std::string reason = why ? why : "the entry could not be read";
      if (reason.rfind("Unsupported ZIP compression method", 0) == 0) throw not_a_document();
      throw ParseError::failed(reason);
    }
    return static_cast<std::size_t>(n);
  }

 private:
  platform::files::File file_;
  std::unique_ptr<archive, ArchiveFree> zip_;
  std::optional<std::uint64_t> declared_size_;
};

ParseError not_utf8(const std::string& entry) { return ParseError::failed(entry + " is not valid UTF-8"); }

// The XML part that holds an odt's or a docx's text.
std::string text_entry(const std::string& kind) { return kind == "odt" ? "content.xml" : "word/document.xml"; }

// What the text of an odt or docx is made of: its paragraphs (odt's headings when they hold
// nothing), and in docx only what its t elements hold.
std::string_view paragraph_element(bool headings) { return headings ? "h" : "p"; }
std::optional<std::string_view> text_element(const std::string& kind) {
  return kind == "docx" ? std::optional<std::string_view>("t") : std::nullopt;
}

// The text of an odt's or a docx's XML held whole.
// `entry_cut`: the XML was cut at its size bound, and ends inside its elements.
std::string document_text(const std::string& kind, std::string_view xml, bool entry_cut, bool* markup_cut) {
  auto body = paragraphs(xml, paragraph_element(false), text_element(kind), markup_cut, entry_cut);
  if (kind == "odt" && utf8::trim_white_space(body).empty())
    body = paragraphs(xml, paragraph_element(true), std::nullopt, markup_cut, entry_cut);
  return body;
}

std::size_t markup_characters(std::string_view xml) {
  return static_cast<std::size_t>(std::count_if(xml.begin(), xml.end(), [](char c) { return c == '<' || c == '='; }));
}

}  // namespace

std::string zip_entry(const fs::path& path, const std::string& name, std::uint64_t max_bytes, bool* cut) {
  if (cut) *cut = false;
  ZipEntry entry(path, name);
  if (!cut && entry.declared_size() && *entry.declared_size() > max_bytes) throw not_a_document();
  std::string text;
  char buffer[65536];
  while (const auto n = entry.read(buffer, sizeof buffer)) {
    // The sizes an archive declares can lie: the cap holds for what actually comes out.
    if (text.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      if (!cut) throw not_a_document();
      text.append(buffer, static_cast<std::size_t>(max_bytes - text.size()));
      const auto markup = text.rfind('<');
      text.resize(markup == std::string::npos ? 0 : markup);
      *cut = true;
      break;
    }
    text.append(buffer, n);
  }
  if (!utf8::is_valid(text)) throw not_utf8(name);
  return text;
}

std::string paragraphs(std::string_view xml, std::string_view paragraph, std::optional<std::string_view> text_element,
                       bool* cut, bool cut_before) {
  if (cut) *cut = false;
  // The parser's nodes cost tens of bytes each, several times the markup that makes them.
  if (cut) {
    std::size_t markup = 0;
    for (std::size_t i = 0; i < xml.size(); ++i) {
      if (xml[i] != '<' && xml[i] != '=') continue;
      if (++markup > kMaxXmlMarkup) {
        const auto start = xml.rfind('<', i);
        xml = xml.substr(0, start == std::string_view::npos ? 0 : start);
        *cut = true;
        break;
      }
    }
  }
  pugi::xml_document doc;
  // Minimal parsing: references, CDATA, comments, processing instructions and the document
  // type are left alone (references are decoded by the walk, by our own rules); white-space-only
  // text is kept and nothing is trimmed or normalised.
  const unsigned options = pugi::parse_minimal | pugi::parse_ws_pcdata;
  auto result = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  // A cut document ends inside its open elements; what was read before is whole.
  if (!result && result.status != pugi::status_no_document_element && !(cut && *cut) && !cut_before)
    throw ParseError::failed(std::string(result.description()) + " at offset " + std::to_string(result.offset));

  HeldParagraphs held;
  ParagraphWalk walk(paragraph, text_element, held);
  // An iterative walk, so that deeply nested hostile markup cannot exhaust the stack.
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      if (node.first_child()) {
        walk.start(node.name());
        node = node.first_child();
        continue;
      }
      if (self_closing(xml, node.offset_debug())) {
        walk.empty(node.name());
      } else {
        walk.start(node.name());
        walk.end(node.name());
      }
    } else if (node.type() == pugi::node_pcdata) {
      auto offset = node.offset_debug();
      walk.text(node.value(), offset < 0 ? 0 : static_cast<std::uint64_t>(offset));
      walk.text_ends();
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (!node || node.type() == pugi::node_document) {
        node = pugi::xml_node();
        break;
      }
      walk.end(node.name());
    }
    if (node) node = node.next_sibling();
  }
  return held.joined();
}

std::string text(const SourceFile& file, std::stop_token stop, std::optional<std::string>* note) {
  auto kind = core::file_kinds::ext(file.name);
  if (kind == "odt" || kind == "docx") {
    bool entry_cut = false, markup_cut = false;
    const auto xml = zip_entry(file.bytes, text_entry(kind), kMaxXmlBytes, &entry_cut);
    auto body = document_text(kind, xml, entry_cut, &markup_cut);
    if (note && entry_cut) *note = text_cut_note(kMaxXmlBytes);
    else if (note && markup_cut)
      *note = "Only the beginning was read: it holds more than " + std::to_string(kMaxXmlMarkup) +
              " elements and attributes";
    return body;
  }
  if (kind == "htm" || kind == "html") {
    std::string bytes;
    if (auto error = platform::files::read_all(file.bytes, bytes)) throw ParseError::failed(error.message());
    return html_text(bytes, stop);
  }
  throw ParseError::unsupported(kind);
}

bool reads_in_parts(const std::filesystem::path& name) {
  const auto kind = core::file_kinds::ext(name);
  return kind == "odt" || kind == "docx" || kind == "htm" || kind == "html";
}

std::optional<std::string> held_text(const SourceFile& file, std::size_t piece, std::stop_token stop) {
  const auto kind = core::file_kinds::ext(file.name);
  if (kind == "htm" || kind == "html") {
    // One byte past the piece tells whether the page goes on.
    local::TextFile page(file.bytes);
    std::string bytes;
    if (page.read(bytes, piece + 1)) return std::nullopt;
    return html_text(bytes, stop);
  }
  bool cut = false;
  const auto xml = zip_entry(file.bytes, text_entry(kind), std::min<std::uint64_t>(piece, kMaxXmlBytes), &cut);
  if (cut || markup_characters(xml) > kMaxXmlMarkup) return std::nullopt;
  return document_text(kind, xml, false, nullptr);
}

std::unique_ptr<TextParts> text_in_parts(const SourceFile& file, std::size_t piece, std::stop_token stop) {
  const auto kind = core::file_kinds::ext(file.name);
  if (kind == "htm" || kind == "html") return std::make_unique<StreamedHtml>(file, piece, std::move(stop));
  return std::make_unique<StreamedText>(file, piece);
}

// One reading of the XML from its start, for the paragraphs of one element.
struct StreamedText::Reading {
  Reading(const SourceFile& file, const std::string& kind, bool headings)
      : entry(file.bytes, text_entry(kind)),
        walk(paragraph_element(headings), headings ? std::nullopt : text_element(kind), joined),
        xml(walk) {}
  ZipEntry entry;
  JoinedParagraphs joined;
  ParagraphWalk walk;
  XmlStream xml;
  // The first bytes of a character whose rest the next read gives.
  std::string unfinished;
};

StreamedText::StreamedText(const SourceFile& file, std::size_t piece)
    : file_(file), kind_(core::file_kinds::ext(file.name)), piece_(std::max<std::size_t>(piece, 1)) {
  if (!reads_in_parts(file.name)) throw ParseError::unsupported(kind_);
  reading_ = std::make_unique<Reading>(file_, kind_, false);
}

StreamedText::~StreamedText() = default;

bool StreamedText::next(std::string& out) {
  if (!reading_) return false;
  reading_->joined.write_to(out);
  std::string buffer(std::min<std::size_t>(piece_, 65536), '\0');
  std::size_t read = 0;
  bool ended = false;
  while (read < piece_) {
    const auto n = reading_->entry.read(buffer.data(), std::min(buffer.size(), piece_ - read));
    if (n == 0) {
      ended = true;
      break;
    }
    read += n;
    auto& bytes = reading_->unfinished;
    bytes.append(buffer.data(), n);
    const std::string_view whole(bytes.data(), local::whole_characters(bytes));
    if (!utf8::is_valid(whole)) throw not_utf8(text_entry(kind_));
    reading_->xml.feed(whole);
    bytes.erase(0, whole.size());
  }
  if (ended) {
    if (!reading_->unfinished.empty()) throw not_utf8(text_entry(kind_));
    reading_->xml.finish();
    // An odt whose paragraphs hold nothing is read again for its headings.
    if (kind_ == "odt" && !headings_ && !reading_->joined.any()) {
      headings_ = true;
      reading_ = std::make_unique<Reading>(file_, kind_, true);
    } else {
      reading_.reset();
    }
  }
  return reading_ != nullptr;
}

}  // namespace narv::ingest::office
