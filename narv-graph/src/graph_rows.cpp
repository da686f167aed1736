#include "graph_rows_prepared.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "narv/graph/graph_rows.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"

namespace narv::graph {
namespace {

constexpr std::size_t alias_cap = 20;

std::string_view text_of(const SQLite::Column& column) {
  const char* text = column.getText();
  return {text, static_cast<std::size_t>(column.getBytes())};
}

void record_spelling(sql::Statements& statements, std::int64_t id, std::string_view name) {
  std::vector<std::string> aliases;
  {
    auto read = statements.lend("SELECT name, aliases FROM entities WHERE id = ?1");
    read->bind(1, id);
    if (!read->executeStep()) return;
    if (text_of(read->getColumn(0)) == name) return;
    aliases = decode_aliases(text_of(read->getColumn(1)));
  }
  if (std::find(aliases.begin(), aliases.end(), name) != aliases.end()) return;
  if (aliases.size() >= alias_cap) return;
  aliases.emplace_back(name);
  auto write = statements.lend("UPDATE entities SET aliases = ?1 WHERE id = ?2");
  write->bind(1, encode_aliases(aliases));
  write->bind(2, id);
  write->exec();
}

void propose_similar(sql::Statements& statements, std::int64_t id, std::string_view type, std::string_view normalized,
                     similarity::NameCache& names) {
  // The stored names of the kind are read once and then kept by the cache while its owner
  // keeps them in step with the pond.
  names.make_room();
  if (!names.knows_kind(type)) {
    names.learn_kind(type);
    auto others = statements.lend("SELECT id, normalized FROM entities WHERE type = ?1 AND id != ?2");
    others->bind(1, std::string(type));
    others->bind(2, id);
    while (others->executeStep()) names.remember(type, sql::read_i64(*others, 0), text_of(others->getColumn(1)));
  }
  const auto similar = names.similar_in_kind(type, normalized);
  names.remember(type, id, normalized);
  if (similar.empty()) return;
  const auto reason = fmt::format("Similar {} names", platform::utf8::lower(type));
  auto insert = statements.lend(
      "INSERT OR IGNORE INTO proposals(kind, a_id, b_id, reason) VALUES ('merge', ?1, ?2, ?3)");
  for (auto other : similar) {
    insert->reset();
    insert->bind(1, std::min(id, other));
    insert->bind(2, std::max(id, other));
    insert->bind(3, reason);
    insert->exec();
  }
}

}  // namespace

std::int64_t entity_id(sql::Statements& statements, std::string_view type, std::string_view name,
                       std::string_view normalized, similarity::NameCache& names) {
  std::optional<std::int64_t> found;
  {
    auto find = statements.lend("SELECT id FROM entities WHERE type = ?1 AND normalized = ?2");
    find->bind(1, std::string(type));
    find->bind(2, std::string(normalized));
    if (find->executeStep()) found = find->getColumn(0).getInt64();
  }
  if (found) {
    record_spelling(statements, *found, name);
    return *found;
  }
  std::int64_t id = 0;
  {
    auto insert = statements.lend("INSERT INTO entities(type, name, normalized) VALUES (?1, ?2, ?3)");
    insert->bind(1, std::string(type));
    insert->bind(2, std::string(name));
    insert->bind(3, std::string(normalized));
    insert->exec();
    id = statements.database().getLastInsertRowid();
  }
  propose_similar(statements, id, type, normalized, names);
  return id;
}

std::int64_t entity_id(SQLite::Database& db, std::string_view type, std::string_view name,
                       std::string_view normalized) {
  similarity::NameCache names;
  sql::Statements statements(db);
  return entity_id(statements, type, name, normalized, names);
}

std::optional<GraphEntity> entity_by_id(SQLite::Database& db, std::int64_t id) {
  SQLite::Statement query(db, "SELECT * FROM entities WHERE id = ?1");
  query.bind(1, id);
  if (!query.executeStep()) return std::nullopt;
  return entity_from(query);
}

GraphEntity entity_from(const SQLite::Statement& row) {
  GraphEntity entity;
  entity.id = sql::read_i64(row, row.getColumnIndex("id"));
  entity.type = sql::read_text(row, row.getColumnIndex("type"));
  entity.name = sql::read_text(row, row.getColumnIndex("name"));
  entity.aliases = decode_aliases(text_of(row.getColumn(row.getColumnIndex("aliases"))));
  entity.mention_count = sql::read_i64(row, row.getColumnIndex("mention_count"));
  return entity;
}

}  // namespace narv::graph
