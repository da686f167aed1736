// The read side of the entity graph.
#include "narv/graph/graph_queries.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "narv/graph/graph_rows.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"

namespace narv::graph {
namespace {

// Answers read queries on a pond's entities, their passages, their relations and the dates among
// them. The methods run their SQL inside with_connection and copy rows into records there, while
// the helpers take the open database so that they can work within such a call. Edges come in two
// kinds: typed ones counted from the relations table, and untyped ones counted in memory from
// shared passages. The neighbour list and the graph put the typed ones first and add an untyped
// one only for a pair no relation covers. Both the graph and the search for names in a text start
// from the entity list, most mentioned first.
constexpr std::size_t mentioned_in_pool = 2000;
constexpr std::size_t min_name_length = 3;  // in scalar values: shorter names match too much

// A limit as SQL binds it.
std::int64_t sql_limit(std::size_t n) {
  // Clamped before the cast, since a larger value would turn negative: SQLite reads a negative
  // LIMIT as none, and co_mentions does signed arithmetic with its cap.
  return static_cast<std::int64_t>(std::min<std::size_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// Entity ids for an IN (...) list: integers from the database, so they embed safely as text.
std::string id_list(const std::vector<std::int64_t>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

// Splits the names that timeline joins with bars, then sorts them and drops repeats: "b|a|b" gives
// a, b. No value at all, as group_concat gives over no rows, means an empty list.
std::vector<std::string> sorted_names(const std::optional<std::string>& joined) {
  std::vector<std::string> out;
  if (!joined) return out;
  std::string_view rest = *joined;
  for (;;) {
    const auto bar = rest.find('|');
    // Without a further bar the position is npos, and substr then takes all that is left, so the
    // last name is added before the loop ends.
    out.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Expects the columns in the order source, target, type, count; both queries on relations select
// them so.
GraphEdge edge_from(const SQLite::Statement& row) {
  return {sql::read_i64(row, 0), sql::read_i64(row, 1), sql::read_optional_text(row, 2), sql::read_i64(row, 3)};
}

// The co-mention edges among the listed entities, most shared passages first, at most `cap`.
// Counted here from the entities' own mentions (one scan of the mentions key) rather than by a
// self-join of mentions, which probes the key once per listed entity and passage: the same
// edges, in seconds less on large ponds. Ties are broken by the pair's ids.
std::vector<GraphEdge> co_mentions(SQLite::Database& db, const std::string& in, std::int64_t cap) {
  std::vector<std::pair<std::int64_t, std::int64_t>> mentions;  // (chunk, entity)
  {
    SQLite::Statement query(db, fmt::format("SELECT chunk_id, entity_id FROM mentions WHERE entity_id IN ({})", in));
    while (query.executeStep()) mentions.emplace_back(sql::read_i64(query, 0), sql::read_i64(query, 1));
  }
  // Sorting by passage and then by entity puts each passage's entities side by side in ascending
  // order. Every pair counted below thus has its smaller id first, and one pair cannot be split
  // over two keys such as (3, 7) and (7, 3).
  std::sort(mentions.begin(), mentions.end());
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
      // Computed unsigned, so that a large product wraps around instead of overflowing a signed
      // integer.
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(p.first) * 1'000'003u +
                                        static_cast<std::uint64_t>(p.second));
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::int64_t, PairHash> shared;
  for (std::size_t begin = 0; begin < mentions.size();) {
    // The run from begin up to end is one passage. Each pair in it gains one: entities 3, 7 and 9
    // add to (3, 7), (3, 9) and (7, 9), and a later passage with 3 and 7 brings (3, 7) to two.
    std::size_t end = begin;
    while (end < mentions.size() && mentions[end].first == mentions[begin].first) ++end;
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = i + 1; j < end; ++j) ++shared[{mentions[i].second, mentions[j].second}];
    begin = end;
  }
  std::vector<GraphEdge> edges;
  edges.reserve(shared.size());
  for (const auto& [pair, count] : shared) edges.push_back({pair.first, pair.second, std::nullopt, count});
  auto first = [](const GraphEdge& x, const GraphEdge& y) {
    // The weights are swapped between the sides, which sorts them descending while the ids stay
    // ascending.
    return std::tie(y.weight, x.source, x.target) < std::tie(x.weight, y.source, y.target);
  };
  // Never more than there are edges, or the middle iterator of partial_sort would lie past the
  // end.
  const auto kept = static_cast<std::size_t>(std::min<std::int64_t>(cap, static_cast<std::int64_t>(edges.size())));
  std::partial_sort(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(kept), edges.end(), first);
  edges.resize(kept);
  return edges;
}

// The entities sharing a passage with `entity` and in how many, most first, at most
// `n`: the order a self-join of mentions grouped by the other entity gives (ties: larger id first). The rows of the
// join are counted here instead: grouping them in SQL sorted every co-mention, which was most of the cost for an entity
// mentioned in most passages.
std::vector<std::pair<std::int64_t, std::int64_t>> shared_passages(SQLite::Database& db, std::int64_t entity,
                                                                   std::size_t n) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (n == 0) return out;
  // Entity ids are row ids, mostly dense: counted in an array unless they are too spread out.
  std::int64_t max_id = 0;
  {
    // Over an empty table max gives one row holding NULL, hence the null test; max_id then stays
    // 0.
    SQLite::Statement query(db, "SELECT max(id) FROM entities");
    if (query.executeStep() && !query.getColumn(0).isNull()) max_id = query.getColumn(0).getInt64();
  }
  // 16,777,216 counters of eight bytes, so the array takes at most 128 MiB.
  constexpr std::int64_t dense_limit = 1 << 24;
  std::vector<std::int64_t> dense;
  std::unordered_map<std::int64_t, std::int64_t> sparse;
  const bool use_dense = max_id >= 0 && max_id < dense_limit;
  // The id is the index, so a largest id of 5 needs six slots, 0 to 5.
  if (use_dense) dense.assign(static_cast<std::size_t>(max_id) + 1, 0);
  // Stepped through the C interface: a row here is one integer, and the wrapper's column objects
  // cost more than the row itself.
  sqlite3_stmt* prepared = nullptr;
  // Gives one row for each other entity in each passage of this one, so the number of rows with an
  // id is the number of passages shared with it.
  const char* text =
      "SELECT m2.entity_id FROM mentions m1 JOIN mentions m2 ON m2.chunk_id = m1.chunk_id "
      "WHERE m1.entity_id = ?1 AND m2.entity_id != ?1";
  // Reads the connection's latest error, so it must run before another SQLite call replaces that.
  // When stepping fails, the statement is finalized only as the exception unwinds, after the
  // message was taken.
  auto fail = [&] {
    throw StoreError::engine(sqlite3_errmsg(db.getHandle()), sqlite3_extended_errcode(db.getHandle()));
  };
  // On failure SQLite leaves the statement null, so throwing before it has an owner leaks nothing.
  if (sqlite3_prepare_v2(db.getHandle(), text, -1, &prepared, nullptr) != SQLITE_OK) fail();
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> raw(prepared, sqlite3_finalize);
  sqlite3_bind_int64(raw.get(), 1, entity);
  int step;
  while ((step = sqlite3_step(raw.get())) == SQLITE_ROW) {
    const auto other = sqlite3_column_int64(raw.get(), 0);
    // An id outside the array goes to the map even in dense mode, which keeps the index in bounds
    // and loses no row. An id is counted in one of the two places only, so the loops below list it
    // once.
    if (use_dense && other >= 0 && other <= max_id) ++dense[static_cast<std::size_t>(other)];
    else ++sparse[other];
  }
  // The loop ends on an error as well as on the last row; without this test, partial counts would
  // pass for complete ones.
  if (step != SQLITE_DONE) fail();
  for (std::size_t id = 0; id < dense.size(); ++id)
    if (dense[id] > 0) out.emplace_back(static_cast<std::int64_t>(id), dense[id]);
  for (const auto& [id, count] : sparse) out.emplace_back(id, count);
  auto first = [](const std::pair<std::int64_t, std::int64_t>& a, const std::pair<std::int64_t, std::int64_t>& b) {
    // Ids are unique here, so this order leaves no ties and the map's arbitrary iteration order
    // cannot show in the result.
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  };
  const auto kept = std::min(n, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(), first);
  out.resize(kept);
  return out;
}

// `text` matched as itself inside a LIKE pattern: its wildcards and the escape character are
// escaped, so "50%" finds "50%" and not every name that holds "50".
std::string like_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Works only with the ESCAPE clause that entities puts in its query: "50%" becomes "50\%".
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<GraphEntity> PondStore::entities(const std::optional<std::string>& kind, std::string_view query,
                                             std::size_t n) {
  // The constant condition lets each filter be appended with AND, whether or not another precedes
  // it.
  std::string text = "SELECT * FROM entities WHERE 1";
  if (kind) text += " AND type = ?";
  const auto trimmed = platform::utf8::trim_white_space(query);
  // A query of white space alone filters nothing. Aliases are matched within the column's encoded
  // text, not one by one.
  if (!trimmed.empty()) text += " AND (name LIKE ? ESCAPE '\\' OR aliases LIKE ? ESCAPE '\\')";
  text += fmt::format(" ORDER BY mention_count DESC, name LIMIT {}", sql_limit(n));
  return with_connection([&](SQLite::Database& db) {
    SQLite::Statement statement(db, text);
    // Values must be bound in the order their question marks were appended: the kind is 1 and the
    // patterns 2 and 3, or the patterns are 1 and 2 without a kind.
    int index = 0;
    if (kind) sql::bind_text(statement, ++index, *kind);
    if (!trimmed.empty()) {
      const auto pattern = fmt::format("%{}%", like_literal(trimmed));
      sql::bind_text(statement, ++index, pattern);
      sql::bind_text(statement, ++index, pattern);
    }
    std::vector<GraphEntity> out;
    while (statement.executeStep()) out.push_back(entity_from(statement));
    return out;
  });
}

std::optional<GraphEntity> PondStore::entity(std::int64_t id) {
  return with_connection([&](SQLite::Database& db) { return entity_by_id(db, id); });
}

std::vector<Mention> PondStore::mentions(std::int64_t entity, std::size_t n) {
  return with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(db,
                            "SELECT c.id, c.document_id, c.page, c.text, d.title, d.path FROM mentions m "
                            "JOIN chunks c ON c.id = m.chunk_id JOIN documents d ON d.id = c.document_id "
                            "WHERE m.entity_id = ?1 ORDER BY d.title, c.ord LIMIT ?2");
    query.bind(1, entity);
    query.bind(2, sql_limit(n));
    std::vector<Mention> out;
    // The column numbers jump because the record has title and path before page and text, unlike
    // the SELECT list; a change to either order must be carried over here.
    while (query.executeStep())
      out.push_back({sql::read_i64(query, 0), sql::read_i64(query, 1), sql::read_text(query, 4),
                     sql::read_text(query, 5), sql::read_optional_i64(query, 2), sql::read_text(query, 3)});
    return out;
  });
}

// Relations come first, by count, then entities that merely share passages. An entity can appear
// several times among the relations, once for each direction and type, but is not repeated as a
// co-mention.
std::vector<Neighbour> PondStore::neighbours(std::int64_t entity, std::size_t n) {
  return with_connection([&](SQLite::Database& db) {
    std::vector<Neighbour> out;
    std::unordered_set<std::int64_t> listed;
    std::vector<GraphEdge> relations;
    {
      SQLite::Statement query(db,
                              "SELECT source_id, target_id, type, COUNT(*) AS n FROM relations "
                              "WHERE source_id = ?1 OR target_id = ?1 GROUP BY source_id, target_id, type "
                              "ORDER BY n DESC");
      query.bind(1, entity);
      while (query.executeStep()) relations.push_back(edge_from(query));
    }
    // Only the first n entries are kept: entities beyond them are never looked up, and when the
    // relations fill the list the co-mentions are not counted at all.
    for (auto& edge : relations) {
      if (out.size() >= n) return out;
      // The end that is not the entity asked for; a relation of the entity with itself gives the
      // entity.
      const auto other_id = edge.source == entity ? edge.target : edge.source;
      auto other = entity_by_id(db, other_id);
      if (!other) continue;
      out.push_back({std::move(*other), std::move(edge)});
      listed.insert(other_id);
    }
    if (out.size() >= n) return out;
    // Asks for n rather than for the free places, since listed entities are skipped. With n = 10
    // and 4 entries so far, at most 4 of the ten can be repeats, which leaves 6 to fill the list.
    for (const auto& [other_id, count] : shared_passages(db, entity, n)) {
      if (listed.count(other_id)) continue;
      auto other = entity_by_id(db, other_id);
      if (!other) continue;
      out.push_back({std::move(*other), GraphEdge{entity, other_id, std::nullopt, count}});
    }
    if (out.size() > n) out.resize(n);
    return out;
  });
}

// Gives one event for each passage that mentions a date, in order of day. Both bounds are
// inclusive, and an empty one leaves that side open.
std::vector<TimelineEvent> PondStore::timeline(std::size_t n, std::string_view from, std::string_view to) {
  return with_connection([&](SQLite::Database& db) {
    // The GLOB keeps only full days, so "2024-05" is left out. In that fixed-width form, comparing
    // and sorting as text agrees with the calendar.
    SQLite::Statement query(db,
                            "SELECT e.normalized AS day, e.name AS label, c.id AS chunk_id, d.title, d.path, "
                            "(SELECT group_concat(o.name, '|') FROM mentions mo JOIN entities o ON o.id = mo.entity_id "
                            "WHERE mo.chunk_id = c.id AND o.type != 'Date') AS others "
                            "FROM entities e JOIN mentions m ON m.entity_id = e.id JOIN chunks c ON c.id = m.chunk_id "
                            "JOIN documents d ON d.id = c.document_id "
                            "WHERE e.type = 'Date' AND e.normalized GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' "
                            "AND (?2 = '' OR e.normalized >= ?2) AND (?3 = '' OR e.normalized <= ?3) "
                            "ORDER BY e.normalized, d.title LIMIT ?1");
    query.bind(1, sql_limit(n));
    sql::bind_text(query, 2, from);
    sql::bind_text(query, 3, to);
    std::vector<TimelineEvent> out;
    while (query.executeStep())
      out.push_back({sql::read_text(query, 0), sql::read_text(query, 1), sql::read_i64(query, 2),
                     sql::read_text(query, 3), sql::read_text(query, 4),
                     sorted_names(sql::read_optional_text(query, 5))});
    return out;
  });
}

std::pair<std::vector<GraphEntity>, std::vector<GraphEdge>> PondStore::graph(std::size_t n,
                                                                             const std::optional<std::string>& kind) {
  auto list = entities(kind, "", n);
  if (list.empty()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(list.size());
  for (const auto& e : list) ids.push_back(e.id);
  const auto in = id_list(ids);
  // Three co-mention edges per entity asked for, so 150 for n = 50. The test guards the
  // multiplication, which would wrap around for a huge n.
  const auto co_mention_cap = sql_limit(
      n > std::numeric_limits<std::size_t>::max() / 3 ? std::numeric_limits<std::size_t>::max() : 3 * n);
  auto edges = with_connection([&](SQLite::Database& db) {
    std::vector<GraphEdge> out;
    std::set<std::pair<std::int64_t, std::int64_t>> related_pairs;  // (smaller id, larger id)
    {
      SQLite::Statement query(db, fmt::format("SELECT source_id, target_id, type, COUNT(*) AS n FROM relations "
                                              "WHERE source_id IN ({0}) AND target_id IN ({0}) "
                                              "GROUP BY source_id, target_id, type",
                                              in));
      while (query.executeStep()) {
        out.push_back(edge_from(query));
        // minmax returns references into the edge, which emplace copies at once, before the vector
        // can grow. A relation from 9 to 4 is kept as (4, 9), the order in which co_mentions gives
        // its pairs.
        related_pairs.emplace(std::minmax(out.back().source, out.back().target));
      }
    }
    // The cap applies before related pairs are dropped, so fewer co-mentions may remain. Relation
    // edges are not capped.
    for (auto& edge : co_mentions(db, in, co_mention_cap))
      if (!related_pairs.count({edge.source, edge.target})) out.push_back(std::move(edge));
    return out;
  });
  return {std::move(list), std::move(edges)};
}

std::vector<DocumentLink> PondStore::document_links(const std::vector<std::int64_t>& entity_ids) {
  if (entity_ids.empty()) return {};
  struct Row {
    std::int64_t document, entity, count;
  };
  // One row for each document and entity, with the number of that document's passages mentioning
  // the entity.
  auto rows = with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(db, fmt::format("SELECT c.document_id AS doc, m.entity_id AS entity, COUNT(*) AS n "
                                            "FROM mentions m JOIN chunks c ON c.id = m.chunk_id "
                                            "WHERE m.entity_id IN ({}) GROUP BY doc, entity",
                                            id_list(entity_ids)));
    std::vector<Row> out;
    while (query.executeStep())
      out.push_back({sql::read_i64(query, 0), sql::read_i64(query, 1), sql::read_i64(query, 2)});
    return out;
  });
  std::unordered_map<std::int64_t, PondDocument> by_id;
  for (auto& document : documents())
    if (document.id) by_id.emplace(*document.id, std::move(document));
  std::vector<DocumentLink> out;
  for (const auto& row : rows) {
    const auto found = by_id.find(row.document);
    // The document is copied, not moved, because other rows may link it to further entities. A row
    // whose document was not listed is dropped.
    if (found != by_id.end()) out.push_back({found->second, row.entity, row.count});
  }
  return out;
}

std::vector<GraphEntity> PondStore::entities_mentioned_in(std::string_view text, std::size_t n) {
  // Needed because the size is tested only after an entity is added: with n = 0 the test would
  // never be met and every match would be returned.
  if (n == 0) return {};
  const auto lowered = platform::utf8::lower(text);
  auto occurs = [&](const std::string& name) {
    // Finds the name anywhere, even inside a word: "Ann" occurs in "planning". The length is
    // counted in characters, not bytes, so a two-letter accented name is still too short.
    return platform::utf8::length(name) >= min_name_length &&
           lowered.find(platform::utf8::lower(name)) != std::string::npos;
  };
  std::vector<GraphEntity> out;
  // Only the most mentioned entities are tried, up to the pool's size. They come in that order, so
  // stopping at n keeps the most mentioned matches.
  for (auto& entity : entities(std::nullopt, "", mentioned_in_pool)) {
    const bool named = occurs(entity.name) || std::any_of(entity.aliases.begin(), entity.aliases.end(), occurs);
    if (!named) continue;
    out.push_back(std::move(entity));
    if (out.size() == n) break;
  }
  return out;
}

// Any failure gives 0, so a caller cannot tell it from an empty graph. The step's result needs no
// test, as COUNT(*) gives a row even for an empty table.
std::int64_t PondStore::entity_count() noexcept {
  try {
    return with_connection([&](SQLite::Database& db) {
      SQLite::Statement query(db, "SELECT COUNT(*) FROM entities");
      query.executeStep();
      return query.getColumn(0).getInt64();
    });
  } catch (...) {
    return 0;
  }
}

}  // namespace narv::graph
