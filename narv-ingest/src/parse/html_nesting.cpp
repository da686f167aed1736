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
bool ends_previous(std::string_view name, std::string_view previous) {
  if (name == "p" || name == "li" || name == "tr" || name == "option") return previous == name;
  if (name == "td" || name == "th") return previous == "td" || previous == "th";
  if (name == "dt" || name == "dd") return previous == "dt" || previous == "dd";
  return false;
}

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

std::string bounded_nesting(std::string_view html, std::size_t max_depth, std::stop_token stop) {
  std::string out;
  out.reserve(html.size());
  std::vector<std::string> open;                          // never longer than max_depth
  std::size_t foreign = 0;                                // open svg and math elements, where "/>" closes any element
  std::unordered_map<std::string, std::size_t> left_out;  // per name: start tags left out, not yet ended
  std::size_t copied = 0;                                 // html before this is in out, or left out
  std::size_t next_stop_check = kStopCheckBytes;
  const auto leave_out = [&](std::size_t from, std::size_t to) {
    out.append(html.substr(copied, from - copied));
    copied = to;
  };
  const auto pop = [&] {
    if (open.back() == "svg" || open.back() == "math") --foreign;
    open.pop_back();
  };

  std::size_t at = 0;
  std::string name;
  while (at < html.size()) {
    if (at >= next_stop_check) {
      if (stop.stop_requested()) throw ParseError::failed("the read was stopped");
      next_stop_check = at + kStopCheckBytes;
    }
    const auto lt = html.find('<', at);
    if (lt == std::string_view::npos) break;
    const auto rest = html.substr(lt);
    if (rest.starts_with("<!--")) {
      auto end = html.find("-->", lt + 4);
      at = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      auto end = html.find('>', lt);
      at = end == std::string_view::npos ? html.size() : end + 1;
      continue;
    }
    const bool closing = rest.starts_with("</");
    std::size_t name_end = lt + (closing ? 2 : 1);
    if (name_end >= html.size() || !is_letter(html[name_end])) {
      at = lt + 1;
      continue;
    }
    name.clear();
    while (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>')
      name += lower(html[name_end++]);
    const auto [end, self_closing] = tag_end(html, name_end);
    at = end;

    if (closing) {
      if (auto it = left_out.find(name); it != left_out.end() && it->second > 0) {
        --it->second;
        leave_out(lt, end);
        continue;
      }
      for (auto k = open.size(); k > 0; --k) {
        if (open[k - 1] == name) {
          while (open.size() >= k) pop();
          break;
        }
        if (among(open[k - 1], kScopeBoundary)) break;
      }
      continue;
    }
    if (among(name, kRawText)) {
      at = raw_text_end(html, end, name);
      continue;
    }
    if (among(name, kVoid) || (self_closing && foreign > 0)) continue;
    if (!open.empty() && ends_previous(name, open.back())) pop();
    if (open.size() >= max_depth) {
      ++left_out[name];
      leave_out(lt, end);
      continue;
    }
    open.push_back(name);
    if (name == "svg" || name == "math") ++foreign;
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace narv::ingest::office
