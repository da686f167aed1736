#include "narv/ingest/chunker.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// The sentence loop of chunker::split over a text that begins at a group's start: sentences
// added one by one to the current group, which ends before a sentence that would take it past
// the budget. The clusters of the growing group are summed sentence by sentence rather than
// recounted, which is exact wherever a sentence boundary is also a cluster boundary (always,
// but for contrived text, which is then recounted).
class Grouping {
 public:
  Grouping(std::string_view text, std::size_t budget) : text_(text), budget_(budget) {}

  // The sentence that ends at `end`, a sentence boundary: gives the group it closes, if any.
  std::optional<std::string_view> add(std::size_t end) {
    std::optional<std::string_view> closed;
    const std::size_t own = chunker::graphemes(text_.substr(start, end - start));
    std::size_t joined = own;
    if (current < start) {
      bool boundary = true;
      if (!is_ascii(text_.substr(start - 1, 2))) {
        if (!clusters_) clusters_.emplace(text_, false);
        boundary = (*clusters_)->isBoundary(static_cast<int32_t>(start));
      }
      joined = boundary ? current_clusters + own : chunker::graphemes(text_.substr(current, end - current));
      if (tokens_of(joined) > budget_) {
        closed = utf8::trim_white_space(text_.substr(current, start - current));
        current = start;
        joined = own;
      }
    }
    current_clusters = joined;
    start = end;
    return closed;
  }
  // The group of the sentences added since the last one closed; none when there are none.
  std::optional<std::string_view> rest() const {
    if (current >= text_.size()) return std::nullopt;
    return utf8::trim_white_space(text_.substr(current));
  }

  std::size_t current = 0;           // the open group is text[current, start)
  std::size_t start = 0;             // where the next sentence begins
  std::size_t current_clusters = 0;  // of the open group

 private:
  std::string_view text_;
  std::size_t budget_;
  std::optional<Segmented> clusters_;
};

// The pieces of one sentence group: itself within twice the budget, else runs of 4 x budget
// clusters (a long stretch without a sentence end).
void group_pieces(std::string_view group, std::size_t budget, std::vector<std::string_view>& out) {
  if (chunker::tokens(group) <= 2 * budget) out.push_back(group);
  else cut_runs(group, 4 * budget, out);
}

// Whether a character can end the look-ahead of the sentence rules: after a sentence's end the
// rules look on only across characters that are not letters nor sentence marks, so a boundary
// found with one of these after it stays where it is, whatever text follows.
bool settles_sentences(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '!' || c == '?';
  const auto kind = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_SENTENCE_BREAK);
  return kind == U_SB_OLETTER || kind == U_SB_UPPER || kind == U_SB_LOWER || kind == U_SB_ATERM || kind == U_SB_STERM;
}

// The last character of the text that settles sentence ends: its start and end; none when the
// text holds none.
std::optional<std::pair<std::size_t, std::size_t>> last_settling(std::string_view text) {
  std::size_t at = text.size();
  while (at > 0) {
    const std::size_t end = at;
    const char32_t c = utf8::previous_code_point(text, at);
    if (settles_sentences(c)) return std::pair{at, end};
  }
  return std::nullopt;
}

// The length of the white space that begins the text.
std::size_t leading_white_space(std::string_view text) {
  const auto trimmed = utf8::trim_white_space(text);
  return trimmed.empty() ? text.size() : static_cast<std::size_t>(trimmed.data() - text.data());
}

// The text without its trailing white space.
std::string_view trim_end(std::string_view text) {
  const auto trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// Runs of the sentence rules look back over a few characters at most (a capital before a full
// stop): a sentence's end searched from inside it starts this far before.
constexpr std::size_t kSentenceContext = 256;

// Where a search that needs kSentenceContext bytes before `at` begins: that far back, or the
// text's start, on a character's first byte.
std::size_t context_start(std::string_view text, std::size_t at) {
  std::size_t start = at - std::min(at, kSentenceContext);
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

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
  std::vector<std::string_view> groups;
  {
    Segmented sentences(paragraph, true);
    Grouping grouping(paragraph, budget);
    for (int32_t b = sentences->next(); b != icu::BreakIterator::DONE; b = sentences->next())
      if (auto closed = grouping.add(static_cast<std::size_t>(b))) groups.push_back(*closed);
    if (auto last = grouping.rest()) groups.push_back(*last);
  }
  // Groups over twice the budget (long stretches without a sentence end) are cut blindly.
  std::vector<std::string_view> pieces;
  for (auto group : groups) group_pieces(group, budget, pieces);
  return pieces;
}

}  // namespace chunker

std::vector<graph::PondChunk> Chunker::chunks(const ParsedDocument& document) const {
  std::vector<graph::PondChunk> passages;
  ChunkStream stream(*this, [&](graph::PondChunk chunk) { passages.push_back(std::move(chunk)); });
  for (const auto& page : document.pages) stream.page(page);
  stream.finish();
  if (document.pages.size() <= 1)
    for (auto& passage : passages) passage.page.reset();
  return passages;
}

ChunkStream::ChunkStream(const Chunker& chunker, Output out)
    : budget_(chunker.max_tokens()), overlap_(chunker.overlap()), out_(std::move(out)) {}

ChunkStream::~ChunkStream() = default;

std::size_t ChunkStream::held() const {
  std::size_t n = held_.size();
  for (const auto& piece : group_) n += piece.text.size();
  return n;
}

void ChunkStream::page() {
  if (page_ > 0) {
    if (cr_) held_ += '\r';  // a lone CR stays
    cr_ = false;
    cut(true);
  }
  ++page_;
}

void ChunkStream::page(std::string_view whole) {
  page();
  text(whole, false);
  if (cr_) held_ += '\r';
  cr_ = false;
  cut(true);
}

void ChunkStream::text(std::string_view part) { text(part, true); }

void ChunkStream::text(std::string_view part, bool more) {
  if (page_ == 0) page_ = 1;
  if (part.empty()) return;
  if (cr_) {
    if (part.front() != '\n') held_ += '\r';
    cr_ = false;
  }
  // CR LF as LF; a CR that ends the part waits to see what follows it.
  if (part.back() == '\r') {
    cr_ = true;
    part.remove_suffix(1);
  }
  for (std::size_t at = 0;;) {
    const auto crlf = part.find("\r\n", at);
    if (crlf == std::string_view::npos) {
      held_.append(part.substr(at));
      break;
    }
    held_.append(part.substr(at, crlf - at));
    at = crlf + 1;
  }
  if (more) cut(false);
}

void ChunkStream::finish() {
  if (page_ > 0) {
    if (cr_) held_ += '\r';
    cr_ = false;
    cut(true);
  }
  if (group_.size() > carried_) close();
  group_.clear();
  carried_ = tally_ = 0;
}

void ChunkStream::cut(bool page_ends) {
  // Every blank line found ends a paragraph, left to right, as chunker::split_paragraphs reads
  // the page.
  for (;;) {
    const auto blank = held_.find("\n\n", scan_);
    if (blank == std::string::npos) break;
    paragraph_ends(std::string_view(held_).substr(open_, blank - open_));
    open_ = scan_ = blank + 2;
  }
  if (page_ends) {
    paragraph_ends(std::string_view(held_).substr(open_));
    held_.clear();
    open_ = scan_ = 0;
    return;
  }
  // A line feed at the very end may begin the next blank line.
  scan_ = std::max(open_, held_.empty() ? 0 : held_.size() - 1);
  advance_paragraph();
  // What is cut goes; a sentence being cut into runs keeps a little of what came before it.
  const std::size_t keep = running_ ? context_start(held_, open_) : open_;
  if (keep > 0) {
    held_.erase(0, keep);
    open_ -= keep;
    scan_ -= keep;
  }
}

void ChunkStream::paragraph_ends(std::string_view rest) {
  const bool splitting = std::exchange(splitting_, false);
  const bool running = std::exchange(running_, false);
  looked_ = 0;
  if (!splitting) {
    const auto paragraph = utf8::trim_white_space(rest);
    if (paragraph.empty()) return;
    if (chunker::tokens(paragraph) <= budget_) return piece(paragraph);
    for (auto part : chunker::split(paragraph, budget_)) piece(part);
    return;
  }
  // The rest of a paragraph already cut in part: from a group's start, or from inside a
  // sentence being cut into runs, which ends the group at its first sentence end.
  rest = trim_end(rest);
  if (running) {
    const std::size_t before = context_start(held_, open_);
    const std::string_view window = std::string_view(held_).substr(before, open_ - before + rest.size());
    const std::size_t offset = open_ - before;
    std::size_t end = rest.size();
    {
      Segmented sentences(window, true);
      const int32_t b = sentences->following(static_cast<int32_t>(offset));
      if (b != icu::BreakIterator::DONE) end = static_cast<std::size_t>(b) - offset;
    }
    std::vector<std::string_view> runs;
    cut_runs(trim_end(rest.substr(0, end)), 4 * budget_, runs);
    for (auto run : runs) piece(run);
    rest.remove_prefix(end);
  }
  for (auto part : chunker::split(rest, budget_)) piece(part);
}

void ChunkStream::advance_paragraph() {
  const std::string_view open = std::string_view(held_).substr(open_);
  if (open.size() < 2 * looked_) return;
  if (!splitting_) {
    // Only a paragraph over the budget is cut before its end; what is known of it so far is a
    // part of it, whose clusters are no more than the whole one's.
    const std::size_t lead = leading_white_space(open);
    const auto known = utf8::trim_white_space(open);
    const std::size_t over = 4 * (budget_ + 1);
    if (known.size() < over || chunker::graphemes(known) < over) {
      looked_ = open.size();
      return;
    }
    splitting_ = true;
    open_ += lead;
  }
  const std::size_t from = open_;
  open_ = advance_split(open_);
  looked_ = held_.size() - open_;
  if (open_ == from) looked_ = std::max<std::size_t>(looked_, 1);
}

std::size_t ChunkStream::advance_split(std::size_t from) {
  std::string_view text = std::string_view(held_).substr(from);
  // Sentence ends up to the last letter or sentence mark are certain; past it the rules may
  // still be looking ahead.
  const auto settling = last_settling(text);
  if (!settling) return from;
  const auto [last, last_end] = *settling;

  if (running_) {
    // Inside a sentence over twice the budget: its runs go as far as it is known to reach, and
    // the group ends with the sentence.
    const std::size_t before = context_start(held_, from);
    const std::string_view window = std::string_view(held_).substr(before);
    const std::size_t offset = from - before;
    std::optional<std::size_t> end;
    {
      Segmented sentences(window, true);
      const int32_t b = sentences->following(static_cast<int32_t>(offset));
      if (b != icu::BreakIterator::DONE && static_cast<std::size_t>(b) - offset <= last)
        end = static_cast<std::size_t>(b) - offset;
    }
    if (!end) return emit_runs(from, from + last);
    std::vector<std::string_view> runs;
    cut_runs(trim_end(text.substr(0, *end)), 4 * budget_, runs);
    for (auto run : runs) piece(run);
    running_ = false;
    from += *end;
    text.remove_prefix(*end);
    return advance_split(from);
  }

  Segmented sentences(text, true);
  Grouping grouping(text, budget_);
  for (int32_t b = sentences->next(); b != icu::BreakIterator::DONE; b = sentences->next()) {
    const auto end = static_cast<std::size_t>(b);
    if (end > last) break;
    if (auto closed = grouping.add(end)) group(*closed);
  }
  auto close_group = [&] {
    group(utf8::trim_white_space(text.substr(grouping.current, grouping.start - grouping.current)));
    grouping.current = grouping.start;
    grouping.current_clusters = 0;
  };
  // A group over the budget is one sentence, which the next sentence closes; one follows, for
  // the text goes on past its end.
  if (grouping.current < grouping.start && tokens_of(grouping.current_clusters) > budget_) close_group();
  // The sentence after the last certain end reaches at least to the last settling character.
  const std::size_t known = chunker::graphemes(text.substr(grouping.start, last_end - grouping.start));
  if (grouping.current < grouping.start && tokens_of(grouping.current_clusters + known - 1) > budget_) close_group();
  if (grouping.current == grouping.start) {
    const std::size_t lead = grouping.start + leading_white_space(text.substr(grouping.start));
    if (lead < last_end && tokens_of(chunker::graphemes(text.substr(lead, last_end - lead))) > 2 * budget_) {
      running_ = true;
      return emit_runs(from + lead, from + last);
    }
  }
  return from + grouping.current;
}

std::size_t ChunkStream::emit_runs(std::size_t from, std::size_t limit) {
  // Every run but the last known one is certain: the character after it is known.
  std::vector<std::string_view> runs;
  cut_runs(std::string_view(held_).substr(from, limit - from), 4 * budget_, runs);
  if (!runs.empty()) runs.pop_back();
  for (auto run : runs) {
    piece(run);
    from += run.size();
  }
  return from;
}

void ChunkStream::group(std::string_view text) {
  std::vector<std::string_view> pieces;
  group_pieces(text, budget_, pieces);
  for (auto part : pieces) piece(part);
}

void ChunkStream::piece(std::string_view text) { pack({std::string(text), page_, chunker::tokens(text)}); }

void ChunkStream::pack(Piece next) {
  if (tally_ + next.tokens > budget_ && group_.size() > carried_) {
    close();
    if (overlap_) {
      Piece last = std::move(group_.back());
      group_.clear();
      tally_ = last.tokens;
      group_.push_back(std::move(last));
      carried_ = 1;
    } else {
      group_.clear();
      tally_ = 0;
      carried_ = 0;
    }
  }
  tally_ += next.tokens;
  group_.push_back(std::move(next));
}

void ChunkStream::close() {
  graph::PondChunk chunk;
  std::size_t size = 0;
  for (const auto& piece : group_) size += piece.text.size() + 2;
  chunk.text.reserve(size);
  for (std::size_t i = 0; i < group_.size(); ++i) {
    if (i > 0) chunk.text += "\n\n";
    chunk.text += group_[i].text;
  }
  chunk.ord = ord_++;
  chunk.page = group_[carried_ == 1 ? 1 : 0].page;
  chunk.token_count = static_cast<std::int64_t>(chunker::tokens(chunk.text));
  out_(std::move(chunk));
}

}  // namespace narv::ingest
