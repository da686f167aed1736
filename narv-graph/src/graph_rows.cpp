#include "graph_rows_prepared.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <unordered_set>

#include "narv/graph/graph_rows.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"

namespace narv::graph {
namespace {

constexpr std::size_t alias_cap = 20;

std::string_view text_of(const SQLite::Column& column) {
  const char* text = column.getText();
  return {text, static_cast<std::size_t>(column.getBytes())};
}

// `aliases`: those the entity holds, to which `name` is added unless it is among them already.
void record_spelling(sql::Statements& statements, std::int64_t id, std::string_view name,
                     std::vector<std::string> aliases) {
  if (std::find(aliases.begin(), aliases.end(), name) != aliases.end()) return;
  if (aliases.size() >= alias_cap) return;
  aliases.emplace_back(name);
  auto write = statements.lend("UPDATE entities SET aliases = ?1 WHERE id = ?2");
  write->bind(1, encode_aliases(aliases));
  write->bind(2, id);
  write->exec();
}

// The stored names of the kinds of `made` that the cache doesn't know, read once and then kept
// by the cache while its owner keeps them in step with the pond: those stored before `made`.
void learn_kinds(sql::Statements& statements, const std::vector<MadeEntity>& made, similarity::NameCache& names) {
  std::unordered_set<std::int64_t> made_ids;
  for (const auto& entity : made) {
    if (names.knows_kind(entity.type)) continue;
    if (made_ids.empty())
      for (const auto& e : made) made_ids.insert(e.id);
    names.learn_kind(entity.type);
    auto others = statements.lend("SELECT id, normalized FROM entities WHERE type = ?1");
    others->bind(1, entity.type);
    while (others->executeStep()) {
      const auto id = sql::read_i64(*others, 0);
      if (!made_ids.contains(id)) names.remember(entity.type, id, text_of(others->getColumn(1)));
    }
  }
}

// So few comparisons cost less than handing them to another thread.
constexpr std::size_t kComparedAlone = 2;

}  // namespace

std::int64_t entity_id(sql::Statements& statements, std::string_view type, std::string_view name,
                       std::string_view normalized, std::vector<MadeEntity>& made) {
  // A stored entity's name and aliases come with it: a spelling that is its name is no alias.
  std::optional<std::int64_t> found;
  std::optional<std::vector<std::string>> aliases;
  {
    auto find = statements.lend("SELECT id, name, aliases FROM entities WHERE type = ?1 AND normalized = ?2");
    find->bind(1, std::string(type));
    find->bind(2, std::string(normalized));
    if (find->executeStep()) {
      found = find->getColumn(0).getInt64();
      if (text_of(find->getColumn(1)) != name) aliases = decode_aliases(text_of(find->getColumn(2)));
    }
  }
  if (found) {
    if (aliases) record_spelling(statements, *found, name, std::move(*aliases));
    return *found;
  }
  auto insert = statements.lend("INSERT INTO entities(type, name, normalized) VALUES (?1, ?2, ?3)");
  insert->bind(1, std::string(type));
  insert->bind(2, std::string(name));
  insert->bind(3, std::string(normalized));
  insert->exec();
  const auto id = statements.database().getLastInsertRowid();
  made.push_back({id, std::string(type), std::string(normalized)});
  return id;
}

void propose_similar(sql::Statements& statements, const std::vector<MadeEntity>& made, similarity::NameCache& names) {
  if (made.empty()) return;
  names.make_room();
  learn_kinds(statements, made, names);
  // Each new name is compared with those remembered before it, as if it were compared as it
  // was made: the cache is only read meanwhile, so the names are compared on several threads.
  std::vector<similarity::NameCache::Place> places;
  places.reserve(made.size());
  for (const auto& entity : made) places.push_back(names.remember(entity.type, entity.id, entity.normalized));
  std::vector<std::vector<std::int64_t>> similar(made.size());
  std::atomic<std::size_t> next = 0;
  const std::size_t parts = made.size() < kComparedAlone ? 1 : std::min(made.size(), runtime::usable_cores());
  const auto scratches = names.scratches(parts);
  runtime::run_parts(runtime::Runtime::shared().blocking(), parts, [&](std::size_t part) {
    for (std::size_t i; (i = next.fetch_add(1)) < made.size();)
      similar[i] = names.similar_before(places[i], scratches[part]);
  });
  auto insert = statements.lend(
      "INSERT OR IGNORE INTO proposals(kind, a_id, b_id, reason) VALUES ('merge', ?1, ?2, ?3)");
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (similar[i].empty()) continue;
    const auto id = made[i].id;
    const auto reason = fmt::format("Similar {} names", platform::utf8::lower(made[i].type));
    for (auto other : similar[i]) {
      insert->reset();
      insert->bind(1, std::min(id, other));
      insert->bind(2, std::max(id, other));
      insert->bind(3, reason);
      insert->exec();
    }
  }
}

std::int64_t entity_id(SQLite::Database& db, std::string_view type, std::string_view name,
                       std::string_view normalized) {
  similarity::NameCache names;
  sql::Statements statements(db);
  std::vector<MadeEntity> made;
  const auto id = entity_id(statements, type, name, normalized, made);
  propose_similar(statements, made, names);
  return id;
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
