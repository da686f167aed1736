// The write side of the entity graph: findings in, recounts, resets, merges and proposals.
#include <algorithm>
#include <unordered_map>

#include <sqlite3.h>

#include "entity_name_cache.hpp"
#include "graph_rows_prepared.hpp"
#include "held_connection.hpp"
#include "narv/graph/graph_rows.hpp"
#include "narv/graph/names.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"

namespace narv::graph {
namespace {

// What a merge did: nothing when either entity was missing.
enum class Merged { Yes, Nothing };

std::vector<std::string> merged_aliases(const GraphEntity& keep, const GraphEntity& gone) {
  std::vector<std::string> out;
  auto take = [&](const std::string& name) {
    if (name != keep.name) out.push_back(name);
  };
  for (const auto& a : keep.aliases) take(a);
  for (const auto& a : gone.aliases) take(a);
  take(gone.name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Merged merge_rows(SQLite::Database& db, std::int64_t gone_id, std::int64_t keep_id) {
  // Merging an entity into itself would delete it with all its mentions.
  if (gone_id == keep_id) return Merged::Nothing;
  const auto keep = entity_by_id(db, keep_id);
  if (!keep) return Merged::Nothing;
  const auto gone = entity_by_id(db, gone_id);
  if (!gone) return Merged::Nothing;
  auto run = [&](const char* text) {
    SQLite::Statement statement(db, text);
    statement.bind(1, keep_id);
    statement.bind(2, gone_id);
    statement.exec();
  };
  run("INSERT OR IGNORE INTO mentions(entity_id, chunk_id) SELECT ?1, chunk_id FROM mentions WHERE entity_id = ?2");
  run("UPDATE OR IGNORE relations SET source_id = ?1 WHERE source_id = ?2");
  run("UPDATE OR IGNORE relations SET target_id = ?1 WHERE target_id = ?2");
  // Only `keep` can have been given relations to itself, and all of them start from it.
  {
    SQLite::Statement to_itself(db, "DELETE FROM relations WHERE source_id = ?1 AND target_id = ?1");
    to_itself.bind(1, keep_id);
    to_itself.exec();
  }
  {
    SQLite::Statement aliases(db, "UPDATE entities SET aliases = ?1 WHERE id = ?2");
    aliases.bind(1, encode_aliases(merged_aliases(*keep, *gone)));
    aliases.bind(2, keep_id);
    aliases.exec();
  }
  {
    SQLite::Statement accepted(db,
                               "UPDATE proposals SET status = 'accepted' WHERE status = 'open' AND "
                               "((a_id = ?1 AND b_id = ?2) OR (a_id = ?2 AND b_id = ?1))");
    accepted.bind(1, gone_id);
    accepted.bind(2, keep_id);
    accepted.exec();
  }
  {
    SQLite::Statement remove(db, "DELETE FROM entities WHERE id = ?1");
    remove.bind(1, gone_id);
    remove.exec();
  }
  // `gone` and its mentions went; only the count of `keep` changed.
  tidy_entities(db, {keep_id});
  return Merged::Yes;
}

}  // namespace

void PondStore::add(const Findings& findings, std::int64_t chunk_id) {
  in_held_transaction([&](const HeldConnection& connection) { add_findings(connection, {{chunk_id, &findings}}); });
}

void PondStore::add_all(const std::vector<std::pair<std::int64_t, Findings>>& found) {
  std::vector<std::pair<std::int64_t, const Findings*>> passages;
  passages.reserve(found.size());
  for (const auto& [chunk_id, findings] : found) passages.emplace_back(chunk_id, &findings);
  in_held_transaction([&](const HeldConnection& connection) { add_findings(connection, passages); });
}

// Inside a transaction.
void PondStore::add_findings(const HeldConnection& connection,
                             const std::vector<std::pair<std::int64_t, const Findings*>>& found) {
  auto& db = connection.db();
  auto& names = names_->for_additions(connection);
  if (!graph_statements_) graph_statements_ = std::make_unique<sql::Statements>(db);
  auto& statements = *graph_statements_;
  // The entities inserted here are remembered by the names once all are in; the spellings
  // recorded change no name.
  EntityNameCache::OwnWrites own(*names_, connection);
  std::vector<MadeEntity> made;
  for (const auto& [chunk_id, findings] : found) {
    std::unordered_map<std::string, std::int64_t> by_name;
    for (const auto& entity : findings->entities) {
      const auto name = platform::utf8::trim_white_space(entity.name);
      const auto canonical = normalised(name, entity.type);
      if (canonical.empty()) continue;
      const auto id = entity_id(statements, entity.type, name, canonical, made);
      auto mention = statements.lend("INSERT OR IGNORE INTO mentions(entity_id, chunk_id) VALUES (?1, ?2)");
      mention->bind(1, id);
      mention->bind(2, chunk_id);
      mention->exec();
      by_name[platform::utf8::lower(name)] = id;
    }
    if (findings->relations.empty()) continue;
    auto relation = statements.lend(
        "INSERT OR IGNORE INTO relations(source_id, target_id, type, chunk_id) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& relation_found : findings->relations) {
      const auto source = by_name.find(platform::utf8::lower(relation_found.source));
      if (source == by_name.end()) continue;
      const auto target = by_name.find(platform::utf8::lower(relation_found.target));
      if (target == by_name.end() || source->second == target->second) continue;
      relation->reset();
      relation->bind(1, source->second);
      relation->bind(2, target->second);
      sql::bind_text(*relation, 3, relation_found.type);
      relation->bind(4, chunk_id);
      relation->exec();
    }
  }
  propose_similar(statements, made, names);
}

void PondStore::finish_graph(std::int64_t document_id) {
  in_held_transaction([&](const HeldConnection& connection) {
    SQLite::Statement update(connection.db(), "UPDATE documents SET graph_at = ?1 WHERE id = ?2");
    bind_date(update, 1, DbDate::now());
    update.bind(2, document_id);
    update.exec();
    EntityNameCache::OwnWrites recount(*names_, connection);  // new counts, not new names; deletions still count
    tidy_document(connection.db(), document_id);
  });
}

std::vector<PondDocument> PondStore::documents_needing_graph() {
  return with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(db, std::string("SELECT ") + std::string(kDocumentColumns) +
                                    " FROM documents WHERE status = 'ready' AND "
                                    "(graph_at IS NULL OR graph_at < ingested_at) ORDER BY id");
    std::vector<PondDocument> out;
    while (query.executeStep()) out.push_back(PondDocument::from_row(query));
    return out;
  });
}

void PondStore::reset_graph() {
  // One transaction, so that a failure cannot empty the graph while documents keep their times.
  in_held_transaction([&](const HeldConnection& connection) {
    connection.db().exec("DELETE FROM entities");
    connection.db().exec("UPDATE documents SET graph_at = NULL");
    names_->clear(connection);
  });
  commit_pending();
}

void PondStore::merge(std::int64_t gone, std::int64_t keep) {
  in_transaction([&](SQLite::Database& db) { merge_rows(db, gone, keep); });
  commit_pending();
}

void PondStore::accept(std::int64_t proposal, std::int64_t keep) {
  const auto pair = with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT a_id, b_id FROM proposals WHERE id = ?1");
    query.bind(1, proposal);
    if (!query.executeStep()) throw StoreError::no_rows();
    return std::pair{sql::read_i64(query, 0), sql::read_i64(query, 1)};
  });
  const auto a = pair.first, b = pair.second;
  // Keeping a third entity would merge one of the pair into something the user never chose.
  if (keep != a && keep != b)
    throw StoreError::engine("The narv can only keep one of the two entities of this proposal.", SQLITE_MISUSE);
  const auto merged = in_transaction([&](SQLite::Database& db) { return merge_rows(db, keep == a ? b : a, keep); });
  // A pair that could not be merged (an entity is gone) is not marked as accepted.
  if (merged == Merged::Nothing) throw StoreError::no_rows();
  with_connection([&](SQLite::Database& db) {
    SQLite::Statement update(db, "UPDATE proposals SET status = 'accepted' WHERE id = ?1");
    update.bind(1, proposal);
    update.exec();
  });
  commit_pending();
}

void PondStore::reject(std::int64_t proposal) {
  with_connection([&](SQLite::Database& db) {
    SQLite::Statement update(db, "UPDATE proposals SET status = 'rejected' WHERE id = ?1");
    update.bind(1, proposal);
    update.exec();
  });
  commit_pending();
}

namespace {

// The open proposals in id order, each handed over with both of its entities. A pond of 60,000
// things can hold 180,000 proposals over far fewer entities, so neither is looked up row by row:
// the proposals are read first, then one pass over the entities keeps those they name.
template <class OnProposal>
void read_open_proposals(SQLite::Database& db, OnProposal&& on_proposal) {
  struct Row {
    std::int64_t id, a, b;
    std::size_t reason;
  };
  std::vector<Row> rows;
  std::vector<std::string> reasons;  // a handful: one per kind
  struct Named {
    GraphEntity entity;
    bool found = false;
  };
  std::unordered_map<std::int64_t, Named> named;
  {
    SQLite::Statement query(db, "SELECT id, a_id, b_id, reason FROM proposals WHERE status = 'open' ORDER BY id");
    while (query.executeStep()) {
      const auto column = query.getColumn(3);
      const std::string_view reason(column.getText(), static_cast<std::size_t>(column.getBytes()));
      auto known = std::find(reasons.begin(), reasons.end(), reason);
      if (known == reasons.end()) known = reasons.emplace(reasons.end(), reason);
      rows.push_back({sql::read_i64(query, 0), sql::read_i64(query, 1), sql::read_i64(query, 2),
                      static_cast<std::size_t>(known - reasons.begin())});
      named.try_emplace(rows.back().a);
      named.try_emplace(rows.back().b);
    }
  }
  if (rows.empty()) return;
  {
    SQLite::Statement query(db, "SELECT id, type, name, aliases, mention_count FROM entities");
    while (query.executeStep()) {
      const auto at = named.find(sql::read_i64(query, 0));
      if (at == named.end()) continue;
      auto& e = at->second.entity;
      e.id = at->first;
      e.type = sql::read_text(query, 1);
      e.name = sql::read_text(query, 2);
      e.aliases = decode_aliases(sql::read_text(query, 3));
      e.mention_count = sql::read_i64(query, 4);
      at->second.found = true;
    }
  }
  for (const auto& row : rows) {
    const auto& a = named.at(row.a);
    const auto& b = named.at(row.b);
    if (!a.found || !b.found) continue;  // an entity is gone: the proposal is left out
    on_proposal(row.id, a.entity, b.entity, reasons[row.reason]);
  }
}

}  // namespace

std::vector<Proposal> PondStore::proposals() {
  return with_connection([&](SQLite::Database& db) {
    std::vector<Proposal> out;
    read_open_proposals(db,
                        [&](std::int64_t id, const GraphEntity& a, const GraphEntity& b, const std::string& reason) {
                          out.push_back({id, a, b, reason});
                        });
    return out;
  });
}

namespace {

// An entity's object as `to_json` makes it and `json::dump` writes it, keys in the same order,
// written straight into the text (the review list writes tens of thousands of them).
void append_entity(std::string& out, const GraphEntity& e) {
  out += "{\"id\":";
  out += std::to_string(e.id);
  out += ",\"type\":";
  json::append_string(out, e.type);
  out += ",\"name\":";
  json::append_string(out, e.name);
  out += ",\"aliases\":[";
  for (std::size_t i = 0; i < e.aliases.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, e.aliases[i]);
  }
  out += "],\"mentionCount\":";
  out += std::to_string(e.mention_count);
  out += '}';
}

}  // namespace

std::string PondStore::proposals_json() {
  return with_connection([&](SQLite::Database& db) {
    std::unordered_map<std::int64_t, std::string> entity_texts;
    std::unordered_map<const std::string*, std::string> reason_texts;
    std::string out = "[";
    read_open_proposals(db,
                        [&](std::int64_t id, const GraphEntity& a, const GraphEntity& b, const std::string& reason) {
                          auto [text, added] = reason_texts.try_emplace(&reason);
                          if (added) json::append_string(text->second, reason);
                          if (out.size() > 1) out += ',';
                          auto entity = [&](const GraphEntity& e) {
                            auto [text, first] = entity_texts.try_emplace(e.id);
                            if (first) append_entity(text->second, e);
                            out += text->second;
                          };
                          out += "{\"id\":";
                          out += std::to_string(id);
                          out += ",\"a\":";
                          entity(a);
                          out += ",\"b\":";
                          entity(b);
                          out += ",\"reason\":";
                          out += text->second;
                          out += '}';
                        });
    out += ']';
    return out;
  });
}

}  // namespace narv::graph
