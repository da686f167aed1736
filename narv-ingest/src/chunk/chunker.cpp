#include "narv/ingest/chunker.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "narv/platform/utf8.hpp"

namespace narv::ingest {
namespace utf8 = platform::utf8;

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::size_t count_crlf(std::string_view text) {
  std::size_t n = 0;
  for (auto at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++n;
  return n;
}

// One break iterator of each kind per thread, since making one costs far more than using it;
// a second user of the same kind on the thread (a count inside a sentence walk) gets a clone.
struct Cached {
  std::unique_ptr<icu::BreakIterator> iterator;
  bool busy = false;
};

Cached& cached(bool sentences) {
  thread_local Cached characters, sentence;
  auto& slot = sentences ? sentence : characters;
  if (!slot.iterator) {
    UErrorCode status = U_ZERO_ERROR;
    slot.iterator.reset(sentences ? icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status)
                                  : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !slot.iterator)
      throw std::runtime_error(std::string("text segmentation is unavailable: ") + u_errorName(status));
  }
  return slot;
}

// A UTF-8 text handed to a break iterator; indexes are byte offsets into it.
class Segmented {
 public:
  Segmented(std::string_view text, bool sentences) {
    auto& slot = cached(sentences);
    if (slot.busy) {
      owned_.reset(slot.iterator->clone());
      it_ = owned_.get();
    } else {
      slot.busy = true;
      slot_ = &slot;
      it_ = slot.iterator.get();
    }
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
    it_->setText(&text_, status);
  }
  ~Segmented() {
    if (slot_) {
      // Leave the cached iterator on no text of ours before the view goes.
      UErrorCode status = U_ZERO_ERROR;
      UText empty = UTEXT_INITIALIZER;
      utext_openUTF8(&empty, "", 0, &status);
      it_->setText(&empty, status);
      utext_close(&empty);
      slot_->busy = false;
    }
    utext_close(&text_);
  }
  Segmented(const Segmented&) = delete;
  Segmented& operator=(const Segmented&) = delete;

  icu::BreakIterator& operator*() { return *it_; }
  icu::BreakIterator* operator->() { return it_; }

 private:
  std::unique_ptr<icu::BreakIterator> owned_;
  Cached* slot_ = nullptr;
  icu::BreakIterator* it_ = nullptr;
  UText text_ = UTEXT_INITIALIZER;
};

// A code point that forms a cluster of its own whenever its neighbours do too: grapheme break
// property Other, Control or LF (CR joins a following LF).
bool simple(char32_t c) {
  if (c < 0x80) return c != '\r';
  const auto kind = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  return kind == U_GCB_OTHER || kind == U_GCB_CONTROL || kind == U_GCB_LF;
}

std::size_t tokens_of(std::size_t clusters) { return std::max<std::size_t>(1, clusters / 4); }

// Runs of `run` grapheme clusters, the last taking what remains.
void cut_runs(std::string_view text, std::size_t run, std::vector<std::string_view>& out) {
  if (is_ascii(text) && text.find('\r') == std::string_view::npos) {
    for (std::size_t at = 0; at < text.size(); at += run) out.push_back(text.substr(at, run));
    return;
  }
  Segmented clusters(text, false);
  std::size_t start = 0, n = 0;
  for (int32_t b = clusters->next(); b != icu::BreakIterator::DONE; b = clusters->next()) {
    if (++n == run) {
      out.push_back(text.substr(start, static_cast<std::size_t>(b) - start));
      start = static_cast<std::size_t>(b);
      n = 0;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
}

struct Piece {
  std::string_view text;
  std::optional<std::int64_t> page;
  std::size_t tokens;
};

}  // namespace

namespace chunker {

std::size_t graphemes(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii(text)) return text.size() - count_crlf(text);  // only CR LF joins in ASCII
  // Between two simple code points there is always a cluster boundary, so only the stretches
  // around the others (marks, joiners, regional indicators, Hangul jamo, prepended signs, CR)
  // go through the break iterator, each from the simple code point before it to the first pair
  // of simple code points after it.
  std::size_t count = 0, i = 0, previous = std::string_view::npos;
  const std::size_t n = text.size();
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80 && byte != '\r') {
      ++count;
      previous = i++;
      continue;
    }
    std::size_t next = i;
    const char32_t c = utf8::next_code_point(text, next);
    if (byte >= 0x80 && simple(c)) {
      ++count;
      previous = i;
      i = next;
      continue;
    }
    std::size_t start = i;
    if (previous != std::string_view::npos) {
      start = previous;
      --count;  // counted again with the stretch
    }
    std::size_t end = next;
    bool last_simple = false;
    while (end < n) {
      std::size_t after = end;
      const bool s = simple(utf8::next_code_point(text, after));
      if (s && last_simple) break;
      last_simple = s;
      end = after;
    }
    Segmented clusters(text.substr(start, end - start), false);
    while (clusters->next() != icu::BreakIterator::DONE) ++count;
    i = end;
    previous = std::string_view::npos;
  }
  return count;
}

std::size_t tokens(std::string_view text) { return tokens_of(graphemes(text)); }

std::vector<std::string_view> split_paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find("\n\n", start);
    auto part = utf8::trim_white_space(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!part.empty()) out.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view paragraph, std::size_t budget) {
  // Sentence groups within the budget. The clusters of the growing group are summed sentence by
  // sentence rather than recounted, which is exact wherever a sentence boundary is also a
  // cluster boundary (always, but for contrived text, which is then recounted).
  std::vector<std::string_view> groups;
  {
    Segmented sentences(paragraph, true);
    std::optional<Segmented> clusters;
    std::size_t current = 0, current_clusters = 0, start = 0;  // the group is paragraph[current, start)
    for (int32_t b = sentences->next(); b != icu::BreakIterator::DONE; b = sentences->next()) {
      const auto end = static_cast<std::size_t>(b);
      const std::size_t own = graphemes(paragraph.substr(start, end - start));
      std::size_t joined = own;
      if (current < start) {
        bool boundary = true;
        if (!is_ascii(paragraph.substr(start - 1, 2))) {
          if (!clusters) clusters.emplace(paragraph, false);
          boundary = (*clusters)->isBoundary(static_cast<int32_t>(start));
        }
        joined = boundary ? current_clusters + own : graphemes(paragraph.substr(current, end - current));
        if (tokens_of(joined) > budget) {
          groups.push_back(utf8::trim_white_space(paragraph.substr(current, start - current)));
          current = start;
          joined = own;
        }
      }
      current_clusters = joined;
      start = end;
    }
    if (current < paragraph.size()) groups.push_back(utf8::trim_white_space(paragraph.substr(current)));
  }
  // Groups over twice the budget (long stretches without a sentence end) are cut blindly.
  std::vector<std::string_view> pieces;
  for (auto group : groups) {
    if (tokens(group) <= 2 * budget) pieces.push_back(group);
    else cut_runs(group, 4 * budget, pieces);
  }
  return pieces;
}

}  // namespace chunker

std::vector<graph::PondChunk> Chunker::chunks(const ParsedDocument& document) const {
  const std::size_t budget = max_tokens_;
  const bool paged = document.pages.size() > 1;
  std::deque<std::string> unix_lines;  // pages rewritten with line feeds alone; stable addresses
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < document.pages.size(); ++i) {
    std::string_view page = document.pages[i];
    if (page.find("\r\n") != std::string_view::npos) {
      std::string rewritten;
      rewritten.reserve(page.size());
      for (std::size_t at = 0; at < page.size(); ++at) {
        if (page[at] == '\r' && at + 1 < page.size() && page[at + 1] == '\n') continue;
        rewritten += page[at];
      }
      page = unix_lines.emplace_back(std::move(rewritten));
    }
    const std::optional<std::int64_t> number = paged ? std::optional<std::int64_t>(static_cast<std::int64_t>(i + 1))
                                                     : std::nullopt;
    for (auto paragraph : chunker::split_paragraphs(page)) {
      const auto t = chunker::tokens(paragraph);
      if (t <= budget) {
        pieces.push_back({paragraph, number, t});
        continue;
      }
      for (auto part : chunker::split(paragraph, budget)) pieces.push_back({part, number, chunker::tokens(part)});
    }
  }

  std::vector<graph::PondChunk> passages;
  std::vector<std::size_t> group;  // indexes into pieces
  std::size_t tally = 0, carried = 0;
  auto close = [&] {
    graph::PondChunk chunk;
    std::size_t size = 0;
    for (auto k : group) size += pieces[k].text.size() + 2;
    chunk.text.reserve(size);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i > 0) chunk.text += "\n\n";
      chunk.text.append(pieces[group[i]].text);
    }
    chunk.ord = static_cast<std::int64_t>(passages.size());
    chunk.page = pieces[group[carried == 1 ? 1 : 0]].page;
    chunk.token_count = static_cast<std::int64_t>(chunker::tokens(chunk.text));
    passages.push_back(std::move(chunk));
  };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const auto t = pieces[k].tokens;
    if (tally + t > budget && group.size() > carried) {
      close();
      if (overlap_) {
        const auto last = group.back();
        group.assign(1, last);
        tally = pieces[last].tokens;
        carried = 1;
      } else {
        group.clear();
        tally = 0;
        carried = 0;
      }
    }
    group.push_back(k);
    tally += t;
  }
  if (group.size() > carried) close();
  return passages;
}

}  // namespace narv::ingest
