/*
 * Picks the topics of a text by counting and weighing phrases. A line that starts with '#' offers
 * its whole remainder as one phrase, while other lines are cut into clauses at punctuation, then
 * at common or short words, and what is left is offered as runs of one to three words. Once all
 * lines are counted, the best few phrases are chosen. Names from a short first line are added
 * after them, outside that limit.
 */
#include <algorithm>
#include <span>
#include <unordered_map>

#include "find/characters.hpp"
#include "narv/ingest/rules.hpp"

namespace narv::ingest::rules {
namespace {

constexpr std::size_t kMaxTopics = 6;
constexpr std::size_t kMaxFirstLine = 120;

// One phrase, whatever its letter case: the lowered form is the key, the first spelling is what
// gets reported.
struct Entry {
  std::string phrase;  // as first offered
  std::string lowered;
  int count = 0;
  int weight = 0;
  // A heading seen once scores 1 + 2 * 3 = 7, as much as a phrase of weight 0 seen seven times.
  int score() const { return count + 2 * weight; }
};

bool is_ascii_punctuation(char32_t c) { return c > 0x20 && c < 0x7f && !chars::is_letter_or_digit(c); }

// Entries stay in the order first offered, and index_ maps a lowered phrase to its place in
// entries_. Places hold good because entries are only ever appended; the pointers from chosen() do
// not survive a later offer.
class Candidates {
 public:
  void offer(std::string_view phrase, int weight) {
    // Hyphens stay at the ends while other ASCII punctuation goes, so "Cash flow*" and "Cash flow"
    // count as one phrase.
    phrase = chars::trim_unless(
        phrase, [](char32_t c) { return !chars::is_space(c) && (c == U'-' || !is_ascii_punctuation(c)); });
    auto n = chars::length(phrase);
    if (n < 3 || n > 60) return;
    auto lowered = chars::lower(phrase);
    if (contains(stop_topics(), lowered)) return;
    for (std::string_view banned : {"e.g", "i.e", "etc", "->"})
      if (lowered.find(banned) != std::string::npos) return;
    // The key is copied into the index, so lowered can still be moved into the entry. The size
    // taken here is the place the new entry is about to get.
    auto [it, fresh] = index_.try_emplace(lowered, entries_.size());
    if (fresh) entries_.push_back({std::string(phrase), std::move(lowered)});
    auto& e = entries_[it->second];
    e.count += 1;
    // Repeats add to the count, but the weight is the highest one offered, not a sum.
    e.weight = std::max(e.weight, weight);
  }

  // Offers the phrases of a buffer of words: single long words, and runs of two and three.
  void flush(std::vector<std::string_view>& buffer) {
    // "annual budget review" offers its three words, then "annual budget" and "budget review",
    // then all three together.
    for (std::size_t n = 1; n <= 3 && n <= buffer.size(); ++n) {
      for (std::size_t i = 0; i + n <= buffer.size(); ++i) {
        if (n == 1) {
          if (chars::length(buffer[i]) >= 5) offer(buffer[i], 0);
          continue;
        }
        auto words = std::span(buffer).subspan(i, n);
        offer(chars::join(words), phrase_weight(words));
      }
    }
    buffer.clear();
  }

  std::vector<const Entry*> chosen() const {
    std::vector<const Entry*> kept;
    // A phrase of weight 0 has to repeat: twice if it holds a blank, three times if it is a single
    // word.
    for (const auto& e : entries_)
      if (e.weight > 0 || (e.phrase.find(' ') != std::string::npos && e.count >= 2) || e.count >= 3) kept.push_back(&e);
    std::stable_sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) {
      if (a->score() != b->score()) return a->score() > b->score();
      return a->phrase.size() > b->phrase.size();
    });
    std::vector<const Entry*> out;
    for (const Entry* e : kept) {
      // "cash flow" seen twice is dropped when "cash flow forecast", also seen twice, is already
      // chosen; seen three times, it has uses of its own and stays.
      bool covered = std::any_of(out.begin(), out.end(), [&](const Entry* c) {
        return c->count == e->count && c->lowered.find(e->lowered) != std::string::npos;
      });
      if (covered) continue;
      out.push_back(e);
      if (out.size() == kMaxTopics) break;
    }
    return out;
  }

 private:
  static int phrase_weight(std::span<const std::string_view> words) {
    // Weighs a run of two or three words: 2 when all start with a capital, 0 when one has four
    // characters or fewer or the last ends in "ed" or "ly", else 1. "budget review" gets 1,
    // "project delayed" 0.
    if (std::all_of(words.begin(), words.end(),
                    [](std::string_view w) { return chars::is_upper(chars::first_character(w)); }))
      return 2;
    if (std::any_of(words.begin(), words.end(), [](std::string_view w) { return chars::length(w) <= 4; })) return 0;
    auto last = chars::lower(words.back());
    if (last.ends_with("ed") || last.ends_with("ly")) return 0;
    return 1;
  }

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

bool clause_break(char32_t c) {
  // clang-format off
  switch (c) {
    case U',': case U'.': case U':': case U';': case U'!': case U'?': case U'(': case U')': case U'"':
    case U'\u201C': case U'\u201D':
      return true;
    default:
      return false;
  }
  // clang-format on
}

bool breaks_phrase(std::string_view word) {
  // The length test comes first, since front() on an empty word would be undefined.
  if (chars::length(word) < 3 || word.front() == '-') return true;
  bool other = false;
  chars::for_each(word,
                  [&](char32_t c, std::size_t, std::size_t) { other = other || !(chars::is_letter(c) || c == U'-'); });
  if (other) return true;
  auto lowered = chars::lower(word);
  return contains(common(), lowered) || contains(stop_topics(), lowered);
}

// A breaking word ends the current phrase and is itself left out: "review of the annual budget"
// gives the buffers "review" and "annual budget". The buffer is empty again on return, so no
// phrase runs across two clauses.
void collect_clause(std::string_view clause, Candidates& candidates, std::vector<std::string_view>& buffer) {
  auto take = [&](std::string_view word) {
    if (word.empty()) return;  // not a word: runs of white space separate once
    auto t = chars::trim_unless(word, [](char32_t c) { return chars::is_letter_or_digit(c) || c == U'-'; });
    if (breaks_phrase(t)) {
      candidates.flush(buffer);
    } else {
      buffer.push_back(t);
    }
  };
  std::size_t word_start = 0;
  chars::for_each(clause, [&](char32_t c, std::size_t begin, std::size_t after) {
    if (!chars::is_space(c)) return;
    take(clause.substr(word_start, begin - word_start));
    word_start = after;
  });
  // The last word has no white space after it to trigger take().
  take(clause.substr(word_start));
  candidates.flush(buffer);
}

void collect_body_line(std::string_view line, Candidates& candidates) {
  std::vector<std::string_view> buffer;
  std::size_t clause_start = 0;
  chars::for_each(line, [&](char32_t c, std::size_t begin, std::size_t after) {
    if (!clause_break(c)) return;
    collect_clause(line.substr(clause_start, begin - clause_start), candidates, buffer);
    clause_start = after;
  });
  collect_clause(line.substr(clause_start), candidates, buffer);
}

// The lines of a text, each without its line feed and a carriage return before it.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
  while (true) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The separator must not be empty: it would be found at 0 again and again and the loop would not
// end.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

}  // namespace

std::vector<graph::FoundEntity> topics(std::string_view text, const WordSet& taken, const std::string& kind) {
  Candidates candidates;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with('#')) {
      // For a line of nothing but '#' and blanks the search gives npos, which substr would reject
      // with an exception; the minimum turns it into an empty phrase, too short to be kept.
      auto rest = line.substr(std::min(line.find_first_not_of("# \t"), line.size()));
      candidates.offer(rest, 3);
    } else {
      collect_body_line(line, candidates);
    }
  });

  std::vector<graph::FoundEntity> out;
  for (const Entry* e : candidates.chosen()) out.emplace_back(e->phrase, kind);

  if (text.empty()) return out;
  auto first_line = text.substr(0, text.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  if (chars::length(first_line) > kMaxFirstLine) return out;
  for (const auto& run : capitalised_runs(first_line)) {
    // A run "Acme vs Jones and Brown" gives three parts, "Acme", "Jones" and "Brown".
    for (auto piece : split_at(run, " vs ")) {
      for (auto part : split_at(piece, " and ")) {
        part = chars::utf8::trim_white_space(part);
        if (chars::length(part) < 3) continue;
        auto lowered = chars::lower(part);
        if (contains(taken, lowered) || contains(common(), lowered) || contains(generic(), lowered) ||
            contains(stop_topics(), lowered))
          continue;
        out.emplace_back(std::string(part), kind);
      }
    }
  }
  return out;
}

}  // namespace narv::ingest::rules
