// HTML as plain text, over gumbo's tree: block elements on lines of their own, paragraphs
// separated by a blank line, white space collapsed outside <pre>, "#" before headings and "* "
// (or "1. ") before list items, table cells separated by " | ". Lines longer than 10000
// characters are wrapped at a space. Every step is linear in the page's size: nesting past a
// bound is flattened before gumbo sees it, and the walk never looks back along a row or up the
// open elements.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>
#include <malloc.h>

#include "html_nesting.hpp"
#include "text_file.hpp"

#include "narv/ingest/office.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::ingest::office {
namespace utf8 = platform::utf8;

namespace {

constexpr std::size_t kLineWidth = 10000;

// The attribute of an element opened again at the start of a piece of a long page: it goes on
// from the piece before.
constexpr std::string_view kContinued = "data-narv-continued";
// The attribute of the element that marks the end of a piece, where the text stops with every
// element around it still open. A template, which may stand anywhere, tables included.
constexpr std::string_view kCut = "data-narv-cut";

// gumbo frees its tree recursively, so a hostile page of a few hundred thousand nested
// elements would overflow the stack. A deep tree is first made flat: every node becomes a direct
// child of the document, with no children of its own, and is freed one level down.
void flatten(GumboOutput* output) {
  std::vector<GumboNode*> nodes;
  std::vector<GumboNode*> pending{output->document};
  while (!pending.empty()) {
    GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
      continue;
    GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      auto* child = static_cast<GumboNode*>(children.data[i]);
      nodes.push_back(child);
      pending.push_back(child);
    }
    if (node->type != GUMBO_NODE_DOCUMENT) children.length = 0;
  }
  // The default options allocate with malloc, so the document's list is replaced in kind.
  auto* all = static_cast<void**>(std::malloc(sizeof(void*) * (nodes.empty() ? 1 : nodes.size())));
  if (!all) std::abort();
  for (std::size_t i = 0; i < nodes.size(); ++i) all[i] = nodes[i];
  GumboVector& top = output->document->v.document.children;
  std::free(top.data);
  top.data = all;
  top.length = top.capacity = static_cast<unsigned>(nodes.size());
}

struct OutputFree {
  bool deep = false;
  void operator()(GumboOutput* output) const {
    if (deep) flatten(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

constexpr std::size_t kDeepTree = 1000;

bool skipped(GumboTag tag) {
  // clang-format off
  switch (tag) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TITLE: case GUMBO_TAG_SELECT: case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_IFRAME: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH:
      return true;
    default:
      return false;
  }
  // clang-format on
}

// 2: separated from what is around by a blank line; 1: on a line of its own; 0: inline.
int block_level(GumboTag tag) {
  // clang-format off
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_PRE: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_DL: case GUMBO_TAG_TABLE: case GUMBO_TAG_HR: case GUMBO_TAG_FIGURE:
      return 2;
    case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_TR: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_BODY:
      return 1;
    default:
      return 0;
  }
  // clang-format on
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

class Writer {
 public:
  // Asks for at least `level` line ends before the next text (1: a new line, 2: a blank line).
  void brk(int level) {
    if (level > pending_) pending_ = level;
    space_ = false;
  }
  void line_break() {
    out_ += '\n';
    pending_ = 0;
    space_ = false;
  }
  // Text that flows: runs of white space become one space, none at a line's start.
  void flow(std::string_view text) {
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space_ = true;
        continue;
      }
      start_text();
      if (space_ && !at_line_start()) out_ += ' ';
      space_ = false;
      out_ += c;
    }
  }
  // Text kept as written (<pre>).
  void verbatim(std::string_view text) {
    if (text.empty()) return;
    start_text();
    out_.append(text);
  }
  // A marker such as "# " or "* " at the start of a block.
  void marker(const std::string& text) {
    start_text();
    out_ += text;
    space_ = false;
  }

  std::string finish() {
    auto end = out_.find_last_not_of(" \n");
    out_.erase(end == std::string::npos ? 0 : end + 1);
    return wrap(out_);
  }

  // Hands out the text that is sure to be written so, as finish() would write it: the lines
  // ended before the last text, and the wrapped pieces of the line that text is on. What stays
  // is that line's rest and the white space after it, which later text decides.
  void take_finished(std::string& to) {
    const auto end = out_.find_last_not_of(" \n");
    if (end == std::string::npos) return;
    const auto line_end = out_.rfind('\n', end);
    const std::size_t line_start = line_end == std::string::npos ? 0 : line_end + 1;
    if (line_start > 0) to += wrap(std::string_view(out_).substr(0, line_start - 1)) + '\n';
    std::string_view line = std::string_view(out_).substr(line_start, end + 1 - line_start);
    wrap_line(line, to);
    out_.erase(0, static_cast<std::size_t>(line.data() - out_.data()));
  }

 private:
  bool at_line_start() const { return out_.empty() || out_.back() == '\n'; }
  void start_text() {
    if (pending_ > 0 && !out_.empty()) {
      std::size_t have = 0;
      for (auto i = out_.size(); i > 0 && out_[i - 1] == '\n' && have < 2; --i) ++have;
      for (auto n = have; n < static_cast<std::size_t>(pending_); ++n) out_ += '\n';
    }
    pending_ = 0;
  }

  // Appends the wrapped pieces of `line` that end before its last kLineWidth characters, each
  // with its line feed, and leaves `line` holding the rest. One forward walk: a line of megabytes
  // is cut in pieces without recounting what is left of it for every piece.
  static void wrap_line(std::string_view& line, std::string& out) {
    for (;;) {
      // The byte where the 10001st character starts, if the line has one.
      std::size_t at = 0;
      std::size_t n = 0;
      while (n < kLineWidth && at < line.size()) {
        utf8::next_code_point(line, at);
        ++n;
      }
      if (at >= line.size()) return;
      auto cut = line.rfind(' ', at);
      if (cut == std::string_view::npos || cut == 0) cut = at;
      out.append(line.substr(0, cut));
      out += '\n';
      line.remove_prefix(cut < line.size() && line[cut] == ' ' ? cut + 1 : cut);
    }
  }

  static std::string wrap(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      wrap_line(line, out);
      out.append(line);
      if (end == text.size()) break;
      out += '\n';
      start = end + 1;
    }
    return out;
  }

  std::string out_;
  int pending_ = 0;
  bool space_ = false;
};

constexpr std::size_t kNoList = static_cast<std::size_t>(-1);

struct Frame {
  const GumboNode* node;
  std::size_t list = kNoList;  // the frame of the innermost <ol> or <ul> around or at this one
  std::size_t next_child = 0;
  std::size_t list_number = 0;  // items seen so far, in an <ol>
  bool cell_seen = false;       // a <td> or <th> among the children walked so far
};

bool is_list(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT &&
         (node->v.element.tag == GUMBO_TAG_OL || node->v.element.tag == GUMBO_TAG_UL);
}

// Every walk and scan checks for a stop this often.
constexpr std::size_t kStopCheckNodes = 4096;

void check(std::stop_token stop) {
  if (stop.stop_requested()) throw ParseError::failed("the read was stopped");
}

}  // namespace

namespace {

// The text of one parse of `html` (valid UTF-8) written on by `writer`.
void write_text(std::string_view html, Writer& writer, std::stop_token stop) {
  std::string text = bounded_nesting(html, kMaxHtmlNesting, stop);
  // No parse errors are kept: each one copies the stack of open elements, which on a deeply
  // nested page costs memory by the square of its depth.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, OutputFree> output(gumbo_parse_with_options(&options, text.data(), text.size()));
  if (!output) throw ParseError::failed("the HTML could not be read");
  check(stop);

  int in_pre = 0;
  std::vector<Frame> stack;
  stack.push_back({output->root});
  // True when the node's children are to be walked; `parent` is the frame it is a child of.
  bool cut = false;  // the mark of a piece's end was met: what is open goes on in the next piece
  auto open = [&](const GumboNode* node, Frame* parent) -> bool {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (in_pre) writer.verbatim(node->v.text.text);
        else writer.flow(node->v.text.text);
        return false;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: break;
      default: return false;
    }
    GumboTag tag = node->v.element.tag;
    if (tag == GUMBO_TAG_TEMPLATE && gumbo_get_attribute(&node->v.element.attributes, kCut.data())) {
      cut = true;
      return false;
    }
    if (skipped(tag)) return false;
    if (gumbo_get_attribute(&node->v.element.attributes, kContinued.data())) {
      if (tag == GUMBO_TAG_PRE) ++in_pre;
      return true;
    }
    if (tag == GUMBO_TAG_BR) {
      writer.line_break();
      return false;
    }
    if (int level = block_level(tag)) writer.brk(level);
    if (int h = heading_level(tag)) writer.marker(std::string(static_cast<std::size_t>(h), '#') + " ");
    if (tag == GUMBO_TAG_LI) {
      Frame* list = parent && parent->list != kNoList ? &stack[parent->list] : nullptr;
      if (list && list->node->v.element.tag == GUMBO_TAG_OL) writer.marker(std::to_string(++list->list_number) + ". ");
      else writer.marker("* ");
    }
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
      // A cell after another one in its row.
      if (parent && parent->cell_seen) writer.marker(" | ");
      if (parent) parent->cell_seen = true;
    }
    if (tag == GUMBO_TAG_PRE) ++in_pre;
    return true;
  };
  auto close = [&](const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    GumboTag tag = node->v.element.tag;
    if (tag == GUMBO_TAG_PRE) --in_pre;
    if (int level = block_level(tag)) writer.brk(level);
  };

  if (!open(output->root, nullptr)) return;
  stack.back().list = is_list(output->root) ? 0 : kNoList;
  std::size_t walked = 0;
  while (!stack.empty()) {
    if (++walked % kStopCheckNodes == 0) check(stop);
    Frame& top = stack.back();
    const GumboVector& children = top.node->v.element.children;
    if (top.next_child < children.length) {
      auto* child = static_cast<const GumboNode*>(children.data[top.next_child++]);
      const bool opened = open(child, &top);
      if (cut) return;
      if (opened) {
        const std::size_t list = is_list(child) ? stack.size() : top.list;
        stack.push_back({child, list});
        if (stack.size() > kDeepTree) output.get_deleter().deep = true;
      }
      continue;
    }
    close(top.node);
    stack.pop_back();
  }
}

}  // namespace

std::string html_text(std::string_view html, std::stop_token stop) {
  Writer writer;
  // gumbo takes UTF-8 only.
  if (utf8::is_valid(html)) write_text(html, writer, stop);
  else write_text(utf8::lossy(html), writer, stop);
  return writer.finish();
}

namespace {

using namespace std::string_view_literals;

// Elements whose only part in the text is to set what they hold apart on lines of its own: a
// page may be cut where nothing else is open, and they are opened again before the next piece.
constexpr std::array kContainers = {"html"sv,   "body"sv,   "div"sv, "section"sv, "article"sv, "main"sv,
                                    "header"sv, "footer"sv, "nav"sv, "aside"sv,   "form"sv,    "center"sv};
// The start tags a piece may begin with: each sets its text apart on lines of its own.
constexpr std::array kBlocks = {"p"sv,      "h1"sv,       "h2"sv,         "h3"sv,    "h4"sv,      "h5"sv,
                                "h6"sv,     "pre"sv,      "ul"sv,         "ol"sv,    "dl"sv,      "table"sv,
                                "hr"sv,     "figure"sv,   "blockquote"sv, "div"sv,   "section"sv, "article"sv,
                                "header"sv, "footer"sv,   "nav"sv,        "aside"sv, "main"sv,    "address"sv,
                                "form"sv,   "fieldset"sv, "details"sv,    "center"sv};

template <std::size_t N>
bool among(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A piece grows at most to this many pieces while no place to cut it so is found.
constexpr std::size_t kMostPieces = 4;

struct Cut {
  std::size_t at = 0;
  std::vector<std::string> open;  // the elements open there
};

// The last place in `html` (beginning with `open` open) before `within` bytes where a piece may
// end: before the start tag of a block where only containers are open; with `anywhere`, before
// any start tag, else in the text after the last tag (after a space when there is one there,
// else between characters). None when there is no such place after the first byte.
std::optional<Cut> find_cut(std::string_view html, const std::vector<std::string>& open, std::size_t within,
                            bool anywhere) {
  OpenElements elements(kMaxHtmlNesting, open);
  HtmlTags tags(html);
  HtmlTags::Tag tag;
  std::optional<Cut> cut;
  std::size_t after_tags = 0;
  while (tags.next(tag) && tag.begin < within) {
    if (!tag.closing && tag.begin > 0) {
      const auto& names = elements.names();
      const bool plain = among(tag.name, kBlocks) && std::all_of(names.begin(), names.end(), [](const auto& name) {
                           return among(name, kContainers);
                         });
      if (plain || anywhere) cut = Cut{tag.begin, names};
    }
    elements.take(tag);
    after_tags = tag.end;
  }
  if (cut || !anywhere || after_tags >= within) return cut;
  std::size_t at = within;
  if (const auto space = html.substr(0, within).find_last_of(" \n");
      space != std::string_view::npos && space >= after_tags)
    at = space + 1;
  while (at > after_tags && (static_cast<unsigned char>(html[at]) & 0xC0) == 0x80) --at;
  if (at == 0) return std::nullopt;
  return Cut{at, elements.names()};
}

// The start tags that open `open` again, but for those every parse opens by itself. They are
// marked as the elements they go on, which set nothing apart where they open again.
std::string reopened(const std::vector<std::string>& open) {
  if (std::find(open.begin(), open.end(), "head") != open.end()) return {};
  // The body every parse opens, whether the page named it or not.
  std::string out = "<body " + std::string(kContinued) + ">";
  for (const auto& name : open)
    if (name != "html" && name != "body") out += "<" + name + " " + std::string(kContinued) + ">";
  return out;
}

}  // namespace

struct StreamedHtml::Reading {
  explicit Reading(const std::filesystem::path& path) : file(path) {}
  local::TextFile file;
  bool more = true;
  std::string unfinished;         // the first bytes of a character the next read completes
  std::string html;               // the page from the last cut on, as valid UTF-8
  std::vector<std::string> open;  // the elements open at the last cut
  bool started = false;           // a piece was read
  Writer writer;

  // Reads `most` more bytes of the page (fewer at its end).
  void fill(std::size_t most) {
    more = file.read(unfinished, most);
    const std::size_t whole = more ? local::whole_characters(unfinished) : unfinished.size();
    const std::string_view part(unfinished.data(), whole);
    if (utf8::is_valid(part)) html.append(part);
    else html += utf8::lossy(part);
    unfinished.erase(0, whole);
  }
};

StreamedHtml::StreamedHtml(const SourceFile& file, std::size_t piece, std::stop_token stop)
    : piece_(std::max<std::size_t>(piece, 1)),
      stop_(std::move(stop)),
      reading_(std::make_unique<Reading>(file.bytes)) {}

StreamedHtml::~StreamedHtml() = default;

bool StreamedHtml::next(std::string& out) {
  if (!reading_) return false;
  check(stop_);
  auto& r = *reading_;
  std::optional<Cut> cut;
  for (std::size_t want = piece_;; want *= 2) {
    if (r.more && r.html.size() < want) r.fill(want - r.html.size());
    if (!r.more) {
      cut = Cut{r.html.size(), {}};
      break;
    }
    if ((cut = find_cut(r.html, r.open, want, false))) break;
    if (want >= kMostPieces * piece_) {
      cut = find_cut(r.html, r.open, want, true);
      if (!cut) cut = Cut{r.html.size(), r.open};
      break;
    }
  }
  std::string piece = (r.started ? reopened(r.open) : std::string()) + r.html.substr(0, cut->at);
  r.started = true;
  r.html.erase(0, cut->at);
  if (r.more || !r.html.empty()) piece += "<template " + std::string(kCut) + "></template>";
  r.open = std::move(cut->open);
  write_text(piece, r.writer, stop_);
  // A piece's tree is millions of small nodes, freed now on whichever thread of the pool read
  // it: given back at once, the next piece's tree on another thread does not add its own.
  malloc_trim(0);
  if (r.more || !r.html.empty()) {
    r.writer.take_finished(out);
    return true;
  }
  out += r.writer.finish();
  reading_.reset();
  return false;
}

}  // namespace narv::ingest::office
