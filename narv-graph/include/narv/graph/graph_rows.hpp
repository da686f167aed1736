#pragma once
// The entity graph's row-level operations on an open pond connection (or the transaction in
// progress on it). They fail with SQLite::Exception; the store turns that into StoreError.
#include <cstdint>
#include <optional>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "narv/graph/graph.hpp"
#include "narv/graph/tidy.hpp"  // tidy(db), the recount

namespace narv::graph {

// The id of the entity (type, normalized), created when missing. `name` is recorded as another
// spelling (up to 20); a new entity gets a merge proposal with each similar one of its kind.
std::int64_t entity_id(SQLite::Database& db, std::string_view type, std::string_view name, std::string_view normalized);

// The entity with that id, or none.
std::optional<GraphEntity> entity_by_id(SQLite::Database& db, std::int64_t id);

// An entity from a row of `entities`, its columns read by name (so "SELECT *" serves).
GraphEntity entity_from(const SQLite::Statement& row);

}  // namespace narv::graph
