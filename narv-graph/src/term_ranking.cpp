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

// A candidate scored from its text.
struct Scored {
  std::int64_t row = 0;
  double score = 0;
  std::string text;
  Tokens tokens;
  std::vector<Instance> instances;
  int size = 0;
};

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

std::optional<std::vector<KeywordMatch>> rank_by_terms(sqlite3* db, TermIndex& index,
                                                       const std::vector<std::string>& terms) {
  const std::int64_t rows = index.rows();
  if (rows <= 0) return std::vector<KeywordMatch>{};
  const double average = static_cast<double>(index.tokens()) / static_cast<double>(rows);

  std::vector<Phrase> phrases;
  Tokens tokens;
  double common_bound = 0;  // the most the common terms add to any row's score
  for (const auto& term : terms) {
    if (!index.tokenizer().prefix_query(term, tokens) || tokens.list.size() != 1) return std::nullopt;
    Phrase p;
    p.token = std::string(tokens.text(tokens.list.front()));
    p.rows = index.term(p.token, term);
    if (!p.rows.postings) common_bound += p.rows.weight * kShareBound;
    phrases.push_back(std::move(p));
  }

  // Every row's score without the common terms, which the rarer terms' rows give. A share is
  // never 0, so a sum of 0 marks a row not seen yet.
  const auto& sizes = index.sizes();
  auto& scratch = index.scratch();
  auto& partial = scratch.sums;
  auto& touched = scratch.touched;
  struct Clear {
    TermIndex::Scratch& s;
    ~Clear() {
      for (auto slot : s.touched) s.sums[slot] = 0.0;
      s.touched.clear();
    }
  } clear{scratch};
  for (const auto& p : phrases) {
    if (!p.rows.postings) continue;
    const auto& list = *p.rows.postings;
    for (std::size_t i = 0; i < list.slots.size(); ++i) {
      auto& sum = partial[list.slots[i]];
      if (sum == 0.0) touched.push_back(list.slots[i]);
      sum += list.shares[i];
    }
  }

  // The 50th best of those is a floor for the 50th best score. Rows below it even with the
  // common terms' most are out; rows holding only common terms are out when it is above their
  // most, and otherwise only FTS5's walk of every row can rank them.
  const std::size_t wanted = search::kKeywordCandidates;
  double floor = -std::numeric_limits<double>::infinity();
  if (touched.size() >= wanted) {
    auto& lows = scratch.values;
    lows.clear();
    for (auto slot : touched) lows.push_back(partial[slot] * (1 - kSlack));
    std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(wanted - 1), lows.end(),
                     std::greater<>());
    floor = lows[wanted - 1];
  }
  if (common_bound > 0 && !(floor > common_bound * (1 + kSlack))) return std::nullopt;

  std::vector<std::int64_t> candidates;
  for (auto slot : touched)
    if ((partial[slot] + common_bound) * (1 + kSlack) >= floor) candidates.push_back(sizes.row(slot));
  std::sort(candidates.begin(), candidates.end());

  // The candidates' exact scores, from their text: each term's instances, as the index has them.
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT text FROM chunks WHERE id = ?1", -1, &raw, nullptr) != SQLITE_OK)
    throw StoreError::engine(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> text_of(raw, sqlite3_finalize);
  std::vector<double> instances(phrases.size());
  for (auto row : candidates) {
    Scored s;
    s.row = row;
    sqlite3_reset(raw);
    sqlite3_bind_int64(raw, 1, row);
    int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) damaged();  // indexed but not stored: FTS5 fails on its text too
    if (step != SQLITE_ROW) throw StoreError::engine(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
    auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    s.text.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
    if (!index.tokenizer().document(s.text, s.tokens)) return std::nullopt;
    std::fill(instances.begin(), instances.end(), 0.0);
    for (std::size_t t = 0; t < s.tokens.list.size(); ++t) {
      auto token = s.tokens.text(s.tokens.list[t]);
      for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (token.compare(0, phrases[i].token.size(), phrases[i].token) != 0) continue;
        s.instances.push_back({static_cast<int>(i), static_cast<int>(t)});
        instances[i] += 1.0;
      }
    }
    s.size = sizes.size(*sizes.slot(row));
    const double length = static_cast<double>(s.size);
    double sum = 0.0;
    for (std::size_t i = 0; i < phrases.size(); ++i)
      sum += bm25_share(phrases[i].rows.weight, instances[i], length, average);
    s.score = -1.0 * sum;
    scored.push_back(std::move(s));
  }

  std::vector<KeywordMatch> out;
  const std::vector<int> phrase_sizes(phrases.size(), 1);
  const SnippetMarks marks{"«", "»", "…", search::kSnippetTokens};
  for (auto i : best_of(scored, wanted)) {
    const auto& s = scored[i];
    out.push_back({s.row, snippet(s.text, s.tokens, s.instances, phrase_sizes, s.size, marks)});
  }
  return out;
}

}  // namespace narv::graph::fts
