/*
 * Limits how deeply the elements of an HTML text are nested by leaving out the tags that go too
 * deep, while their text stays. HtmlTags finds the tags one by one, OpenElements keeps a stack of
 * the open elements and decides on each tag, and bounded_nesting copies everything but the refused
 * tags. Tags must reach OpenElements in document order, because each decision rests on the stack
 * left by the earlier ones.
 */
#include "html_nesting.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "narv/ingest/document_parser.hpp"

namespace narv::ingest::office {

namespace {

using namespace std::string_view_literals;

template <std::size_t N>
bool among(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array kVoid = {"area"sv,  "base"sv,  "basefont"sv, "bgsound"sv, "br"sv,    "col"sv,    "embed"sv,
                              "frame"sv, "hr"sv,    "image"sv,    "img"sv,     "input"sv, "keygen"sv, "link"sv,
                              "meta"sv,  "param"sv, "source"sv,   "track"sv,   "wbr"sv};
// Their content is text up to their own end tag, never markup.
constexpr std::array kRawText = {"script"sv, "style"sv,   "textarea"sv, "title"sv,    "xmp"sv,
                                 "iframe"sv, "noembed"sv, "noframes"sv, "noscript"sv, "plaintext"sv};
// An end tag does not reach past these to close an element below them.
constexpr std::array kScopeBoundary = {"applet"sv,  "caption"sv, "html"sv,     "table"sv, "td"sv,  "th"sv,
                                       "marquee"sv, "object"sv,  "template"sv, "svg"sv,   "math"sv};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Elements that a start tag of `name` ends when one is the innermost open element.
// Start tags of blocks, which end an open paragraph.
constexpr std::array kEndParagraph = {
    "address"sv, "article"sv, "aside"sv, "blockquote"sv, "details"sv, "div"sv,     "dl"sv,    "fieldset"sv, "figure"sv,
    "footer"sv,  "form"sv,    "h1"sv,    "h2"sv,         "h3"sv,      "h4"sv,      "h5"sv,    "h6"sv,       "header"sv,
    "hr"sv,      "main"sv,    "nav"sv,   "ol"sv,         "pre"sv,     "section"sv, "table"sv, "ul"sv};

// Looks at the innermost element alone: a div ends the p in <p>a<div>, but not in <p><b>a<div>,
// where b is innermost.
bool ends_previous(std::string_view name, std::string_view previous) {
  if (previous == "p" && among(name, kEndParagraph)) return true;
  if (name == "p" || name == "option") return previous == name;
  return false;
}

// The parts of a table, whose end tags reach past its cells.
constexpr std::array kTableParts = {"table"sv, "caption"sv, "tbody"sv, "thead"sv, "tfoot"sv, "tr"sv, "td"sv, "th"sv};
// The sets below serve close_open in pairs: the elements a start tag ends, and the ancestors where
// its search stops.
constexpr std::array kRows = {"tr"sv};
constexpr std::array kCells = {"td"sv, "th"sv};
constexpr std::array kRowGroups = {"tbody"sv, "thead"sv, "tfoot"sv, "tr"sv, "td"sv, "th"sv};
constexpr std::array kItems = {"li"sv};
constexpr std::array kTerms = {"dt"sv, "dd"sv};
constexpr std::array kTables = {"table"sv, "template"sv, "html"sv};
constexpr std::array kRowsOrTables = {"tr"sv, "table"sv, "template"sv, "html"sv};
constexpr std::array kLists = {"ul"sv, "ol"sv, "table"sv, "template"sv, "html"sv};
constexpr std::array kDefinitionLists = {"dl"sv, "table"sv, "template"sv, "html"sv};
constexpr std::array kDocument = {"template"sv, "html"sv};
constexpr std::array kHead = {"head"sv};

// Where the end tag of raw text element `name` starts at or after `from`, else the end.
std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
  for (auto at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    if (html.size() - at - 2 < name.size()) break;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(html[at + 2 + k]) == name[k];
    if (same) return at;
  }
  return html.size();
}

// The byte after the '>' that ends the tag whose name ends at `from` (attribute values in
// quotes may hold '>'), and whether it was written self-closing.
std::pair<std::size_t, bool> tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  char previous = 0;  // the last character outside white space and quotes
  for (std::size_t at = from; at < html.size(); ++at) {
    char c = html[at];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    // A quote opens a value only after '=', with white space allowed between them, so a stray
    // quote can't swallow the rest of the text. In <a title="x > y"> the first '>' is skipped and
    // the second ends the tag.
    if ((c == '"' || c == '\'') && previous == '=') {
      quote = c;
      previous = 0;
      continue;
    }
    if (c == '>') return {at + 1, previous == '/'};
    if (!is_space(c)) previous = c;
  }
  return {html.size(), false};
}

constexpr std::size_t kStopCheckBytes = 1 << 16;

}  // namespace

bool HtmlTags::next(Tag& tag) {
  while (at_ < html_.size()) {
    // The last tag returned opened a raw text element, so its content is skipped up to the end
    // tag, which is then returned like other tags: <script>a<b</script> gives two tags and no b.
    if (!raw_.empty()) {
      at_ = raw_text_end(html_, at_, raw_);
      raw_.clear();
      continue;
    }
    const auto lt = html_.find('<', at_);
    if (lt == std::string_view::npos) break;
    const auto rest = html_.substr(lt);
    if (rest.starts_with("<!--")) {
      auto end = html_.find("-->", lt + 4);
      at_ = end == std::string_view::npos ? html_.size() : end + 3;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      auto end = html_.find('>', lt);
      at_ = end == std::string_view::npos ? html_.size() : end + 1;
      continue;
    }
    const bool closing = rest.starts_with("</");
    std::size_t name_end = lt + (closing ? 2 : 1);
    if (name_end >= html_.size() || !is_letter(html_[name_end])) {
      // A '<' without a name after it, as in "a < b", is plain text.
      at_ = lt + 1;
      continue;
    }
    tag.name.clear();
    while (name_end < html_.size() && !is_space(html_[name_end]) && html_[name_end] != '/' && html_[name_end] != '>')
      tag.name += lower(html_[name_end++]);
    const auto [end, self_closing] = tag_end(html_, name_end);
    tag.begin = lt;
    tag.end = end;
    tag.closing = closing;
    tag.self_closing = self_closing;
    at_ = end;
    if (!closing && among(tag.name, kRawText)) raw_ = tag.name;
    return true;
  }
  at_ = html_.size();
  return false;
}

OpenElements::OpenElements(std::size_t max_depth, std::vector<std::string> open)
    : max_depth_(max_depth), open_(std::move(open)) {
  for (const auto& name : open_)
    if (name == "svg" || name == "math") ++foreign_;
}

template <std::size_t N, std::size_t M>
void OpenElements::close_open(const std::array<std::string_view, N>& names,
                              const std::array<std::string_view, M>& boundaries) {
  // Searches from the innermost element outwards and closes the match with all it contains. For a
  // new tr with table, tr, td open, td and tr are closed and table stays; with a second table open
  // inside the td, the search stops there and nothing is closed.
  for (auto k = open_.size(); k > 0; --k) {
    if (among(open_[k - 1], names)) {
      while (open_.size() >= k) pop();
      return;
    }
    if (among(open_[k - 1], boundaries)) return;
  }
}

void OpenElements::pop() {
  if (open_.back() == "svg" || open_.back() == "math") --foreign_;
  open_.pop_back();
}

bool OpenElements::take(const HtmlTags::Tag& tag) {
  if (tag.closing) {
    // The end tag of a refused start tag must go too, or it would close an outer element of the
    // same name. At depth 2, the third of three nested divs is refused, so the first </div> is
    // dropped and the other two close the divs that were kept.
    if (auto it = left_out_.find(tag.name); it != left_out_.end() && it->second > 0) {
      --it->second;
      return false;
    }
    const bool table_part = among(tag.name, kTableParts);
    for (auto k = open_.size(); k > 0; --k) {
      if (open_[k - 1] == tag.name) {
        while (open_.size() >= k) pop();
        break;
      }
      const auto& name = open_[k - 1];
      // A </div> inside a cell can't close a div around the table, a </tr> passes its cells but
      // not its table, and a </table> passes everything up to a template or html.
      const bool boundary = !table_part           ? among(name, kScopeBoundary)
                            : tag.name == "table" ? among(name, kDocument)
                                                  : among(name, kTables);
      if (boundary) break;
    }
    return true;
  }
  // These never hold open elements, so they take no depth. The self-closing slash counts only
  // inside svg or math, since HTML ignores it elsewhere: <div/> opens a div.
  if (among(tag.name, kRawText) || among(tag.name, kVoid) || (tag.self_closing && foreign_ > 0)) return true;
  if (!open_.empty() && ends_previous(tag.name, open_.back())) pop();
  // A row, a cell, an item or a term ends the one still open before it.
  if (tag.name == "tr") close_open(kRows, kTables);
  else if (tag.name == "td" || tag.name == "th") close_open(kCells, kRowsOrTables);
  else if (tag.name == "tbody" || tag.name == "thead" || tag.name == "tfoot") close_open(kRowGroups, kTables);
  else if (tag.name == "li") close_open(kItems, kLists);
  else if (tag.name == "dt" || tag.name == "dd") close_open(kTerms, kDefinitionLists);
  else if (tag.name == "body") close_open(kHead, kDocument);
  if (open_.size() >= max_depth_) {
    ++left_out_[tag.name];
    return false;
  }
  open_.push_back(tag.name);
  if (tag.name == "svg" || tag.name == "math") ++foreign_;
  return true;
}

std::string bounded_nesting(std::string_view html, std::size_t max_depth, std::stop_token stop) {
  std::string out;
  out.reserve(html.size());
  OpenElements open(max_depth);
  std::size_t copied = 0;  // html before this is in out, or left out
  std::size_t next_stop_check = kStopCheckBytes;
  HtmlTags tags(html);
  HtmlTags::Tag tag;
  while (tags.next(tag)) {
    // The stop token is looked at about once per 64 KiB of input, at the first tag past the mark,
    // rather than at each tag.
    if (tag.begin >= next_stop_check) {
      if (stop.stop_requested()) throw ParseError::failed("the read was stopped");
      next_stop_check = tag.begin + kStopCheckBytes;
    }
    if (open.take(tag)) continue;
    // With depth 1, <b><b>x</b></b> loses its second <b> at 3 to 6 and the </b> at 7 to 11: "<b>"
    // is copied, then "x", and the tail adds "</b>". When no tag is refused, the tail is the whole
    // input unchanged.
    out.append(html.substr(copied, tag.begin - copied));
    copied = tag.end;
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace narv::ingest::office
