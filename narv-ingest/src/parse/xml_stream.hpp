#pragma once
// A forward reader of XML given in parts of any size, for a document too long to hold: it keeps
// only the names of the open elements and the name being read, and reports what the paragraph
// walk needs, as a whole document's tree shows it with minimal parsing (text unaltered, its
// references left as written; comments, CDATA sections, processing instructions and the
// document type passed over; end tags matched to their start tags).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace narv::ingest::office {

class XmlStream {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    virtual void start(std::string_view name) = 0;
    virtual void end(std::string_view name) = 0;
    // An element written as <name .../>.
    virtual void empty(std::string_view name) = 0;
    // Text between markup as written, starting at `offset` in the document; one text may come
    // in several parts, and text_ends follows its last.
    virtual void text(std::string_view raw, std::uint64_t offset) = 0;
    virtual void text_ends() = 0;
  };

  explicit XmlStream(Events& events) : events_(events) {}

  // The next bytes of the document. Malformed markup throws ParseError::failed with the
  // reader's description and the offset where it was found.
  void feed(std::string_view part);
  // The document has ended: an element still open, or markup left unfinished, is an error.
  void finish();

 private:
  enum class State {
    Text,
    Open,  // after '<'
    Bang,  // after "<!", until it tells a comment, a CDATA section or a document type
    Comment,
    Cdata,
    Instruction,
    Doctype,
    StartName,
    Tag,  // inside a start tag, between attributes
    AttributeName,
    BeforeEquals,
    BeforeValue,
    Value,
    AfterValue,
    SelfClosing,  // after the '/' of "<name/>"
    EndName,
    EndTail,  // white space after an end tag's name
  };
  [[noreturn]] void fail(const char* what, std::uint64_t at) const;
  void start_element();
  void end_element();

  Events& events_;
  State state_ = State::Text;
  std::uint64_t base_ = 0;  // offset of the part being read
  std::string name_;
  std::uint64_t name_at_ = 0;
  std::vector<std::string> open_;
  std::string marker_;
  std::size_t closing_ = 0;  // closing characters of a comment, CDATA section or instruction seen
  char quote_ = 0;
  std::size_t brackets_ = 0;
  bool in_text_ = false;
};

}  // namespace narv::ingest::office
