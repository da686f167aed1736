#include "narv/graph/search.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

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

std::vector<KeywordMatch> PondStore::keyword_matches(const std::string& pattern) {
  return with_connection([&](SQLite::Database& db) {
    // Ordered by bm25 with its default weights, as "ORDER BY bm25(chunks_fts)" would; through
    // FTS5's own rank ordering the snippets are made for the rows returned only, not for every
    // row that matches. Naming bm25() keeps a rank function configured in the file out of it.
    SQLite::Statement query(db, fmt::format("SELECT rowid, snippet(chunks_fts, 0, '«', '»', '…', {}) FROM chunks_fts "
                                            "WHERE chunks_fts MATCH ?1 AND rank MATCH 'bm25()' ORDER BY rank LIMIT ?2",
                                            search::kSnippetTokens));
    query.bind(1, pattern);
    query.bind(2, static_cast<int64_t>(search::kKeywordCandidates));
    std::vector<KeywordMatch> out;
    while (query.executeStep()) out.push_back({sql::read_i64(query, 0), sql::read_text(query, 1)});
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
