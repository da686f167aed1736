#include "narv/graph/search.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <queue>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "fts_tokens.hpp"
#include "held_connection.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"
#include "term_index.hpp"
#include "term_ranking.hpp"
#include "unicode.hpp"

namespace narv::graph {

std::string fts_pattern(std::string_view query) {
  std::string pattern;
  std::size_t piece = std::string_view::npos;
  std::size_t terms = 0;
  auto close = [&](std::size_t end) {
    if (piece == std::string_view::npos) return;
    if (!pattern.empty()) pattern += " OR ";
    pattern.append("\"").append(query.substr(piece, end - piece)).append("\"*");
    piece = std::string_view::npos;
    ++terms;
  };
  platform::utf8::for_each_code_point(query, [&](char32_t c, std::size_t begin, std::size_t) {
    if (terms == search::kMaxQueryTerms) return;
    if (unicode::is_alphanumeric(c)) {
      if (piece == std::string_view::npos) piece = begin;
    } else {
      close(begin);
    }
  });
  if (terms < search::kMaxQueryTerms) close(query.size());
  return pattern;
}

bool PondStore::refresh_vectors() {
  IndexChange change;
  {
    auto connection = lock_connection();
    if (!changed_elsewhere(connection)) return false;
    change.replacement = read_index(connection);
    seal(connection, change, true);
  }
  publish(std::move(change));
  return true;
}

std::vector<KeywordMatch> PondStore::keyword_search(std::string_view query) {
  auto pattern = fts_pattern(query);
  if (pattern.empty()) return {};
  return keyword_matches(pattern, search::kKeywordCandidates, true);
}

namespace {

// The best candidates of one full-text scan, in the order "ORDER BY bm25(chunks_fts) LIMIT n"
// gives them: lower scores first, equal scores by rowid (the order FTS5 visits rows in).
class BestMatches {
 public:
  explicit BestMatches(std::size_t n) : n_(n) {}
  bool full() const { return best_.size() == n_; }
  // The score a row must beat once full.
  double worst() const { return best_.top().score; }
  // Whether the row is among the best so far; rows come in rowid order.
  bool offer(std::int64_t rowid, double score) {
    if (full() && !(Entry{score, rowid} < best_.top())) return false;
    if (full()) best_.pop();
    best_.push({score, rowid});
    return true;
  }
  // Best first.
  std::vector<std::int64_t> rowids() {
    std::vector<Entry> entries;
    for (; !best_.empty(); best_.pop()) entries.push_back(best_.top());
    std::vector<std::int64_t> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(it->rowid);
    return out;
  }

 private:
  struct Entry {
    double score;
    std::int64_t rowid;
    bool operator<(const Entry& other) const {
      return score != other.score ? score < other.score : rowid < other.rowid;
    }
  };
  std::size_t n_;
  std::priority_queue<Entry> best_;  // the worst kept entry on top
};

// One scan's ranking: FTS5's bm25 with its default parameters, computed the same way step by
// step (so every score is the same double), but only for rows that can still reach the best kept.
// A term's share of a row's score is below idf × (k1 + 1); once the best kept are better than the
// shares of all the commonest terms together, a row holding none of the other terms cannot
// reach them and is passed over without being scored. Questions are mostly common words that
// match nearly every passage, and those rows are the ones passed over.
struct Ranking {
  explicit Ranking(std::size_t wanted) : best(wanted) {}
  BestMatches best;
  // Per term: rows known to hold it exactly as written (a lower bound of the rows its prefix
  // matches), or -1.
  std::vector<std::int64_t> known_rows;

  bool started = false;
  double average_length = 0;
  std::vector<double> idf;
  std::vector<double> share_bound;  // idf × (k1 + 1), rounded up
  std::vector<int> by_bound;        // terms, smallest bound first
  std::vector<double> frequency;    // scratch: instances of each term in the row

  double threshold_seen = 0;  // the best list's worst score when `needed` was made
  std::vector<int> needed;    // a row holding none of these cannot reach the best list
  bool can_pass_over = false;

  void start(const Fts5ExtensionApi* api, Fts5Context* fts) {
    started = true;
    sqlite3_int64 rows = 0, tokens = 0;
    api->xRowCount(fts, &rows);
    api->xColumnTotalSize(fts, -1, &tokens);
    average_length = static_cast<double>(tokens) / static_cast<double>(rows);
    int terms = api->xPhraseCount(fts);
    idf.assign(static_cast<std::size_t>(terms), 0);
    share_bound.assign(idf.size(), 0);
    if (known_rows.size() != idf.size()) known_rows.assign(idf.size(), -1);
    for (int i = 0; i < terms; ++i) {
      auto& value = idf[static_cast<std::size_t>(i)];
      auto known = known_rows[static_cast<std::size_t>(i)];
      if (known >= 0 && 2 * known >= rows) {
        value = fts::kFloorWeight;  // in half the rows or more: bm25's floor, whatever the exact count
      } else {
        sqlite3_int64 hits = 0;
        api->xQueryPhrase(fts, i, &hits, [](const Fts5ExtensionApi*, Fts5Context*, void* n) {
          ++*static_cast<sqlite3_int64*>(n);
          return SQLITE_OK;
        });
        value = fts::bm25_weight(rows, hits);
      }
      share_bound[static_cast<std::size_t>(i)] = value * (fts::kK1 + 1.0) * (1 + 1e-9);
      by_bound.push_back(i);
    }
    std::sort(by_bound.begin(), by_bound.end(), [&](int a, int b) {
      return share_bound[static_cast<std::size_t>(a)] < share_bound[static_cast<std::size_t>(b)];
    });
  }

  // Whether a row without any of `needed` can be passed over, `needed` made for the current list.
  void update_needed() {
    double threshold = -best.worst();
    if (threshold == threshold_seen) return;
    threshold_seen = threshold;
    needed.clear();
    double passed = 0;
    for (int term : by_bound) {
      double share = share_bound[static_cast<std::size_t>(term)];
      if (needed.empty() && passed + share < threshold * (1 - 1e-9)) passed += share;
      else needed.push_back(term);
    }
    can_pass_over = needed.size() < by_bound.size();
  }

  // Whether the row is among the best so far.
  bool offer(const Fts5ExtensionApi* api, Fts5Context* fts) {
    if (!started) start(api, fts);
    if (best.full()) {
      update_needed();
      if (can_pass_over) {
        bool holds = false;
        for (int term : needed) {
          Fts5PhraseIter at;
          int column = -1, offset = -1;
          api->xPhraseFirst(fts, term, &at, &column, &offset);
          if (column >= 0) {
            holds = true;
            break;
          }
        }
        if (!holds) return false;
      }
    }
    return best.offer(api->xRowid(fts), score(api, fts));
  }

  // bm25(chunks_fts), operation for operation.
  double score(const Fts5ExtensionApi* api, Fts5Context* fts) {
    frequency.assign(idf.size(), 0.0);
    int instances = 0;
    api->xInstCount(fts, &instances);
    for (int i = 0; i < instances; ++i) {
      int term = 0, column = 0, offset = 0;
      if (api->xInst(fts, i, &term, &column, &offset) == SQLITE_OK) frequency[static_cast<std::size_t>(term)] += 1.0;
    }
    int tokens = 0;
    api->xColumnSize(fts, -1, &tokens);
    double length = static_cast<double>(tokens);
    double sum = 0.0;
    for (std::size_t i = 0; i < idf.size(); ++i) sum += fts::bm25_share(idf[i], frequency[i], length, average_length);
    return -1.0 * sum;
  }
};

constexpr const char* kRankingPointer = "narv-ranking";
constexpr std::int64_t kFewRows = 10000;

// narv_rank(chunks_fts, ranking): 1 when the row is among the best so far, else 0. The ranking
// travels as a pointer bound to the statement (SQL text cannot make one).
void rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int values,
              sqlite3_value** args) {
  auto* ranking = values == 1 ? static_cast<Ranking*>(sqlite3_value_pointer(args[0], kRankingPointer)) : nullptr;
  if (!ranking) {
    sqlite3_result_error(context, "narv_rank needs its ranking", -1);
    return;
  }
  sqlite3_result_int(context, ranking->offer(api, fts) ? 1 : 0);
}

// Registers narv_rank with the connection's FTS5.
void register_ranking(SQLite::Database& db) {
  auto* api = fts::interface_of(db.getHandle());
  int created = api->xCreateFunction(api, "narv_rank", nullptr, rank_row, nullptr);
  if (created != SQLITE_OK) throw StoreError::engine(sqlite3_errstr(created), created);
}

// The terms of an expression made by fts_pattern, in order.
std::vector<std::string> pattern_terms(const std::string& pattern) {
  std::vector<std::string> terms;
  std::size_t at = 0;
  while (at < pattern.size()) {
    auto end = pattern.find("\"*", at + 1);
    terms.push_back(pattern.substr(at + 1, end - at - 1));
    at = end + 2 + 4;  // past "* OR "
  }
  return terms;
}

using Prepared = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Prepared prepare_raw(sqlite3* db, const std::string& text) {
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(db, text.c_str(), -1, &raw, nullptr);
  Prepared statement(raw, sqlite3_finalize);
  if (code != SQLITE_OK) throw StoreError::engine(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  return statement;
}

// The snippet of FTS5's two markings in the row's columns `first` and the one after it.
Snippet marked_twice(sqlite3_stmt* row, int first) {
  auto column = [&](int i) {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
    return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
  };
  return fts::from_markings(column(first), column(first + 1));
}

// The scan for what the term-by-term ranking cannot tell (terms that are not one token, an index
// not of the layout's own): FTS5's walk of the whole OR, inside the caller's transaction.
// The best `wanted` are kept as the rows go by (FTS5 would score and sort every matching row),
// and with `snippets` a row's snippet is made only when it is among the best so far.
std::vector<KeywordMatch> scanned_matches(SQLite::Database& db, const std::string& pattern,
                                          const std::vector<std::string>& terms, std::size_t wanted, bool snippets) {
  sqlite3* handle = db.getHandle();
  const std::string marked = snippets ? fts::marked_twice() : "NULL, NULL";
  // The rows go by inside FTS5: the statement steps only for those among the best so far.
  auto text = fmt::format("SELECT rowid, {} FROM chunks_fts WHERE chunks_fts MATCH ?1 AND narv_rank(chunks_fts, ?2)",
                          marked);
  // Naming bm25() keeps a rank function configured in the file out of it.
  auto ranked = fmt::format(
      "SELECT rowid, {} FROM chunks_fts WHERE chunks_fts MATCH ?1 AND rank MATCH 'bm25()' ORDER BY rank LIMIT ?2",
      marked);
  Ranking ranking(wanted);
  std::unordered_map<std::int64_t, Snippet> made;
  // The rows holding each term as written: cheap next to the rows its prefix matches, and
  // enough to tell a term found in half the rows or more.
  auto count = prepare_raw(handle, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1");
  for (const auto& term : terms) {
    auto exact = "\"" + term + "\"";
    sqlite3_reset(count.get());
    sqlite3_bind_text(count.get(), 1, exact.data(), static_cast<int>(exact.size()), SQLITE_TRANSIENT);
    ranking.known_rows.push_back(sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int64(count.get(), 0) : -1);
  }
  std::int64_t known = 0;
  for (auto n : ranking.known_rows) known += std::max<std::int64_t>(n, 0);
  // Terms found in few rows: FTS5's own ranked query is as quick, and makes no snippet of a
  // row that drops out of the best later.
  bool few = known < kFewRows;
  Prepared scan(nullptr, sqlite3_finalize);
  try {
    scan = prepare_raw(handle, few ? ranked : text);
  } catch (const StoreError&) {
    if (few) throw;
    register_ranking(db);  // once per connection
    scan = prepare_raw(handle, text);
  }
  sqlite3_bind_text(scan.get(), 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
  if (few) sqlite3_bind_int64(scan.get(), 2, static_cast<sqlite3_int64>(wanted));
  else sqlite3_bind_pointer(scan.get(), 2, &ranking, kRankingPointer, nullptr);
  int step;
  std::vector<KeywordMatch> out;
  while ((step = sqlite3_step(scan.get())) == SQLITE_ROW) {
    const auto rowid = sqlite3_column_int64(scan.get(), 0);
    Snippet piece;
    if (snippets) piece = marked_twice(scan.get(), 1);
    if (few) out.push_back({rowid, std::move(piece)});
    else made[rowid] = std::move(piece);
  }
  if (step != SQLITE_DONE) throw StoreError::engine(sqlite3_errmsg(handle), sqlite3_extended_errcode(handle));
  if (few) return out;
  for (auto rowid : ranking.best.rowids()) out.push_back({rowid, std::move(made[rowid])});
  return out;
}

}  // namespace

std::vector<KeywordMatch> PondStore::keyword_matches(const std::string& pattern, std::size_t wanted, bool snippets) {
  return with_held_connection([&](const HeldConnection& connection) {
    auto& db = connection.db();
    sqlite3* handle = connection.handle();
    auto terms = pattern_terms(pattern);
    // What a pass has pending is committed first: FTS5 keeps a transaction's writes apart from
    // the records read here, and one snapshot of the file serves every read, as one ranked
    // query would see.
    commit_batch(connection);
    return sql::in_one_snapshot(db, [&] {
      std::optional<std::vector<KeywordMatch>> out;
      if (own_index_) {
        auto& index = term_index(handle);
        index.refresh();
        out = fts::rank_by_terms(handle, index, terms, wanted, snippets);
      }
      if (!out) out = scanned_matches(db, pattern, terms, wanted, snippets);
      return std::move(*out);
    });
  });
}

void PondStore::add_snippets(std::vector<SearchHit>& hits, const std::string& pattern) {
  if (std::none_of(hits.begin(), hits.end(), [](const SearchHit& hit) { return hit.snippet.has_value(); })) return;
  with_held_connection([&](const HeldConnection& connection) {
    sqlite3* handle = connection.handle();
    commit_batch(connection);
    sql::in_one_snapshot(connection.db(), [&] {
      std::optional<fts::TermSnippets> texts;
      auto& index = term_index(handle);
      index.refresh();
      if (auto tokens = fts::one_token_terms(index, pattern_terms(pattern))) texts.emplace(index, std::move(*tokens));
      Prepared marked(nullptr, sqlite3_finalize);
      for (auto& hit : hits) {
        if (!hit.snippet) continue;
        std::optional<Snippet> made;
        if (texts) made = texts->of(hit.chunk_id, hit.text);
        if (!made) {
          // What the tokenizer cannot tell again, FTS5 marks itself.
          if (!marked)
            marked = prepare_raw(
                handle,
                fmt::format("SELECT {} FROM chunks_fts WHERE chunks_fts MATCH ?1 AND rowid = ?2", fts::marked_twice()));
          sqlite3_reset(marked.get());
          sqlite3_bind_text(marked.get(), 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
          sqlite3_bind_int64(marked.get(), 2, hit.chunk_id);
          int step = sqlite3_step(marked.get());
          if (step == SQLITE_ROW) {
            made = marked_twice(marked.get(), 0);
          } else if (step != SQLITE_DONE) {
            throw StoreError::engine(sqlite3_errmsg(handle), sqlite3_extended_errcode(handle));
          }
        }
        // None only for a passage taken from the index since its row was read: it stays empty.
        hit.snippet = std::move(made).value_or(Snippet{});
      }
    });
  });
}

namespace {

// Both halves' candidates fused by reciprocal rank, then the best `limit` read from the file.
std::vector<SearchHit> fuse(PondStore& store, std::vector<KeywordMatch> keyword, const std::vector<Similarity>& near,
                            float min_similarity, std::size_t limit) {
  std::unordered_map<std::int64_t, double> scores;
  std::unordered_map<std::int64_t, Snippet> snippets;
  auto contribution = [](std::size_t rank) { return 1.0 / (search::kFusionOffset + static_cast<double>(rank)); };

  for (std::size_t i = 0; i < keyword.size(); ++i) {
    scores[keyword[i].chunk_id] += contribution(i + 1);
    snippets[keyword[i].chunk_id] = std::move(keyword[i].snippet);
  }
  // Ranks count every neighbour, also those at or below the threshold (and NaN never passes).
  for (std::size_t i = 0; i < near.size(); ++i)
    if (near[i].similarity > min_similarity) scores[near[i].chunk_id] += contribution(i + 1);

  std::vector<std::pair<std::int64_t, double>> ranked(scores.begin(), scores.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;  // scores are finite
  });
  if (ranked.size() > limit) ranked.resize(limit);
  if (ranked.empty()) return {};

  // The ids are integers from the index and the file: formatted, never text from a caller.
  std::string ids;
  for (const auto& [id, score] : ranked) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  std::unordered_map<std::int64_t, SearchHit> rows;
  store.with_connection([&](SQLite::Database& db) {
    SQLite::Statement fetch(db,
                            "SELECT c.id, c.document_id, c.page, c.text, d.title, d.path FROM chunks c JOIN "
                            "documents d ON d.id = c.document_id WHERE c.id IN (" +
                                ids + ")");
    while (fetch.executeStep()) {
      SearchHit hit;
      hit.chunk_id = sql::read_i64(fetch, 0);
      hit.document_id = sql::read_i64(fetch, 1);
      hit.page = sql::read_optional_i64(fetch, 2);
      hit.text = sql::read_text(fetch, 3);
      hit.title = sql::read_text(fetch, 4);
      hit.path = sql::read_text(fetch, 5);
      rows.emplace(hit.chunk_id, std::move(hit));
    }
  });

  std::vector<SearchHit> hits;
  hits.reserve(ranked.size());
  for (const auto& [id, score] : ranked) {
    auto row = rows.find(id);
    if (row == rows.end()) continue;  // removed since the index or the full-text list saw it
    auto& hit = row->second;
    hit.score = score;
    if (auto snippet = snippets.find(id); snippet != snippets.end()) hit.snippet = std::move(snippet->second);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

std::vector<SearchHit> PondStore::search(std::string_view query, const std::optional<std::vector<float>>& vector,
                                         float min_similarity, std::size_t limit, Snippets snippets) {
  const auto pattern = fts_pattern(query);
  // Without vectors the hits are the best `limit` full-text candidates, in their order. The
  // snippets are made for the hits alone, once they are known, where the index's tokens can be
  // read here: the same snippet as the full-text query gives, made for a few passages, not 50.
  const std::size_t wanted = vector ? search::kKeywordCandidates
                                    : std::clamp<std::size_t>(limit, 1, search::kKeywordCandidates);
  const bool made = snippets == Snippets::Made;
  const bool later = made && own_index_;
  auto words = [&] {
    return pattern.empty() ? std::vector<KeywordMatch>{} : keyword_matches(pattern, wanted, made && !later);
  };
  std::vector<KeywordMatch> keyword;
  std::vector<Similarity> near;
  if (!vector) {
    keyword = words();
  } else {
    // The two halves share nothing (the words are the connection's, the vectors the copy's, each
    // under its own lock), so on a large pond the words are looked up while the vectors are scanned.
    runtime::run_parts(runtime::Runtime::shared().blocking(), 2, [&](std::size_t half) {
      if (half == 0) keyword = words();
      else near = nearest(*vector, search::kVectorCandidates);
    });
  }
  auto hits = fuse(*this, std::move(keyword), near, min_similarity, limit);
  // The full-text hits carry an empty snippet until now.
  if (later) add_snippets(hits, pattern);
  if (!made)
    for (auto& hit : hits) hit.snippet.reset();
  return hits;
}

std::vector<SearchHit> PondStore::search(std::vector<KeywordMatch> keyword,
                                         const std::optional<std::vector<float>>& vector, float min_similarity,
                                         std::size_t limit) {
  return fuse(*this, std::move(keyword),
              vector ? nearest(*vector, search::kVectorCandidates) : std::vector<Similarity>{}, min_similarity, limit);
}

}  // namespace narv::graph
