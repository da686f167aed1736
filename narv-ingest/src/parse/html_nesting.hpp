#pragma once
// The HTML that gumbo is given, with its nesting bounded. gumbo looks through the whole stack of
// open elements for most tags it meets, so its time grows with the square of a page's depth: a
// hostile page of a few hundred thousand nested elements would hold a reader for many minutes.
#include <array>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "narv/ingest/office.hpp"

namespace narv::ingest::office {

// The tags of a page in order, as an HTML tokenizer meets them: comments, doctypes and
// processing instructions passed over, and the content of raw text elements (script, style,
// textarea, ...) never read as markup. A construct that the text ends inside ends the tags.
class HtmlTags {
 public:
  struct Tag {
    std::size_t begin = 0;  // its '<'
    std::size_t end = 0;    // after its '>'
    bool closing = false;
    bool self_closing = false;
    std::string name;  // in lower case
  };
  explicit HtmlTags(std::string_view html) : html_(html) {}
  // The next tag; false at the end.
  bool next(Tag& tag);

 private:
  std::string_view html_;
  std::size_t at_ = 0;
  std::string raw_;  // the raw text element whose content comes next
};

// The elements open at a point of a page, counted the way an HTML parser opens and closes them
// (void elements, elements ended by their next sibling, raw text, end tags that match nothing in
// scope), never more than `max_depth` deep.
class OpenElements {
 public:
  explicit OpenElements(std::size_t max_depth, std::vector<std::string> open = {});
  // Takes the next tag. False when it is left out: a start tag that would open an element past
  // the depth, or the end tag of one left out.
  bool take(const HtmlTags::Tag& tag);
  // The names of the open elements, the outermost first.
  const std::vector<std::string>& names() const { return open_; }

 private:
  void pop();
  // Ends the innermost open element among `names` and all inside it, unless one of
  // `boundaries` is open inside it.
  template <std::size_t N, std::size_t M>
  void close_open(const std::array<std::string_view, N>& names, const std::array<std::string_view, M>& boundaries);
  std::size_t max_depth_;
  std::vector<std::string> open_;
  std::size_t foreign_ = 0;                                // open svg and math elements, where "/>" closes any element
  std::unordered_map<std::string, std::size_t> left_out_;  // per name: start tags left out, not yet ended
};

// `html` with the start tags that would open an element deeper than `max_depth`, and their end
// tags, left out: the text they held stays where it was, one level up. The depth is counted the
// way an HTML parser opens and closes elements (void elements, elements ended by their next
// sibling, raw text, comments, end tags that match nothing in scope); everything else is copied
// as it is. Throws ParseError::failed when `stop` is requested.
std::string bounded_nesting(std::string_view html, std::size_t max_depth, std::stop_token stop = {});

}  // namespace narv::ingest::office
