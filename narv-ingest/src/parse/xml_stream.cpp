/*
 * Runs XML through a state machine and reports its elements and text to an Events object as they
 * are met. The place reached in the markup lives in members, so a part may end anywhere, even
 * inside a name or a closing "-->", and the next feed goes on from there. A tag's name is gathered
 * in name_ and kept until the tag's '>', while open_ holds the names that end tags must match,
 * innermost last. Parts have to be fed in document order, with finish after the last one.
 */
#include "xml_stream.hpp"

#include "narv/ingest/document_parser.hpp"

namespace narv::ingest::office {

namespace {

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Names as the whole-document reader takes them: any byte of a multi-byte character counts.
bool name_start(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == ':' || b >= 0x80;
}
// Digits, '-' and '.' may continue a name but not begin it.
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

constexpr std::string_view kComment = "--";
constexpr std::string_view kCdata = "[CDATA[";
constexpr std::string_view kDoctype = "DOCTYPE";

constexpr const char* kUnrecognised = "Could not determine tag type";
constexpr const char* kBadStart = "Error parsing start element tag";
constexpr const char* kBadAttribute = "Error parsing element attribute";
constexpr const char* kBadEnd = "Error parsing end element tag";
constexpr const char* kMismatch = "Start-end tags mismatch";

}  // namespace

void XmlStream::fail(const char* what, std::uint64_t at) const {
  throw ParseError::failed(std::string(what) + " at offset " + std::to_string(at));
}

void XmlStream::start_element() {
  // name_ still holds the tag's name here, since the attribute states move past their bytes
  // without storing them.
  open_.push_back(name_);
  events_.start(name_);
  state_ = State::Text;
}

void XmlStream::end_element() {
  // The empty check comes first because back() on an empty vector is undefined. It also catches an
  // end tag with nothing open.
  if (open_.empty() || open_.back() != name_) fail(kMismatch, name_at_);
  events_.end(name_);
  open_.pop_back();
  state_ = State::Text;
}

void XmlStream::feed(std::string_view part) {
  std::size_t i = 0;
  while (i < part.size()) {
    const char c = part[i];
    // Offsets count from the start of the document: with 100 bytes in earlier parts, index 5 of
    // this one is 105.
    const std::uint64_t at = base_ + i;
    switch (state_) {
      case State::Text: {
        const auto lt = part.find('<', i);
        const auto end = lt == std::string_view::npos ? part.size() : lt;
        if (end > i) {
          events_.text(part.substr(i, end - i), at);
          // Stays set across parts, so a text split between two of them gets one text_ends, at the
          // next '<' or in finish.
          in_text_ = true;
        }
        if (lt == std::string_view::npos) {
          i = part.size();
          // Skips the ++i below the switch, as i has already been moved.
          continue;
        }
        if (in_text_) events_.text_ends();
        in_text_ = false;
        state_ = State::Open;
        i = lt + 1;
        continue;
      }
      case State::Open:
        if (c == '/') {
          state_ = State::EndName;
          name_.clear();
          name_at_ = at + 1;
        } else if (c == '!') {
          state_ = State::Bang;
          marker_.clear();
        } else if (c == '?') {
          state_ = State::Instruction;
          // The '?' of "<?" is not counted, so "<?>" does not close itself.
          closing_ = 0;
        } else if (name_start(c)) {
          state_ = State::StartName;
          name_.assign(1, c);
          name_at_ = at;
        } else {
          fail(kUnrecognised, at);
        }
        break;
      case State::Bang: {
        // The marker grows a byte at a time and is kept while it begins one of the three known
        // ones: "<![CD" may be cut there and completed by the next part, while "<!-x" fails at the
        // 'x'.
        marker_ += c;
        // The dashes that open a comment don't count towards its end, so "<!-->" is still open.
        closing_ = 0;
        if (marker_ == kComment) state_ = State::Comment;
        else if (marker_ == kCdata) state_ = State::Cdata;
        else if (marker_ == kDoctype) {
          state_ = State::Doctype;
          quote_ = 0;
          brackets_ = 0;
        } else if (!kComment.starts_with(marker_) && !kCdata.starts_with(marker_) && !kDoctype.starts_with(marker_)) {
          fail(marker_[0] == '-'   ? "Error parsing comment"
               : marker_[0] == '[' ? "Error parsing CDATA section"
               : marker_[0] == 'D' ? "Error parsing document type declaration"
                                   : kUnrecognised,
               at);
        }
        break;
      }
      case State::Comment:
      case State::Cdata: {
        // "-->" or "]]>": the last two of the run of dashes (brackets) before a '>'.
        const char run = state_ == State::Comment ? '-' : ']';
        // The run may be longer than two: "--->" counts 3 and closes, while in "-- >" the space
        // sets the count back to 0.
        if (c == run) ++closing_;
        else if (c == '>' && closing_ >= 2) state_ = State::Text;
        else closing_ = 0;
        break;
      }
      case State::Instruction:
        if (c == '>' && closing_ == 1) state_ = State::Text;
        else closing_ = c == '?' ? 1 : 0;
        break;
      case State::Doctype:
        // Inside quotes, a '>' or a bracket is plain text. Outside them, a '>' ends the
        // declaration only when no '[' is open.
        if (quote_) {
          if (c == quote_) quote_ = 0;
        } else if (c == '"' || c == '\'') {
          quote_ = c;
        } else if (c == '[') {
          ++brackets_;
        } else if (c == ']') {
          // A ']' without its '[' is ignored, since the unsigned count would wrap and no later '>'
          // could end the declaration.
          if (brackets_ > 0) --brackets_;
        } else if (c == '>' && brackets_ == 0) {
          state_ = State::Text;
        }
        break;
      case State::StartName:
        if (name_char(c)) name_ += c;
        else if (white(c)) state_ = State::Tag;
        else if (c == '/') state_ = State::SelfClosing;
        else if (c == '>') start_element();
        else fail(kBadStart, at);
        break;
      case State::Tag:
        if (white(c)) break;
        if (c == '/') state_ = State::SelfClosing;
        else if (c == '>') start_element();
        else if (name_start(c)) state_ = State::AttributeName;
        else fail(kBadAttribute, at);
        break;
      case State::AttributeName:
        if (name_char(c)) break;
        if (white(c)) state_ = State::BeforeEquals;
        else if (c == '=') state_ = State::BeforeValue;
        else fail(kBadAttribute, at);
        break;
      case State::BeforeEquals:
        if (white(c)) break;
        if (c == '=') state_ = State::BeforeValue;
        else fail(kBadAttribute, at);
        break;
      case State::BeforeValue:
        if (white(c)) break;
        if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = State::Value;
        } else {
          fail(kBadAttribute, at);
        }
        break;
      case State::Value: {
        // Only the quote that opened the value ends it, so a '>', a '<' or the other quote may
        // stand inside. Without it in this part, the rest is skipped and the state stays for the
        // next.
        const auto closing = part.find(quote_, i);
        if (closing == std::string_view::npos) {
          i = part.size();
          continue;
        }
        state_ = State::AfterValue;
        i = closing + 1;
        continue;
      }
      case State::AfterValue:
        // Attributes need white space between them: a="1"b="2" fails at the 'b'.
        if (white(c)) state_ = State::Tag;
        else if (c == '/') state_ = State::SelfClosing;
        else if (c == '>') start_element();
        else fail(kBadAttribute, at);
        break;
      case State::SelfClosing:
        if (c != '>') fail(kBadStart, at);
        // Never put in open_, as no end tag will follow.
        events_.empty(name_);
        state_ = State::Text;
        break;
      case State::EndName:
        // The first byte must be able to start a name, so "</1>" and "</ p>" both fail right after
        // the slash.
        if (name_char(c) && (!name_.empty() || name_start(c))) name_ += c;
        else if (name_.empty()) fail(kBadEnd, at);
        else if (white(c)) state_ = State::EndTail;
        else if (c == '>') end_element();
        else fail(kBadEnd, at);
        break;
      case State::EndTail:
        if (white(c)) break;
        if (c == '>') end_element();
        else fail(kBadEnd, at);
        break;
    }
    ++i;
  }
  // Moved only once the whole part is read, because the offsets above are base_ plus an index into
  // it.
  base_ += part.size();
}

void XmlStream::finish() {
  if (in_text_) events_.text_ends();
  in_text_ = false;
  switch (state_) {
    case State::Text: break;
    case State::Comment: fail("Error parsing comment", base_);
    case State::Cdata: fail("Error parsing CDATA section", base_);
    case State::Instruction: fail("Error parsing document declaration/processing instruction", base_);
    case State::Doctype: fail("Error parsing document type declaration", base_);
    case State::EndName:
    case State::EndTail: fail(kBadEnd, base_);
    // Covers a document that stops after '<' or "<!" or within a start tag. As fail does not
    // return, no case runs into the next.
    default: fail(kBadStart, base_);
  }
  if (!open_.empty()) fail(kMismatch, base_);
}

}  // namespace narv::ingest::office
