// The write side of the entity graph: findings in, recounts, resets, merges and proposals.
#include <algorithm>
#include <unordered_map>

#include <sqlite3.h>

#include "graph_rows.hpp"
#include "narv/graph/graph_rows.hpp"
#include "narv/graph/names.hpp"
#include "narv/graph/store.hpp"
#include "similarity.hpp"
#include "sql.hpp"
#include "narv/platform/utf8.hpp"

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
  db.exec("DELETE FROM relations WHERE source_id = target_id");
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
  tidy(db);
  return Merged::Yes;
}

}  // namespace

void PondStore::add(const Findings& findings, std::int64_t chunk_id) {
  in_transaction([&](SQLite::Database& db) { add_findings(db, findings, chunk_id); });
}

void PondStore::add_all(const std::vector<std::pair<std::int64_t, Findings>>& found) {
  in_transaction([&](SQLite::Database& db) {
    for (const auto& [chunk_id, findings] : found) add_findings(db, findings, chunk_id);
  });
}

// Under the connection lock, inside a transaction.
void PondStore::add_findings(SQLite::Database& db, const Findings& findings, std::int64_t chunk_id) {
  if (!names_) names_ = std::make_shared<similarity::NameCache>();
  // Another connection's commit may have changed the entities of any kind.
  const auto version = db.execAndGet("PRAGMA data_version").getInt64();
  if (version != names_version_) {
    names_->forget_kinds();
    names_version_ = version;
  }
  // The entities inserted here are remembered by the names as they are made; the spellings
  // recorded change no name.
  OwnEntityWrites own(*this);
  std::unordered_map<std::string, std::int64_t> by_name;
  SQLite::Statement mention(db, "INSERT OR IGNORE INTO mentions(entity_id, chunk_id) VALUES (?1, ?2)");
  for (const auto& found : findings.entities) {
    const auto name = platform::utf8::trim_white_space(found.name);
    const auto canonical = normalised(name, found.type);
    if (canonical.empty()) continue;
    const auto id = entity_id(db, found.type, name, canonical, *names_);
    mention.reset();
    mention.bind(1, id);
    mention.bind(2, chunk_id);
    mention.exec();
    by_name[platform::utf8::lower(name)] = id;
  }
  if (findings.relations.empty()) return;
  SQLite::Statement relation(
      db, "INSERT OR IGNORE INTO relations(source_id, target_id, type, chunk_id) VALUES (?1, ?2, ?3, ?4)");
  for (const auto& found : findings.relations) {
    const auto source = by_name.find(platform::utf8::lower(found.source));
    if (source == by_name.end()) continue;
    const auto target = by_name.find(platform::utf8::lower(found.target));
    if (target == by_name.end() || source->second == target->second) continue;
    relation.reset();
    relation.bind(1, source->second);
    relation.bind(2, target->second);
    sql::bind_text(relation, 3, found.type);
    relation.bind(4, chunk_id);
    relation.exec();
  }
}

void PondStore::finish_graph(std::int64_t document_id) {
  in_transaction([&](SQLite::Database& db) {
    SQLite::Statement update(db, "UPDATE documents SET graph_at = ?1 WHERE id = ?2");
    bind_date(update, 1, DbDate::now());
    update.bind(2, document_id);
    update.exec();
    OwnEntityWrites recount(*this);  // new counts, not new names; deletions still count
    tidy_document(db, document_id);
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
  in_transaction([&](SQLite::Database& db) {
    db.exec("DELETE FROM entities");
    db.exec("UPDATE documents SET graph_at = NULL");
    if (names_) names_->clear();
  });
}

void PondStore::merge(std::int64_t gone, std::int64_t keep) {
  in_transaction([&](SQLite::Database& db) { merge_rows(db, gone, keep); });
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
}

void PondStore::reject(std::int64_t proposal) {
  with_connection([&](SQLite::Database& db) {
    SQLite::Statement update(db, "UPDATE proposals SET status = 'rejected' WHERE id = ?1");
    update.bind(1, proposal);
    update.exec();
  });
}

std::vector<Proposal> PondStore::proposals() {
  return with_connection([&](SQLite::Database& db) {
    struct Row {
      std::int64_t id, a, b;
      std::string reason;
    };
    std::vector<Row> rows;
    {
      SQLite::Statement query(db, "SELECT id, a_id, b_id, reason FROM proposals WHERE status = 'open' ORDER BY id");
      while (query.executeStep())
        rows.push_back({sql::read_i64(query, 0), sql::read_i64(query, 1), sql::read_i64(query, 2),
                        sql::read_text(query, 3)});
    }
    std::vector<Proposal> out;
    for (auto& row : rows) {
      auto a = entity_by_id(db, row.a);
      auto b = entity_by_id(db, row.b);
      if (a && b) out.push_back({row.id, std::move(*a), std::move(*b), std::move(row.reason)});
    }
    return out;
  });
}

}  // namespace narv::graph
