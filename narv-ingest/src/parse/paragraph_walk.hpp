#pragma once
// The walk over an office document's XML that keeps the text of its paragraphs: the same events
// give the same text whether they come from a document's tree held whole or from a document
// read in parts (XmlStream).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml_stream.hpp"

namespace narv::ingest::office {

class ParagraphWalk final : public XmlStream::Events {
 public:
  // Where the paragraphs' text goes.
  class Output {
   public:
    virtual ~Output() = default;
    // More text of the current paragraph, untrimmed.
    virtual void append(std::string_view text) = 0;
    virtual void paragraph_ends() = 0;
  };

  // Paragraphs are the elements whose local name is `paragraph`; inside them only text within
  // `text_element` counts when one is given.
  ParagraphWalk(std::string_view paragraph, std::optional<std::string_view> text_element, Output& out)
      : paragraph_(paragraph), text_element_(text_element), out_(out) {}

  // Names are qualified; their local names are compared.
  void start(std::string_view name) override;
  void end(std::string_view name) override;
  void empty(std::string_view name) override;
  // References are decoded here (lt, gt, amp, quot, apos and numeric ones; anything else names
  // nothing). One that does not end within its text throws ParseError::failed.
  void text(std::string_view raw, std::uint64_t offset) override;
  void text_ends() override;

 private:
  bool takes_text() const { return depth_ > 0 && (!text_element_ || in_text_); }
  void keep_reference(std::string_view part);
  void end_reference();

  std::string_view paragraph_;
  std::optional<std::string_view> text_element_;
  Output& out_;
  std::size_t depth_ = 0;
  bool in_text_ = false;
  // A reference whose ';' has not come yet: its first bytes (no name it could be is longer).
  bool in_reference_ = false;
  std::string reference_;
  bool reference_too_long_ = false;
  std::uint64_t reference_at_ = 0;
};

// The paragraphs of a document held whole: trimmed, empty ones left out, joined by blank lines.
class HeldParagraphs final : public ParagraphWalk::Output {
 public:
  void append(std::string_view text) override { current_ += text; }
  void paragraph_ends() override;
  std::string joined() const;

 private:
  std::vector<std::string> finished_;
  std::string current_;
};

// The same text as HeldParagraphs joins, appended to `out` as it comes: what it holds is a
// paragraph's white space that may yet turn out to end it, and the first bytes of a character
// whose rest has not come.
class JoinedParagraphs final : public ParagraphWalk::Output {
 public:
  // Where the text goes from now on.
  void write_to(std::string& out) { out_ = &out; }
  void append(std::string_view text) override;
  void paragraph_ends() override;
  // Some paragraph held text other than white space.
  bool any() const { return any_; }

 private:
  void pass_on(bool ends);
  std::string* out_ = nullptr;
  std::string held_;
  std::size_t pass_at_ = 0;  // held_'s size at which its text is looked at again
  bool begun_ = false;       // the current paragraph's text has begun
  bool any_ = false;
};

}  // namespace narv::ingest::office
