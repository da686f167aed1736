// A pond's ontology in its tables entity_types and relation_types.
#include <SQLiteCpp/Statement.h>

#include "narv/graph/store.hpp"
#include "sql.hpp"

namespace narv::graph {
namespace {

// Columns are read by number, so the query must select the name first and the description second;
// its row order becomes the list's order.
std::vector<Kind> read_kinds(SQLite::Database& db, const char* query_text) {
  SQLite::Statement query(db, query_text);
  std::vector<Kind> kinds;
  while (query.executeStep()) kinds.push_back({sql::read_text(query, 0), sql::read_text(query, 1)});
  return kinds;
}

// Stores each kind's index as its position, which is what ontology() sorts by to give the list
// back in the same order.
void write_kinds(SQLite::Database& db, const char* insert_text, const std::vector<Kind>& kinds) {
  SQLite::Statement insert(db, insert_text);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert.reset();
    sql::bind_text(insert, 1, kinds[i].name);
    sql::bind_text(insert, 2, kinds[i].description);
    insert.bind(3, static_cast<std::int64_t>(i));
    insert.exec();
  }
}

}  // namespace

Ontology PondStore::ontology() {
  return with_connection([](SQLite::Database& db) {
    Ontology ontology;
    ontology.entity_types = read_kinds(db, "SELECT name, description FROM entity_types ORDER BY position, name");
    ontology.relation_types = read_kinds(db, "SELECT name, description FROM relation_types ORDER BY position, name");
    return ontology;
  });
}

// Replaces both lists whole. The deletes and inserts share one transaction, so a failure between
// them does not leave the tables emptied or half filled.
void PondStore::set_ontology(const Ontology& ontology) {
  in_transaction([&](SQLite::Database& db) {
    db.exec("DELETE FROM entity_types");
    db.exec("DELETE FROM relation_types");
    write_kinds(db, "INSERT INTO entity_types(name, description, position) VALUES (?1, ?2, ?3)", ontology.entity_types);
    write_kinds(db, "INSERT INTO relation_types(name, description, position) VALUES (?1, ?2, ?3)",
                ontology.relation_types);
  });
  commit_pending();
}

}  // namespace narv::graph
