#include "fts_snippet.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "narv/graph/store_error.hpp"

namespace narv::graph::fts {
namespace {

// Step for step the auxiliary function of SQLite's FTS5 (its own source is the reference): the
// window scores, the sentence starts, the merged instances and the highlighting walk.

// A text piece as FTS5 appends it: through printf's "%.*s", so it ends at a NUL byte, and a
// negative length means up to the NUL.
void append(std::string& out, const char* z, int n) {
  if (n < 0) n = static_cast<int>(std::strlen(z));
  const void* nul = std::memchr(z, 0, static_cast<std::size_t>(n));
  out.append(z, nul ? static_cast<const char*>(nul) - z : n);
}

// The window of `tokens` tokens from `start`: 1000 for each phrase's first instance in it, 1 for
// every further one; and where a window around those instances would start.
struct Window {
  int score = 0;
  int adjusted = 0;
};

Window score_window(std::span<const Instance> instances, std::span<const int> sizes, std::vector<unsigned char>& seen,
                    int column_size, int start, int tokens) {
  std::fill(seen.begin(), seen.end(), 0);
  Window w;
  int first = -1, last = 0;
  const std::int64_t end = static_cast<std::int64_t>(start) + tokens;
  for (const auto& i : instances) {
    if (i.offset >= start && i.offset < end) {
      auto& s = seen[static_cast<std::size_t>(i.phrase)];
      w.score += s ? 1 : 1000;
      s = 1;
      if (first < 0) first = i.offset;
      last = i.offset + sizes[static_cast<std::size_t>(i.phrase)];
    }
  }
  std::int64_t adjusted = first - (tokens - (last - first)) / 2;
  if (adjusted + tokens > column_size) adjusted = column_size - tokens;
  if (adjusted < 0) adjusted = 0;
  w.adjusted = static_cast<int>(adjusted);
  return w;
}

// The tokens that begin a sentence: the first, and each one after white space that follows a
// full stop or a colon.
std::vector<int> sentence_starts(std::string_view text, const Tokens& tokens) {
  std::vector<int> out;
  for (std::size_t p = 0; p < tokens.list.size(); ++p) {
    if (p == 0) {
      out.push_back(0);
      continue;
    }
    int before = tokens.list[p].start - 1, i = before;
    char c = 0;
    for (; i >= 0; --i) {
      c = text[static_cast<std::size_t>(i)];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    if (i != before && (c == '.' || c == ':')) out.push_back(static_cast<int>(p));
  }
  return out;
}

// Instances that overlap are shown as one marked run.
class Runs {
 public:
  Runs(std::span<const Instance> instances, std::span<const int> sizes) : instances_(instances), sizes_(sizes) {
    next();
  }
  int start = -1, end = -1;
  void next() {
    start = end = -1;
    for (; at_ < instances_.size(); ++at_) {
      const auto& i = instances_[at_];
      int last = i.offset - 1 + sizes_[static_cast<std::size_t>(i.phrase)];
      if (start < 0) {
        start = i.offset;
        end = last;
      } else if (i.offset <= end) {
        if (last > end) end = last;
      } else {
        break;
      }
    }
  }

 private:
  std::span<const Instance> instances_;
  std::span<const int> sizes_;
  std::size_t at_ = 0;
};

// The marks' bytes in the two snippets FTS5 makes: one byte each, so that both texts hold the
// passage's bytes at the same places.
constexpr char kFirstOpen = '\x01', kFirstClose = '\x02', kSecondOpen = '\x03', kSecondClose = '\x04';

// A snippet's text as it is written, and its marks as they are opened and closed.
class MarkedText {
 public:
  std::string text;
  void open() { opened_ = text.size(); }
  void close() {
    if (opened_ && *opened_ < text.size()) marks_.emplace_back(*opened_, text.size());
    opened_.reset();
  }
  Snippet done() && { return {std::move(text), std::move(marks_)}; }

 private:
  std::optional<std::size_t> opened_;
  std::vector<std::pair<std::size_t, std::size_t>> marks_;
};

}  // namespace

const std::string& marked_twice() {
  static const std::string columns = fmt::format(
      "snippet(chunks_fts, 0, char({1}), char({2}), '…', {0}), snippet(chunks_fts, 0, char({3}), char({4}), '…', {0})",
      search::kSnippetTokens, int{kFirstOpen}, int{kFirstClose}, int{kSecondOpen}, int{kSecondClose});
  return columns;
}

Snippet from_markings(std::string_view first, std::string_view second) {
  MarkedText out;
  std::size_t i = 0;
  for (; i < first.size() && i < second.size(); ++i) {
    const char a = first[i], b = second[i];
    if (a == b) out.text += a;
    else if (a == kFirstOpen && b == kSecondOpen) out.open();
    else if (a == kFirstClose && b == kSecondClose) out.close();
    else break;  // not two markings of one text: what follows is shown unmarked
  }
  out.text.append(first.substr(i));
  return std::move(out).done();
}

Snippet snippet(std::string_view text, const Tokens& tokens, std::span<const Instance> instances,
                std::span<const int> phrase_sizes, int column_size, const SnippetForm& form) {
  // The text with its NUL terminator, as FTS5 reads a column.
  const std::string z(text);
  const int n = form.tokens;
  std::vector<unsigned char> seen(phrase_sizes.size());
  const auto starts = sentence_starts(text, tokens);

  int best_start = 0, best_score = 0;
  for (const auto& instance : instances) {
    const int at = instance.offset;
    if (at > column_size) throw StoreError::engine("database disk image is malformed", SQLITE_CORRUPT_VTAB);
    auto around = score_window(instances, phrase_sizes, seen, column_size, at, n);
    if (around.score > best_score) {
      best_score = around.score;
      best_start = around.adjusted;
    }
    if (!starts.empty() && column_size > n) {
      std::size_t j = 0;
      for (; j + 1 < starts.size(); ++j)
        if (starts[j + 1] > at) break;
      if (starts[j] < at) {
        auto from_sentence = score_window(instances, phrase_sizes, seen, column_size, starts[j], n);
        from_sentence.score += starts[j] == 0 ? 120 : 100;
        if (from_sentence.score > best_score) {
          best_score = from_sentence.score;
          best_start = starts[j];
        }
      }
    }
  }

  Runs run(instances, phrase_sizes);
  const int range_start = best_start, range_end = best_start + n - 1;
  MarkedText out;
  if (best_start > 0) append(out.text, form.ellipsis.data(), static_cast<int>(form.ellipsis.size()));
  while (run.start >= 0 && run.start < best_start) run.next();
  int offset = 0;
  for (std::size_t p = 0; p < tokens.list.size(); ++p) {
    const int position = static_cast<int>(p);
    const int token_start = tokens.list[p].start, token_end = tokens.list[p].end;
    if (range_end > 0) {
      if (position < range_start || position > range_end) continue;
      if (range_start && position == range_start) offset = token_start;
    }
    if (position == run.start) {
      append(out.text, &z[static_cast<std::size_t>(offset)], token_start - offset);
      out.open();
      offset = token_start;
    }
    if (position == run.end) {
      if (range_end && run.start < range_start) out.open();
      append(out.text, &z[static_cast<std::size_t>(offset)], token_end - offset);
      out.close();
      offset = token_end;
      run.next();
    }
    if (range_end > 0 && position == range_end) {
      append(out.text, &z[static_cast<std::size_t>(offset)], token_end - offset);
      offset = token_end;
      if (position >= run.start && position < run.end) out.close();
    }
  }
  if (range_end >= column_size - 1) {
    append(out.text, &z[static_cast<std::size_t>(offset)], static_cast<int>(z.size()) - offset);
  } else {
    append(out.text, form.ellipsis.data(), static_cast<int>(form.ellipsis.size()));
  }
  return std::move(out).done();
}

}  // namespace narv::graph::fts
