#include "term_ranking.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "fts_snippet.hpp"
#include "narv/graph/store_error.hpp"

namespace narv::graph::fts {
namespace {

constexpr double kShareBound = kK1 + 1;  // a term's share is below its weight × this
constexpr double kSlack = 1e-9;          // room for sums taken in another order

[[noreturn]] void damaged() { throw StoreError::engine("database disk image is malformed", SQLITE_CORRUPT_VTAB); }

// One query phrase: a term and its bm25 figures.
struct Phrase {
  std::string token;
  TermRows rows;
};

// A candidate and its score; with the text it was scored from, when it had to be read.
struct Scored {
  std::int64_t row = 0;
  double score = 0;
  std::optional<ReadRow> read;
};

// The text of a row the index holds; throws StoreError when it is not stored.
std::string stored_text(sqlite3* db, TermIndex& index, std::int64_t row) {
  auto text_of = index.text_of();
  sqlite3_bind_int64(text_of.get(), 1, row);
  int step = sqlite3_step(text_of.get());
  if (step == SQLITE_DONE) damaged();  // indexed but not stored: FTS5 fails on its text too
  if (step != SQLITE_ROW) throw StoreError::engine(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(text_of.get(), 0));
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(text_of.get(), 0)));
}

// The best n by (score, row), lowest first: FTS5's order, equal scores by row.
std::vector<std::size_t> best_of(const std::vector<Scored>& scored, std::size_t n) {
  std::vector<std::size_t> order(scored.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](std::size_t a, std::size_t b) {
    return scored[a].score != scored[b].score ? scored[a].score < scored[b].score : scored[a].row < scored[b].row;
  };
  if (order.size() > n) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), before);
    order.resize(n);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  return order;
}

}  // namespace

std::optional<std::vector<std::string>> one_token_terms(TermIndex& index, const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  Tokens tokens;
  for (const auto& term : terms) {
    if (!index.tokenizer().prefix_query(term, tokens) || tokens.list.size() != 1) return std::nullopt;
    out.emplace_back(tokens.text(tokens.list.front()));
  }
  return out;
}

TermSnippets::TermSnippets(TermIndex& index, std::vector<std::string> tokens)
    : index_(index), tokens_(std::move(tokens)), phrase_sizes_(tokens_.size(), 1) {}

bool TermSnippets::read(std::int64_t row, std::string text, ReadRow& out) {
  auto slot = index_.sizes().slot(row);
  if (!slot) return false;
  out.text = std::move(text);
  out.instances.clear();
  if (!index_.tokenizer().document(out.text, out.tokens)) return false;
  // Each term's instances as the index has them: the tokens it begins, in FTS5's order.
  for (std::size_t t = 0; t < out.tokens.list.size(); ++t) {
    auto token = out.tokens.text(out.tokens.list[t]);
    for (std::size_t i = 0; i < tokens_.size(); ++i)
      if (token.compare(0, tokens_[i].size(), tokens_[i]) == 0)
        out.instances.push_back({static_cast<int>(i), static_cast<int>(t)});
  }
  out.size = index_.sizes().size(*slot);
  return true;
}

Snippet TermSnippets::of(const ReadRow& row) const {
  return snippet(row.text, row.tokens, row.instances, phrase_sizes_, row.size, {"…", search::kSnippetTokens});
}

std::optional<Snippet> TermSnippets::of(std::int64_t row, std::string text) {
  if (!read(row, std::move(text), scratch_)) return std::nullopt;
  return of(scratch_);
}

std::optional<std::vector<KeywordMatch>> rank_by_terms(sqlite3* db, TermIndex& index,
                                                       const std::vector<std::string>& terms, std::size_t wanted,
                                                       bool snippets) {
  const std::int64_t rows = index.rows();
  if (rows <= 0) return std::vector<KeywordMatch>{};
  const double average = static_cast<double>(index.tokens()) / static_cast<double>(rows);

  auto tokens = one_token_terms(index, terms);
  if (!tokens) return std::nullopt;
  std::vector<Phrase> phrases;
  double common_bound = 0;  // the most the common terms add to any row's score
  for (std::size_t i = 0; i < terms.size(); ++i) {
    Phrase p;
    p.token = (*tokens)[i];
    p.rows = index.term(p.token, terms[i]);
    if (!p.rows.postings) common_bound += p.rows.weight * kShareBound;
    phrases.push_back(std::move(p));
  }

  // Every row's score without the common terms, which the rarer terms' rows give. A share is
  // never 0, so a sum of 0 marks a row not seen yet.
  const auto& sizes = index.sizes();
  auto& scratch = index.scratch();
  auto& partial = scratch.sums;
  auto& touched = scratch.touched;
  auto clear = [&] {
    for (auto slot : touched) partial[slot] = 0.0;
    touched.clear();
  };
  struct Cleared {
    decltype(clear)& run;
    ~Cleared() { run(); }
  } cleared{clear};
  auto add_shares = [&] {
    for (const auto& p : phrases) {
      if (!p.rows.postings) continue;
      const auto& list = *p.rows.postings;
      for (std::size_t i = 0; i < list.slots.size(); ++i) {
        auto& sum = partial[list.slots[i]];
        if (sum == 0.0) touched.push_back(list.slots[i]);
        sum += list.shares[i];
      }
    }
  };
  // The best `wanted`'s last of those is a floor for the last score kept.
  auto floor_of_sums = [&] {
    if (touched.size() < wanted) return -std::numeric_limits<double>::infinity();
    auto& lows = scratch.values;
    lows.clear();
    for (auto slot : touched) lows.push_back(partial[slot] * (1 - kSlack));
    std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(wanted - 1), lows.end(),
                     std::greater<>());
    return lows[wanted - 1];
  };
  add_shares();
  double floor = floor_of_sums();
  // Rows below the floor even with the common terms' most are out; rows holding only common
  // terms are out when it is above their most. Otherwise the common terms' own rows must rank
  // them too: they are walked once, and kept for the next queries like the others.
  if (common_bound > 0 && !(floor > common_bound * (1 + kSlack))) {
    for (std::size_t i = 0; i < phrases.size(); ++i)
      if (!phrases[i].rows.postings) phrases[i].rows = index.all_rows(phrases[i].token, terms[i]);
    common_bound = 0;
    clear();
    add_shares();
    floor = floor_of_sums();
  }

  std::vector<std::int64_t> candidates;
  for (auto slot : touched)
    if ((partial[slot] + common_bound) * (1 + kSlack) >= floor) candidates.push_back(sizes.row(slot));
  std::sort(candidates.begin(), candidates.end());

  // The candidates' exact scores. Without common terms the sums above are those scores, the
  // same double: the shares were computed alike and added in query order, and a term missing
  // from a row adds nothing. The common terms' instances are counted in the candidates' text.
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  TermSnippets texts(index, std::move(*tokens));
  for (auto row : candidates) {
    Scored s;
    s.row = row;
    if (common_bound == 0) {
      s.score = -1.0 * partial[*sizes.slot(row)];
      scored.push_back(std::move(s));
      continue;
    }
    s.read.emplace();
    if (!texts.read(row, stored_text(db, index, row), *s.read)) return std::nullopt;
    std::vector<double> instances(phrases.size(), 0.0);
    for (const auto& i : s.read->instances) instances[static_cast<std::size_t>(i.phrase)] += 1.0;
    const double length = static_cast<double>(s.read->size);
    double sum = 0.0;
    for (std::size_t i = 0; i < phrases.size(); ++i)
      sum += bm25_share(phrases[i].rows.weight, instances[i], length, average);
    s.score = -1.0 * sum;
    scored.push_back(std::move(s));
  }

  std::vector<KeywordMatch> out;
  for (auto i : best_of(scored, wanted)) {
    auto& s = scored[i];
    Snippet piece;
    if (snippets) {
      if (!s.read) {
        s.read.emplace();
        if (!texts.read(s.row, stored_text(db, index, s.row), *s.read)) return std::nullopt;
      }
      piece = texts.of(*s.read);
    }
    out.push_back({s.row, std::move(piece)});
  }
  return out;
}

}  // namespace narv::graph::fts
