#include "narv/ingest/office.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "narv/core/file_kinds.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::ingest::office {
namespace fs = std::filesystem;
namespace utf8 = platform::utf8;

namespace {

ParseError not_a_document() { return ParseError::failed("not a valid document"); }

std::string os_text(int error) { return std::system_category().message(error); }

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string_view local_name(std::string_view qualified) {
  auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Appends the character a reference names: the five predefined names and numeric references
// to Unicode scalar values. Anything else names nothing here (no DTD is ever read).
void append_reference(std::string& out, std::string_view name) {
  if (name == "lt") out += '<';
  else if (name == "gt") out += '>';
  else if (name == "amp") out += '&';
  else if (name == "quot") out += '"';
  else if (name == "apos") out += '\'';
  else if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    auto digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return;
    std::uint32_t value = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return;
    utf8::append(out, static_cast<char32_t>(value));
  }
}

// Text as stored in the XML (references not yet decoded), decoded onto `out`.
void append_decoded(std::string& out, std::string_view raw, std::size_t offset) {
  std::size_t at = 0;
  while (at < raw.size()) {
    auto amp = raw.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(at));
      return;
    }
    out.append(raw.substr(at, amp - at));
    auto semicolon = raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos)
      throw ParseError::failed("unterminated reference at offset " + std::to_string(offset + amp));
    append_reference(out, raw.substr(amp + 1, semicolon - amp - 1));
    at = semicolon + 1;
  }
}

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

}  // namespace

std::string zip_entry(const fs::path& path, const std::string& name, std::uint64_t max_bytes, bool* cut) {
  if (cut) *cut = false;
  platform::files::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) throw ParseError::failed(os_text(errno));

  std::unique_ptr<archive, ArchiveFree> zip(archive_read_new());
  if (!zip) throw ParseError::failed("out of memory");
  // The seekable reader works from the central directory, as zip readers must.
  archive_read_support_format_zip_seekable(zip.get());
  if (archive_read_open_fd(zip.get(), file.fd(), 65536) != ARCHIVE_OK) throw not_a_document();

  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(zip.get(), &entry);
    if (rc == ARCHIVE_EOF) throw not_a_document();
    if (rc < ARCHIVE_WARN) throw not_a_document();
    const char* stored = archive_entry_pathname_utf8(entry);
    if (!stored) stored = archive_entry_pathname(entry);
    if (stored && name == stored) break;
  }
  if (archive_entry_is_encrypted(entry)) throw not_a_document();
  if (!cut && archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes)
    throw not_a_document();

  std::string text;
  char buffer[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(zip.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      const char* why = archive_error_string(zip.get());
      std::string reason = why ? why : "the entry could not be read";
      if (reason.rfind("Unsupported ZIP compression method", 0) == 0) throw not_a_document();
      throw ParseError::failed(reason);
    }
    // The sizes an archive declares can lie: the cap holds for what actually comes out.
    if (text.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      if (!cut) throw not_a_document();
      text.append(buffer, static_cast<std::size_t>(max_bytes - text.size()));
      const auto markup = text.rfind('<');
      text.resize(markup == std::string::npos ? 0 : markup);
      *cut = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(text)) throw ParseError::failed(name + " is not valid UTF-8");
  return text;
}

std::string paragraphs(std::string_view xml, std::string_view paragraph, std::optional<std::string_view> text_element,
                       bool* cut) {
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
  // type are left alone (references are decoded below, by our own rules); white-space-only text
  // is kept and nothing is trimmed or normalised.
  const unsigned options = pugi::parse_minimal | pugi::parse_ws_pcdata;
  auto result = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  // A cut document ends inside its open elements; what was read before is whole.
  if (!result && result.status != pugi::status_no_document_element && !(cut && *cut))
    throw ParseError::failed(std::string(result.description()) + " at offset " + std::to_string(result.offset));

  std::vector<std::string> finished;
  std::string current;
  std::size_t depth = 0;
  bool in_text = false;
  auto is_text_element = [&](std::string_view local) { return text_element && local == *text_element; };

  auto start = [&](std::string_view local) {
    if (local == paragraph) ++depth;
    else if (is_text_element(local)) in_text = true;
  };
  auto end = [&](std::string_view local) {
    if (is_text_element(local)) {
      in_text = false;
    } else if (local == paragraph && depth > 0) {
      if (depth == 1) {
        finished.emplace_back(utf8::trim_white_space(current));
        current.clear();
        depth = 0;
      } else {
        --depth;  // a nested paragraph's text joins its outer paragraph
      }
    }
  };
  auto empty = [&](std::string_view local) {
    if (depth == 0) return;
    if (local == "tab") current += '\t';
    else if (local == "s") current += ' ';
    else if (local == "line-break" || local == "br") current += '\n';
  };

  // An iterative walk, so that deeply nested hostile markup cannot exhaust the stack.
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      auto local = local_name(node.name());
      if (node.first_child()) {
        start(local);
        node = node.first_child();
        continue;
      }
      if (self_closing(xml, node.offset_debug())) {
        empty(local);
      } else {
        start(local);
        end(local);
      }
    } else if (node.type() == pugi::node_pcdata) {
      if (depth > 0 && (!text_element || in_text)) {
        auto offset = node.offset_debug();
        append_decoded(current, node.value(), offset < 0 ? 0 : static_cast<std::size_t>(offset));
      }
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (!node || node.type() == pugi::node_document) {
        node = pugi::xml_node();
        break;
      }
      end(local_name(node.name()));
    }
    if (node) node = node.next_sibling();
  }

  std::string out;
  for (const auto& p : finished) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

std::string text(const SourceFile& file, std::stop_token stop, std::optional<std::string>* note) {
  auto kind = core::file_kinds::ext(file.name);
  bool entry_cut = false, markup_cut = false;
  const auto noted = [&](std::string body) {
    if (note && entry_cut) *note = text_cut_note(kMaxXmlBytes);
    else if (note && markup_cut)
      *note = "Only the beginning was read: it holds more than " + std::to_string(kMaxXmlMarkup) + " elements and attributes";
    return body;
  };
  if (kind == "odt") {
    auto xml = zip_entry(file.bytes, "content.xml", kMaxXmlBytes, &entry_cut);
    auto body = paragraphs(xml, "p", std::nullopt, &markup_cut);
    if (utf8::trim_white_space(body).empty()) body = paragraphs(xml, "h", std::nullopt, &markup_cut);
    return noted(std::move(body));
  }
  if (kind == "docx") {
    auto xml = zip_entry(file.bytes, "word/document.xml", kMaxXmlBytes, &entry_cut);
    return noted(paragraphs(xml, "p", "t", &markup_cut));
  }
  if (kind == "htm" || kind == "html") {
    std::string bytes;
    if (auto error = platform::files::read_all(file.bytes, bytes)) throw ParseError::failed(error.message());
    return html_text(bytes, stop);
  }
  throw ParseError::unsupported(kind);
}

}  // namespace narv::ingest::office
