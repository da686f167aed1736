/*
 * Replaces the service's findings and the caller's extra words in a text with bracketed labels.
 * Findings count in characters and regex matches in bytes, so a table of character starts brings
 * both to character spans. The spans are then sorted, overlapping ones are joined, and the output
 * is put together in one pass from left to right.
 */
#include "narv/core/text_redactor.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "narv/platform/regex.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::core::text_redactor {
namespace {

struct Span {
  std::size_t start, end;  // characters, end exclusive
  std::string label;
};

// The byte offset of every character, plus the text's length at the end. A byte that does not
// begin a valid UTF-8 sequence counts as one character of its own.
std::vector<std::size_t> character_starts(std::string_view text) {
  // "aé" gives 0, 1, 3: the extra last entry lets an exclusive end equal to the character count be
  // looked up like any other.
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    std::size_t len = platform::utf8::sequence_length(text, i);
    i += len > 0 ? len : 1;
  }
  starts.push_back(text.size());
  return starts;
}

std::size_t character_at(const std::vector<std::size_t>& starts, std::size_t byte) {
  return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), byte) - starts.begin());
}

// Every regular-expression metacharacter escaped; other characters stand for themselves.
std::string escaped(std::string_view word) {
  std::string out;
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte characters, which a backslash would break apart.
    bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

std::vector<Span> finding_spans(std::string_view text, const std::vector<std::size_t>& starts,
                                const std::vector<api::PiiEntity>& entities, const std::vector<std::string>& keep) {
  const auto n = static_cast<std::int64_t>(starts.size() - 1);
  std::vector<Span> spans;
  for (const auto& e : entities) {
    std::int64_t end = 0;
    // Findings may reach outside the text. Offset -5 with length 10 covers 0 to 5; a sum that
    // overflows upwards is cut to the end of the text, and one that overflows downwards becomes
    // empty and is dropped.
    if (__builtin_add_overflow(e.offset, e.length, &end))
      end = e.length > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    std::int64_t start = std::max<std::int64_t>(e.offset, 0);
    end = std::clamp<std::int64_t>(end, 0, n);
    if (start >= end) continue;
    auto from = starts[static_cast<std::size_t>(start)], to = starts[static_cast<std::size_t>(end)];
    auto lowered = platform::utf8::lower(text.substr(from, to - from));
    // A keep word anywhere inside a finding drops the whole finding: "main" leaves "12 Main
    // Street" readable.
    bool kept = std::any_of(keep.begin(), keep.end(),
                            [&](const std::string& k) { return lowered.find(k) != std::string::npos; });
    if (!kept) spans.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end), e.category});
  }
  return spans;
}

void include_spans(std::string_view text, const std::vector<std::size_t>& starts, const std::string& word,
                   std::vector<Span>& spans) {
  std::optional<platform::Regex> regex;
  try {
    regex.emplace("\\b" + escaped(word) + "\\b", platform::Regex::Caseless);
  } catch (const platform::RegexError&) {
    // A word whose pattern doesn't compile is skipped, and the other words still apply.
    return;
  }
  for (const auto& m : regex->find_all(text))
    if (m.end > m.begin)  // a whole word is never empty
      spans.push_back({character_at(starts, m.begin), character_at(starts, m.end), "Redacted"});
}

}  // namespace

Redacted redact(std::string_view text, const std::vector<api::PiiEntity>& entities,
                const std::vector<std::string>& include_words, const std::vector<std::string>& keep_words) {
  std::vector<std::string> keep;
  // An empty keep word would be found in every finding and so switch them all off.
  for (const auto& k : keep_words)
    if (!k.empty()) keep.push_back(platform::utf8::lower(k));

  auto starts = character_starts(text);
  auto spans = finding_spans(text, starts, entities, keep);
  for (const auto& word : include_words)
    if (!word.empty()) include_spans(text, starts, word, spans);

  // On equal starts the longer span comes first, so its label is the one kept; a full tie leaves a
  // finding ahead of an extra word.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start < b.start || (a.start == b.start && a.end > b.end);
  });
  std::vector<Span> taken;
  for (auto& span : spans) {
    if (!taken.empty() && span.start < taken.back().end) {
      // 0-5 and 3-8 become 0-8 under the first label, while 0-5 and 5-8 only touch and stay two.
      taken.back().end = std::max(taken.back().end, span.end);
      continue;
    }
    taken.push_back(std::move(span));
  }

  Redacted out;
  std::size_t at = 0;  // characters written so far
  for (const auto& span : taken) {
    out.text.append(text.substr(starts[at], starts[span.start] - starts[at]));
    out.text += "[" + span.label + "]";
    at = span.end;
  }
  out.text.append(text.substr(starts[at]));
  out.count = taken.size();
  return out;
}

}  // namespace narv::core::text_redactor
