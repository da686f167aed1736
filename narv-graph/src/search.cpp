#include "narv/graph/search.hpp"

#include <algorithm>
#include <memory>
#include <queue>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "narv/graph/store.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"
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
    std::lock_guard lock(connection_lock_);
    if (!changed_elsewhere()) return false;
    change.replacement = read_index();
    seal(change, true);
  }
  publish(std::move(change));
  return true;
}

std::vector<KeywordMatch> PondStore::keyword_search(std::string_view query) {
  auto pattern = fts_pattern(query);
  if (pattern.empty()) return {};
  return keyword_matches(pattern);
}

namespace {

// The best candidates of one full-text scan, in the order "ORDER BY bm25(chunks_fts) LIMIT n"
// gives them: lower scores first, equal scores by rowid (the order FTS5 visits rows in).
class BestMatches {
 public:
  explicit BestMatches(std::size_t n) : n_(n) {}
  // Whether the row is among the best so far; rows come in rowid order.
  bool offer(std::int64_t rowid, double score) {
    if (best_.size() == n_ && !(Entry{score, rowid} < best_.top())) return false;
    if (best_.size() == n_) best_.pop();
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

constexpr const char* kBestMatchesPointer = "narv-best-matches";

// narv_best(rowid, score, state): offers the row to the scan's BestMatches, passed as a pointer
// bound to the statement (SQL text cannot make one).
void offer_match(sqlite3_context* context, int, sqlite3_value** args) {
  auto* best = static_cast<BestMatches*>(sqlite3_value_pointer(args[2], kBestMatchesPointer));
  if (!best) {
    sqlite3_result_error(context, "narv_best needs its state", -1);
    return;
  }
  sqlite3_result_int(context, best->offer(sqlite3_value_int64(args[0]), sqlite3_value_double(args[1])) ? 1 : 0);
}

}  // namespace

std::vector<KeywordMatch> PondStore::keyword_matches(const std::string& pattern) {
  return with_connection([&](SQLite::Database& db) {
    // The result of "... ORDER BY bm25(chunks_fts) LIMIT 50", without its sort: FTS5 would put
    // every matching row through a sorter (most of the time of a question whose common words
    // match nearly every passage), while only the best 50 are kept here as the rows go by. The
    // snippet of a row is made only when the row is among the best so far. Naming bm25() keeps
    // a rank function configured in the file out of it.
    int registered = sqlite3_create_function_v2(db.getHandle(), "narv_best", 3,
                                                SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, offer_match, nullptr,
                                                nullptr, nullptr);
    if (registered != SQLITE_OK) throw StoreError::engine(sqlite3_errstr(registered), registered);
    BestMatches best(search::kKeywordCandidates);
    // Through SQLite's own interface: the state travels as a bound pointer.
    auto sql_text = fmt::format("SELECT rowid, CASE WHEN narv_best(rowid, bm25(chunks_fts), ?2) THEN "
                                "snippet(chunks_fts, 0, '«', '»', '…', {}) END FROM chunks_fts "
                                "WHERE chunks_fts MATCH ?1",
                                search::kSnippetTokens);
    sqlite3_stmt* raw = nullptr;
    auto check = [&](int code) {
      if (code != SQLITE_OK) throw StoreError::engine(sqlite3_errmsg(db.getHandle()), sqlite3_extended_errcode(db.getHandle()));
    };
    check(sqlite3_prepare_v2(db.getHandle(), sql_text.c_str(), -1, &raw, nullptr));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> query(raw, sqlite3_finalize);
    check(sqlite3_bind_text(raw, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC));
    check(sqlite3_bind_pointer(raw, 2, &best, kBestMatchesPointer, nullptr));
    std::unordered_map<std::int64_t, std::string> snippets;
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
      if (sqlite3_column_type(raw, 1) == SQLITE_NULL) continue;
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
      snippets[sqlite3_column_int64(raw, 0)] = std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
    }
    if (step != SQLITE_DONE) check(step);
    std::vector<KeywordMatch> out;
    for (auto rowid : best.rowids()) out.push_back({rowid, std::move(snippets[rowid])});
    return out;
  });
}

std::vector<SearchHit> PondStore::search(std::string_view query, const std::optional<std::vector<float>>& vector,
                                         float min_similarity, std::size_t limit) {
  std::unordered_map<std::int64_t, double> scores;
  std::unordered_map<std::int64_t, std::string> snippets;
  auto contribution = [](std::size_t rank) { return 1.0 / (search::kFusionOffset + static_cast<double>(rank)); };

  auto keyword = keyword_search(query);
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    scores[keyword[i].chunk_id] += contribution(i + 1);
    snippets[keyword[i].chunk_id] = std::move(keyword[i].snippet);
  }
  if (vector) {
    auto near = nearest(*vector, search::kVectorCandidates);
    // Ranks count every neighbour, also those at or below the threshold (and NaN never passes).
    for (std::size_t i = 0; i < near.size(); ++i)
      if (near[i].similarity > min_similarity) scores[near[i].chunk_id] += contribution(i + 1);
  }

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
  with_connection([&](SQLite::Database& db) {
    SQLite::Statement fetch(db, "SELECT c.id, c.document_id, c.page, c.text, d.title, d.path FROM chunks c JOIN "
                                "documents d ON d.id = c.document_id WHERE c.id IN (" + ids + ")");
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

}  // namespace narv::graph
