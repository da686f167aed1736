/*
 * Turns titles into file names and text into YAML, CSV and XML fields. Text is first made valid
 * UTF-8 and then walked one code point at a time, except in csv, which works on bytes.
 * unique_note_names passes each title through safe_filename and then settles clashes against the
 * names already in use. Nothing is kept between calls.
 */
#include "narv/graph/export_names.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "narv/platform/utf8.hpp"

namespace narv::graph {
namespace {

// Both limits hold at once: 120 one-byte characters fit, but four-byte ones stop at 50, which fill
// the 200 bytes.
constexpr std::size_t kMaxCharacters = 120;
constexpr std::size_t kMaxBytes = 200;

bool replaced_by_blank(char32_t c) {
  // clang-format off
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>':
    case '|': case '[': case ']': case '#': case '^': case '\n': case '\r': case '\0':
      return true;
    default:
      return false;
  }
  // clang-format on
}

// Calls `f(code_point, bytes)` for each character.
template <class F>
void each_character(std::string_view s, F&& f) {
  platform::utf8::for_each_code_point(
      s, [&](char32_t c, std::size_t begin, std::size_t end) { f(c, s.substr(begin, end - begin)); });
}

}  // namespace

std::string safe_filename(std::string_view title) {
  const std::string valid = platform::utf8::lossy(title);
  std::string joined;
  bool pending_blank = false;
  each_character(valid, [&](char32_t c, std::string_view bytes) {
    if (replaced_by_blank(c) || platform::utf8::is_white_space(c)) {
      // A blank is only noted here and written before the next kept character, so a run becomes
      // one space and none stands at either end of `joined`: "a: b" gives "a b".
      pending_blank = !joined.empty();
      return;
    }
    if (pending_blank) joined += ' ';
    pending_blank = false;
    joined += bytes;
  });

  std::string cut;
  std::size_t characters = 0;
  each_character(joined, [&](char32_t, std::string_view bytes) {
    if (characters >= kMaxCharacters || cut.size() + bytes.size() > kMaxBytes) {
      // Ends the cut for good; otherwise a shorter character further on could still fit the byte
      // limit and be added after a gap.
      characters = kMaxCharacters;
      return;
    }
    cut += bytes;
    ++characters;
  });
  // "." and ".." would name the folder itself or its parent.
  if (cut.find_first_not_of('.') == std::string::npos) return "Untitled";
  return cut;
}

std::unordered_map<std::int64_t, std::string> unique_note_names(
    const std::vector<std::pair<std::int64_t, std::string>>& items, const std::vector<std::string>& taken) {
  std::unordered_set<std::string> used;
  for (const auto& name : taken) used.insert(platform::utf8::lower(name));
  std::unordered_map<std::int64_t, std::string> names;
  names.reserve(items.size());
  for (const auto& [id, title] : items) {
    const std::string base = safe_filename(title);
    std::string candidate = base;
    std::string folded = platform::utf8::lower(candidate);
    // Lower-case forms are compared, so with "Pond" in use "pond" becomes "pond 2", or "pond 3" if
    // that is in use too. Items are served in order, so the earlier one keeps the plain name.
    for (int n = 2; used.count(folded); ++n) {
      candidate = fmt::format("{} {}", base, n);
      folded = platform::utf8::lower(candidate);
    }
    used.insert(std::move(folded));
    names[id] = std::move(candidate);
  }
  return names;
}

std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  each_character(platform::utf8::lossy(text), [&](char32_t c, std::string_view bytes) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += '\t';
    else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    else if (c == 0x2028 || c == 0x2029 || c == 0xfeff) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    else out += bytes;
  });
  out += '"';
  return out;
}

std::string csv(std::string_view field) {
  // A field without these characters goes out bare; otherwise it is quoted and its quotes doubled,
  // so a"b becomes "a""b". Bytes suffice, as no part of a multi-byte UTF-8 character equals an
  // ASCII one.
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Invalid bytes read as U+FFFD; control characters and U+FFFE, U+FFFF have no place in XML.
  each_character(platform::utf8::lossy(text), [&](char32_t c, std::string_view bytes) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xfffe || c == 0xffff) return;
    // An apostrophe passes unescaped, so an attribute value made from this text has to stand in
    // double quotes.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += bytes;
    }
  });
  return out;
}

}  // namespace narv::graph
