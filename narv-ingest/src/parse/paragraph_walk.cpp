#include "paragraph_walk.hpp"

#include <algorithm>

#include "narv/ingest/document_parser.hpp"
#include "narv/platform/utf8.hpp"
#include "text_file.hpp"

namespace narv::ingest::office {
namespace utf8 = platform::utf8;

namespace {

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

// Longer than any name a reference may give a character by ("#x" and eight digits).
constexpr std::size_t kLongestReference = 10;

// The first time a paragraph's held text is looked at, and how far it may grow before it is
// looked at again.
constexpr std::size_t kHeldLook = 64 * 1024;

}  // namespace

void ParagraphWalk::start(std::string_view name) {
  const auto local = local_name(name);
  if (local == paragraph_) ++depth_;
  else if (text_element_ && local == *text_element_) in_text_ = true;
}

void ParagraphWalk::end(std::string_view name) {
  const auto local = local_name(name);
  if (text_element_ && local == *text_element_) {
    in_text_ = false;
  } else if (local == paragraph_ && depth_ > 0) {
    if (depth_ == 1) {
      out_.paragraph_ends();
      depth_ = 0;
    } else {
      --depth_;  // a nested paragraph's text joins its outer paragraph
    }
  }
}

void ParagraphWalk::empty(std::string_view name) {
  if (depth_ == 0) return;
  const auto local = local_name(name);
  if (local == "tab") out_.append("\t");
  else if (local == "s") out_.append(" ");
  else if (local == "line-break" || local == "br") out_.append("\n");
}

void ParagraphWalk::keep_reference(std::string_view part) {
  const auto room = kLongestReference - std::min(kLongestReference, reference_.size());
  reference_.append(part.substr(0, room));
  reference_too_long_ = reference_too_long_ || part.size() > room;
}

void ParagraphWalk::end_reference() {
  std::string decoded;
  if (!reference_too_long_) append_reference(decoded, reference_);
  out_.append(decoded);
  in_reference_ = false;
  reference_.clear();
  reference_too_long_ = false;
}

void ParagraphWalk::text(std::string_view raw, std::uint64_t offset) {
  if (!takes_text()) return;
  std::size_t at = 0;
  if (in_reference_) {
    const auto semicolon = raw.find(';');
    keep_reference(raw.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return;
    end_reference();
    at = semicolon + 1;
  }
  while (at < raw.size()) {
    const auto amp = raw.find('&', at);
    if (amp == std::string_view::npos) {
      out_.append(raw.substr(at));
      return;
    }
    out_.append(raw.substr(at, amp - at));
    in_reference_ = true;
    reference_at_ = offset + amp;
    const auto semicolon = raw.find(';', amp + 1);
    keep_reference(
        raw.substr(amp + 1, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - amp - 1));
    if (semicolon == std::string_view::npos) return;
    end_reference();
    at = semicolon + 1;
  }
}

void ParagraphWalk::text_ends() {
  if (in_reference_) throw ParseError::failed("unterminated reference at offset " + std::to_string(reference_at_));
}

void HeldParagraphs::paragraph_ends() {
  finished_.emplace_back(utf8::trim_white_space(current_));
  current_.clear();
}

std::string HeldParagraphs::joined() const {
  std::string out;
  for (const auto& p : finished_) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

void JoinedParagraphs::append(std::string_view text) {
  held_ += text;
  if (held_.size() >= std::max(pass_at_, kHeldLook)) pass_on(false);
}

void JoinedParagraphs::paragraph_ends() { pass_on(true); }

void JoinedParagraphs::pass_on(bool ends) {
  // Only whole characters are judged: the last bytes may begin one that is white space.
  const std::string_view ready(held_.data(), ends ? held_.size() : local::whole_characters(held_));
  const auto core = utf8::trim_white_space(ready);
  if (core.empty()) {
    // White space alone: before the paragraph's text it is trimmed away; after it, it is held
    // until more text shows it inside the paragraph, or the paragraph's end drops it.
    if (!begun_) held_.erase(0, ready.size());
  } else {
    std::size_t from = 0;
    if (!begun_) {
      from = static_cast<std::size_t>(core.data() - held_.data());
      if (any_) *out_ += "\n\n";
      begun_ = any_ = true;
    }
    const auto to = static_cast<std::size_t>(core.data() + core.size() - held_.data());
    out_->append(held_, from, to - from);
    held_.erase(0, to);
  }
  if (ends) {
    held_.clear();
    begun_ = false;
  }
  // What is held now is white space: looked at again once it has doubled, so that a long run of
  // it costs its length once.
  pass_at_ = 2 * held_.size();
}

}  // namespace narv::ingest::office
